# The first of the install's steps, included before any install rule: records in the build
# folder which of the install's folders it is about to make, so that uninstall.cmake
# removes those it leaves empty and no folder that was there before (/usr/local/bin).
# A later install over this one keeps what the earlier recorded; cpack's staging install
# records apart, as its manifest is kept apart.
include(GNUInstallDirs)
set(suite_install_folders)
foreach(folder IN ITEMS "${CMAKE_INSTALL_BINDIR}" "${SUITE_PROGRAMS_DIR}" "${CMAKE_INSTALL_DATADIR}/tiny-suite"
                        "${CMAKE_INSTALL_MANDIR}/man1" "${CMAKE_INSTALL_MANDIR}/man7" "${CMAKE_INSTALL_DOCDIR}")
  string(APPEND suite_install_folders " \"${folder}\"")
endforeach()
install(CODE "
set(record \"${PROJECT_BINARY_DIR}/install_folders.txt\")
if(CMAKE_INSTALL_COMPONENT)
  set(record \"${PROJECT_BINARY_DIR}/install_folders_\${CMAKE_INSTALL_COMPONENT}.txt\")
endif()
set(made)
if(EXISTS \"\${record}\")
  file(STRINGS \"\${record}\" made)
endif()
foreach(folder IN ITEMS ${suite_install_folders})
  set(path \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
  set(above \"\")
  # Up to the first folder there, short of the root: under a DESTDIR not made yet, the
  # DESTDIR itself is not the install's to remove.
  while(NOT IS_DIRECTORY \"\$ENV{DESTDIR}\${path}\" AND NOT path STREQUAL above AND NOT path STREQUAL \"/\")
    list(APPEND made \"\${path}\")
    set(above \"\${path}\")
    get_filename_component(path \"\${path}\" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
# Reversed, a folder comes before the folder holding it.
list(SORT made)
list(REVERSE made)
list(JOIN made \"\\n\" text)
file(WRITE \"\${record}\" \"\${text}\\n\")
")
