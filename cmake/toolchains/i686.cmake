# 32-bit x86 (Debian's i386): g++-i686-linux-gnu and libc6-dev-i386-cross.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SUITE_CROSS_TRIPLE i686-linux-gnu)
set(SUITE_CROSS_QEMU qemu-i386)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
