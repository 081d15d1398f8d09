# 64-bit little-endian MIPS, n64 ABI (Debian's mips64el): g++-mips64el-linux-gnuabi64
# and libc6-dev-mips64el-cross.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(SUITE_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(SUITE_CROSS_QEMU qemu-mips64el)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
