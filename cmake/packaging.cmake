# What an install holds besides tiny-suite-check (the programs, the JSON report's schema,
# man pages, copyright, changelog), how it is removed again, and the packages cpack makes:
# a .tar.gz and a .deb.
include(GNUInstallDirs)
get_property(suite_programs GLOBAL PROPERTY SUITE_PROGRAMS)

option(SUITE_PACKAGE_FLAGS
  "Build tiny-suite-check with the flags dpkg-buildflags gives, and link the programs as PIE with -z relro -z now" OFF)

# Folders as any Debian package has them, whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs are installed as plain files, not as targets, so that `cmake --install
# --strip` and cpack strip only tiny-suite-check: the programs are references whose worker
# names and calls are part of their definition, so they keep their symbol tables and lose
# only their debug information.
set(suite_installed_programs)
foreach(program IN LISTS suite_programs)
  install(PROGRAMS "$<TARGET_FILE:${program}>" DESTINATION "${SUITE_PROGRAMS_DIR}")
  list(APPEND suite_installed_programs "\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SUITE_PROGRAMS_DIR}/${program}\"")
endforeach()
if(CMAKE_STRIP)
  list(JOIN suite_installed_programs " " suite_installed_programs)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug ${suite_installed_programs} COMMAND_ERROR_IS_FATAL ANY)
endif()")
endif()

