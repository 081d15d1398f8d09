# 64-bit IBM Z (Debian's s390x): g++-s390x-linux-gnu and libc6-dev-s390x-cross.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SUITE_CROSS_TRIPLE s390x-linux-gnu)
set(SUITE_CROSS_QEMU qemu-s390x)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
