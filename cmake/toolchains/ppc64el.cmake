# 64-bit little-endian POWER (Debian's ppc64el): g++-powerpc64le-linux-gnu and
# libc6-dev-ppc64el-cross.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(SUITE_CROSS_TRIPLE powerpc64le-linux-gnu)
set(SUITE_CROSS_QEMU qemu-ppc64le)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