if(SUITE_PACKAGE_FLAGS)
  # The checker is an ordinary Debian program and gets Debian's flags, with all hardening
  # (bindnow too) unless DEB_BUILD_MAINT_OPTIONS says otherwise; the programs get
  # only the hardening that leaves their calls alone (fortified functions would turn fgets
  # into __fgets_chk, stack protectors add __stack_chk_fail).
  find_program(SUITE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(options "hardening=+all")
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  endif()
  foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
    # From the source folder, so that -ffile-prefix-map keeps its path out of the checker.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${options}"
                            "${SUITE_DPKG_BUILDFLAGS}" --get ${kind} WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(suite_${kind} UNIX_COMMAND "${flags}")
  endforeach()
  foreach(target IN ITEMS tiny-suite-check suite_cases)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${suite_CPPFLAGS} ${suite_CXXFLAGS})
      target_link_options(${target} PRIVATE ${suite_LDFLAGS})
    endif()
  endforeach()
  include(CheckPIESupported)
  check_pie_supported()
  set_target_properties(${suite_programs} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(program IN LISTS suite_programs)
    target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endif()

# Debian expects man pages and changelogs gzipped; -n keeps the name and time out, so
# builds repeat.
find_program(SUITE_GZIP gzip)
if(NOT SUITE_GZIP)
  message(STATUS "gzip not found: man pages and changelog are installed uncompressed")
endif()
set(suite_gzipped)
function(suite_install_gzipped source name destination)
  if(SUITE_GZIP)
    set(file "${PROJECT_BINARY_DIR}/gz/${name}.gz")
    add_custom_command(OUTPUT "${file}"
      COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${PROJECT_BINARY_DIR}/gz/${name}"
      COMMAND "${SUITE_GZIP}" -9nf "${PROJECT_BINARY_DIR}/gz/${name}"
      DEPENDS "${source}"
      COMMENT "Compressing ${name}"
      VERBATIM)
    set(suite_gzipped ${suite_gzipped} "${file}" PARENT_SCOPE)
    install(FILES "${file}" DESTINATION "${destination}")
  else()
    install(FILES "${source}" DESTINATION "${destination}" RENAME "${name}")
  endif()
endfunction()

# The schemas of the JSON report and of --facts, in share/tiny-suite/ of the build tree as
# of an install, where the tests find them beside the checker as a user does.
if(TARGET tiny-suite-check)
  foreach(suite_schema IN ITEMS checker/command/report.schema.json checker/shape/facts.schema.json)
    get_filename_component(name "${suite_schema}" NAME)
    configure_file("${PROJECT_SOURCE_DIR}/${suite_schema}" "${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DATADIR}/tiny-suite/${name}"
                   COPYONLY)
    install(FILES "${PROJECT_SOURCE_DIR}/${suite_schema}" DESTINATION "${CMAKE_INSTALL_DATADIR}/tiny-suite")
  endforeach()
endif()

# `cmake -P BUILD/uninstall.cmake` removes the install that BUILD/install_manifest.txt lists.
configure_file("${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake" "${PROJECT_BINARY_DIR}/uninstall.cmake" COPYONLY)

foreach(page IN ITEMS tiny-suite.7 tiny-suite-check.1)
  string(REGEX MATCH "[0-9]$" section "${page}")
  suite_install_gzipped("${PROJECT_SOURCE_DIR}/man/${page}" ${page} "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()

# The package is the project's own, with no separate Debian revision: a native version
# (1.0.0, not 1.0.0-1), whose changelog Debian names changelog.gz. It must name the
# version being built.
set(suite_changelog "${PROJECT_SOURCE_DIR}/cmake/changelog")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${suite_changelog}")
file(STRINGS "${suite_changelog}" suite_changelog_top LIMIT_COUNT 1)
if(NOT suite_changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/changelog must begin with an entry for ${PROJECT_NAME} ${PROJECT_VERSION}, "
                      "not '${suite_changelog_top}'")
endif()
suite_install_gzipped("${suite_changelog}" changelog "${CMAKE_INSTALL_DOCDIR}")
add_custom_target(gzipped-docs ALL DEPENDS ${suite_gzipped})

# The licence, as Debian requires it in doc/<package>/copyright; made from LICENSE so the
# two cannot drift apart.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" suite_license)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" suite_license "${suite_license}")
string(REGEX REPLACE "\n+$" "" suite_license "${suite_license}")
string(REPLACE "\n\n" "\n.\n" suite_license "${suite_license}")
string(REPLACE "\n" "\n " suite_license "${suite_license}")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/copyright" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tiny-suite

Files: *
Copyright: 2026 the tiny-suite developers
License: Expat
 ${suite_license}
")
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME "tiny-suite")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "tiny-suite developers")
set(CPACK_PACKAGE_CONTACT "tiny-suite developers <tiny-suite@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "tiny reference programs with exactly defined input, output and exit status")
set(CPACK_PACKAGE_DESCRIPTION
  "Eleven tiny, independent command-line programs for Linux on x86-64, meant as
reference programs: three read standard input (a bounded line, an integer, a
whole line), three write one line to standard output, and five only return
an exit status. Each one's bytes taken, bytes written and exit status are
exactly defined; see tiny-suite(7). The package also holds tiny-suite-check,
which runs the suite's table of cases and random-input test against these or
any other build of the programs.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux-amd64")
# Strips tiny-suite-check, and only the debug information of the programs (see above).
set(CPACK_STRIP_FILES ON)

# Two cpack runs of one commit give the same bytes: every time stamp is the commit's
# (cmake/cpack-project.cmake), and the tarball is rewritten with its entries sorted
# (cmake/cpack-steps.cmake). Outside a git clone the changelog's date stands in.
file(STRINGS "${suite_changelog}" suite_changelog_date REGEX "^ -- ")
list(GET suite_changelog_date 0 suite_changelog_date)
string(REGEX REPLACE "^ -- .*>  " "" suite_changelog_date "${suite_changelog_date}")
execute_process(COMMAND date -d "${suite_changelog_date}" +%s OUTPUT_VARIABLE CPACK_SUITE_CHANGELOG_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_SUITE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_SUITE_LINTIAN_OVERRIDES "${PROJECT_SOURCE_DIR}/cmake/lintian-overrides")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack-steps.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack-steps.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps (dpkg-dev) finds what the built files need, whatever the compiler and
# glibc; the fixed list is what it finds for a build on Debian 12.
find_program(SUITE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SUITE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  if(TARGET tiny-suite-check)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
  endif()
  message(STATUS "dpkg-shlibdeps not found: the .deb depends on ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

# cpack stages the install of the one component there is, so that its manifest is
# install_manifest_Unspecified.txt and the manifest of the user's own install is left alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
include(CPack)
