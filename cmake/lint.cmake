# Lint over the whole tree: clang-format and clang-tidy on every C++ source, shellcheck on
# every shell script. `cmake --build <dir> --target format` rewrites the C++ sources in place;
# with SUITE_LINT the same checks are ctest tests (label lint), one per file for clang-tidy so
# that they run in parallel.

# The programs' folders are the registry's groups.
suite_registry_groups(suite_groups "${SUITE_REGISTRY}")
set(suite_program_globs ${suite_groups})
list(TRANSFORM suite_program_globs PREPEND "${PROJECT_SOURCE_DIR}/")
list(TRANSFORM suite_program_globs APPEND "/*.cpp")
file(GLOB suite_cxx_sources CONFIGURE_DEPENDS
  ${suite_program_globs} "${PROJECT_SOURCE_DIR}/tests/*.cpp" "${PROJECT_SOURCE_DIR}/tests/*.h"
  "${PROJECT_SOURCE_DIR}/tests/shape-fixtures/*.cpp" "${PROJECT_SOURCE_DIR}/tests/riscv-fixtures/*.cpp"
  "${PROJECT_SOURCE_DIR}/bench/*.c")
file(GLOB_RECURSE suite_checker_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/checker/*.cpp"
  "${PROJECT_SOURCE_DIR}/checker/*.h")
list(APPEND suite_cxx_sources ${suite_checker_sources})
# Scripts are told by their first line, wherever they are.
file(GLOB_RECURSE suite_script_candidates CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/.ci/*" "${PROJECT_SOURCE_DIR}/sweep/*" "${PROJECT_SOURCE_DIR}/bench/*"
  "${PROJECT_SOURCE_DIR}/tests/*" "${PROJECT_SOURCE_DIR}/checker/*")
set(suite_scripts)
foreach(candidate IN LISTS suite_script_candidates)
  file(STRINGS "${candidate}" first LIMIT_COUNT 1 LIMIT_INPUT 64)
  if(first MATCHES "^#!.*(ba)?sh")
    list(APPEND suite_scripts "${candidate}")
  endif()
endforeach()

find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
  add_custom_target(format COMMAND "${CLANG_FORMAT}" -i ${suite_cxx_sources} COMMENT "clang-format on every C++ source")
endif()

if(NOT SUITE_LINT OR NOT BUILD_TESTING)
  return()
endif()
find_program(CLANG_FORMAT clang-format REQUIRED)
find_program(CLANG_TIDY clang-tidy REQUIRED)
find_program(SHELLCHECK shellcheck REQUIRED)

add_test(NAME lint.format COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${suite_cxx_sources})
add_test(NAME lint.shellcheck COMMAND "${SHELLCHECK}" --external-sources ${suite_scripts}
         WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
set_tests_properties(lint.format lint.shellcheck PROPERTIES LABELS lint)
foreach(source IN LISTS suite_cxx_sources)
  # Headers are checked through the sources that include them; C is not built here, nor
  # are the fixtures by the build's own rules.
  if(source MATCHES "\\.cpp$" AND NOT source MATCHES "/(shape|riscv)-fixtures/")
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${source}")
    add_test(NAME lint.tidy.${name} COMMAND "${CLANG_TIDY}" -p "${PROJECT_BINARY_DIR}" --quiet "${source}")
    set_tests_properties(lint.tidy.${name} PROPERTIES LABELS lint)
  endif()
endforeach()
