# What every cross-* preset's toolchain shares: Debian's cross g++ for SUITE_CROSS_TRIPLE
# and the C library of its libc6-dev-*-cross package, both from `.ci/install cross`. The
# file naming the architecture sets CMAKE_SYSTEM_PROCESSOR, SUITE_CROSS_TRIPLE and
# SUITE_CROSS_QEMU, then includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER "${SUITE_CROSS_TRIPLE}-g++")

# Debian's cross C library lies in /usr/TRIPLE/{include,lib}, not in a sysroot's
# usr/include and usr/lib, and its libc.so names /usr/TRIPLE/lib/libc.so.6 by its whole
# path, which ld would then look for inside the sysroot; the cross g++ finds all of it
# unaided. So CMAKE_SYSROOT stays unset and only what CMake looks up is held there.
set(CMAKE_FIND_ROOT_PATH "/usr/${SUITE_CROSS_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How the host runs what this builds (qemu-user), for anything CMake runs itself.
set(CMAKE_CROSSCOMPILING_EMULATOR "${SUITE_CROSS_QEMU}" -L "/usr/${SUITE_CROSS_TRIPLE}")
