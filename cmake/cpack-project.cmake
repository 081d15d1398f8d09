# Read by cpack before each package. Every time stamp in the packages is the commit's, so
# that two runs of one commit give the same bytes: cpack's DEB and TGZ generators take
# SOURCE_DATE_EPOCH. A value the caller set is kept; outside a git clone the changelog's
# date stands in.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_SUITE_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE suite_epoch RESULT_VARIABLE suite_git_failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(suite_git_failed OR NOT suite_epoch MATCHES "^[0-9]+$")
    set(suite_epoch "${CPACK_SUITE_CHANGELOG_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${suite_epoch}")
endif()
