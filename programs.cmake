# The programs, one suite_program(<group> <program> <worker> [<call>...]) line each: the
# source is <group>/<program>.cpp, the worker is the function main calls, and the calls are
# the platform routines the worker calls, in order. This is the one list of the programs and
# their groups (in the order the lines first name them); everything else takes it from
# registry.json in the build tree (cmake/registry.cmake).
suite_program(stdin-readers bounded-line-reader read_bounded_line fgets)
suite_program(stdin-readers integer-reader read_integer_and_add __isoc99_scanf)
suite_program(stdin-readers whole-line-reader read_whole_line getchar fgets)
suite_program(stdout-writers four-value-report report_four_values printf)
suite_program(stdout-writers first-value-print print_first_value printf)
suite_program(stdout-writers done-notice announce_done puts)
suite_program(exit-status argument-echo echo_via_pointer)
suite_program(exit-status recursive-sum sum_down sum_down)
suite_program(exit-status loop-sum sum_below)
suite_program(exit-status idle-worker ignore_pair)
suite_program(exit-status remainder-64 remainder_by_64)
