# Read by cpack before each package. Every time stamp in the packages is the commit's, so
# that two runs of one commit give the same bytes: cpack's DEB and TGZ generators take
# SOURCE_DATE_EPOCH. A value the caller set is kept. Where the source is not the top of a
# git work tree (a `git archive` export, a tarball, even one unpacked inside another
# clone), the date of the changelog's top entry stands in.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(suite_epoch "${CPACK_SUITE_CHANGELOG_EPOCH}")
  execute_process(COMMAND git -C "${CPACK_SUITE_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE suite_top RESULT_VARIABLE suite_git_failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${CPACK_SUITE_SOURCE_DIR}" suite_source)
  if(NOT suite_git_failed AND suite_top)
    file(REAL_PATH "${suite_top}" suite_top)
  endif()
  if(NOT suite_git_failed AND suite_top STREQUAL suite_source)
    execute_process(COMMAND git -C "${CPACK_SUITE_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE suite_commit_epoch RESULT_VARIABLE suite_git_failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT suite_git_failed AND suite_commit_epoch MATCHES "^[0-9]+$")
      set(suite_epoch "${suite_commit_epoch}")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${suite_epoch}")
endif()
