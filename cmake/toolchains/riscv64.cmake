# 64-bit RISC-V (Debian's riscv64): g++-riscv64-linux-gnu and libc6-dev-riscv64-cross.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SUITE_CROSS_TRIPLE riscv64-linux-gnu)
set(SUITE_CROSS_QEMU qemu-riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake")
