# The registry: the suite_program() lines of programs.cmake, written out once per build tree as
#   registry.json  {"groups": [GROUP...], "programs": [{"group": GROUP, "program": NAME,
#                  "worker": WORKER, "calls": [CALL...]}...]}, the groups in the order the lines
#                  first name them and the programs in the lines' order: what the sweep, the
#                  benchmark, the packages' check and the lint rules read (cmake/registry.py
#                  reads it for Python and shell);
#   registry.h     the same as C++ (Registered, registry[]) for the checker and the tests.
# The root CMakeLists.txt includes this file, registers each program from its suite_program()
# and calls suite_write_registry(). As a script it writes registry.json alone, without
# configuring (the sweep's copies of the tree are never configured as a whole):
#   cmake -DREGISTRY_OUT=FILE -P cmake/registry.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25) # the functions below take the policies in force here
endif()

# suite_register(<group> <program> <worker> [<call>...]): one program, after those before it.
function(suite_register group program worker)
  # Plain names go into JSON and C++ string literals as they are.
  foreach(name IN ITEMS ${group} ${program} ${worker} ${ARGN})
    if(NOT name MATCHES "^[A-Za-z0-9_.-]+$")
      message(FATAL_ERROR "suite_program(${group} ${program} ${worker} ${ARGN}): '${name}' is not a plain name")
    endif()
  endforeach()
  get_property(programs GLOBAL PROPERTY SUITE_PROGRAMS)
  if(program IN_LIST programs)
    message(FATAL_ERROR "suite_program(): ${program} is registered twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY SUITE_PROGRAMS ${program})
  get_property(groups GLOBAL PROPERTY SUITE_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY SUITE_GROUPS ${group})
  endif()
  set_property(GLOBAL PROPERTY SUITE_REGISTERED_${program} ${group} ${worker} ${ARGN})
endfunction()

# suite_write_registry(<registry.json> [<registry.h>]): the programs registered so far. Files
# are rewritten only when their content changes, so a new configure rebuilds nothing.
function(suite_write_registry json)
  get_property(programs GLOBAL PROPERTY SUITE_PROGRAMS)
  get_property(groups GLOBAL PROPERTY SUITE_GROUPS)
  if(NOT programs)
    message(FATAL_ERROR "no suite_program() lines: nothing to register")
  endif()
  list(JOIN groups "\", \"" json_groups)
  set(json_rows "")
  set(header_calls "")
  set(header_rows "")
  foreach(program IN LISTS programs)
    get_property(calls GLOBAL PROPERTY SUITE_REGISTERED_${program})
    list(POP_FRONT calls group worker)
    set(quoted_calls "")
    if(calls)
      list(JOIN calls "\", \"" quoted_calls)
      set(quoted_calls "\"${quoted_calls}\"")
    endif()
    if(json_rows)
      string(APPEND json_rows ",\n")
    endif()
    string(APPEND json_rows "    {\"group\": \"${group}\", \"program\": \"${program}\", \"worker\": \"${worker}\", "
                            "\"calls\": [${quoted_calls}]}")
    set(calls_of "{}")
    if(calls)
      string(MAKE_C_IDENTIFIER ${program} calls_of)
      string(APPEND header_calls "inline constexpr const char *${calls_of}[] = {${quoted_calls}};\n")
      set(calls_of "registry_calls::${calls_of}")
    endif()
    string(APPEND header_rows "    {\"${group}\", \"${program}\", \"${worker}\", ${calls_of}},\n")
  endforeach()
  file(CONFIGURE OUTPUT "${json}" CONTENT [[
{
  "groups": ["@json_groups@"],
  "programs": [
@json_rows@
  ]
}
]] @ONLY)
  if(ARGC GREATER 1)
    file(CONFIGURE OUTPUT "${ARGV1}" CONTENT [[
// Made by CMake from the suite_program() lines of programs.cmake (cmake/registry.cmake).
#pragma once

#include <span>

struct Registered {
    const char *group;
    const char *program;
    const char *worker;
    std::span<const char *const> calls; // the platform routines the worker calls, in order
};

namespace registry_calls {
@header_calls@} // namespace registry_calls

inline constexpr Registered registry[] = {
@header_rows@};
]] @ONLY)
  endif()
endfunction()

# suite_registry_groups(<variable> <registry.json>): the groups, in order.
function(suite_registry_groups variable json)
  file(READ "${json}" registry)
  string(JSON count LENGTH "${registry}" groups)
  set(groups "")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON group GET "${registry}" groups ${index})
    list(APPEND groups ${group})
  endforeach()
  set(${variable} ${groups} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT REGISTRY_OUT)
    message(FATAL_ERROR "usage: cmake -DREGISTRY_OUT=FILE -P cmake/registry.cmake")
  endif()
  function(suite_program)
    suite_register(${ARGV})
  endfunction()
  include("${CMAKE_CURRENT_LIST_DIR}/../programs.cmake")
  suite_write_registry("${REGISTRY_OUT}")
endif()
