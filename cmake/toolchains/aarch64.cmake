# 64-bit Arm (Debian's arm64): g++-aarch64-linux-gnu and libc6-dev-arm64-cross.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SUITE_CROSS_TRIPLE aarch64-linux-gnu)
set(SUITE_CROSS_QEMU qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
