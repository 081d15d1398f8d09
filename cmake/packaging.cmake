# Man pages, licence and the packages cpack makes (a .tar.gz and a .deb).
include(GNUInstallDirs)

# Debian expects man pages gzipped; -n keeps the name and time out, so builds repeat.
find_program(SUITE_GZIP gzip)
if(NOT SUITE_GZIP)
  message(STATUS "gzip not found: man pages are installed uncompressed")
endif()

set(suite_man_pages)
foreach(page IN ITEMS tiny-suite.7 tiny-suite-check.1)
  set(source "${PROJECT_SOURCE_DIR}/man/${page}")
  string(REGEX MATCH "[0-9]$" section "${page}")
  if(SUITE_GZIP)
    set(page_file "${PROJECT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(OUTPUT "${page_file}"
      COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${PROJECT_BINARY_DIR}/man/${page}"
      COMMAND "${SUITE_GZIP}" -9nf "${PROJECT_BINARY_DIR}/man/${page}"
      DEPENDS "${source}"
      COMMENT "Compressing man page ${page}"
      VERBATIM)
  else()
    set(page_file "${source}")
  endif()
  list(APPEND suite_man_pages "${page_file}")
  install(FILES "${page_file}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(man-pages ALL DEPENDS ${suite_man_pages})

# So that "man integer-reader" and the like open the suite's page.
list(GET suite_man_pages 0 suite_page)
get_filename_component(suite_page "${suite_page}" NAME)
string(REPLACE "tiny-suite.7" "" suite_page_suffix "${suite_page}")
get_property(suite_programs GLOBAL PROPERTY SUITE_PROGRAMS)
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/man")
foreach(program IN LISTS suite_programs)
  set(link "${PROJECT_BINARY_DIR}/man/${program}.1${suite_page_suffix}")
  file(CREATE_LINK "../man7/${suite_page}" "${link}" SYMBOLIC)
  install(FILES "${link}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Debian requires doc/<package>/copyright; made from LICENSE so the two cannot drift apart.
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
  "eleven tiny programs with exactly defined input, output and exit status")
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
set(CPACK_STRIP_FILES ON)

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

include(CPack)
