# cpack runs this after staging each package's files (CPACK_PACKAGE_FILES not yet set)
# and again after making the package.
set(suite_folder_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT CPACK_PACKAGE_FILES)
  # Lintian's overrides belong to the .deb alone.
  if(CPACK_GENERATOR STREQUAL "DEB")
    set(folder "${CPACK_TEMPORARY_DIRECTORY}/usr/share/lintian")
    file(MAKE_DIRECTORY "${folder}/overrides")
    file(CHMOD "${folder}" "${folder}/overrides" PERMISSIONS ${suite_folder_permissions})
    file(COPY_FILE "${CPACK_SUITE_LINTIAN_OVERRIDES}" "${folder}/overrides/${CPACK_PACKAGE_NAME}")
    file(CHMOD "${folder}/overrides/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  return()
endif()

# CPack's archive generator adds entries in the order the file system lists them; the
# tarball is made again with GNU tar, sorted, owned by root, dated as the commit.
if(CPACK_GENERATOR STREQUAL "TGZ")
  file(CHMOD "${CPACK_TEMPORARY_DIRECTORY}" PERMISSIONS ${suite_folder_permissions})
  execute_process(
    COMMAND tar --create --format=gnu --sort=name "--mtime=@$ENV{SOURCE_DATE_EPOCH}" --owner=root:0 --group=root:0
            --directory "${CPACK_TOPLEVEL_DIRECTORY}" "${CPACK_PACKAGE_FILE_NAME}"
    COMMAND gzip -9n
    OUTPUT_FILE "${CPACK_PACKAGE_FILES}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
