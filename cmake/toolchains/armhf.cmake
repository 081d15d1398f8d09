# 32-bit Arm, hard float (Debian's armhf): g++-arm-linux-gnueabihf and
# libc6-dev-armhf-cross.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(SUITE_CROSS_TRIPLE arm-linux-gnueabihf)
set(SUITE_CROSS_QEMU qemu-arm)
# The Arm EH ABI gives every function that calls out an unwind entry naming a personality
# routine of libgcc_s.so.1; the programs throw nothing, and without exceptions they need
# libc.so.6 alone here as everywhere.
# CMake reads this file more than once in one configure: the flag is added once.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "-fno-exceptions")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-exceptions")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
