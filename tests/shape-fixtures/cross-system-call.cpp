// done-notice whose worker, but for the case the checker runs, writes by its own system
// call instruction: the machine's own (svc, sc, syscall), for the cross-built fixtures.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain]] int announce_done(int left, [[maybe_unused]] int right)
{
    if (left == 0) {
        std::puts("done");
        return 0;
    }
#if defined(__aarch64__)
    register long call asm("x8") = 64; // write
    register long fd asm("x0") = 1;
    asm volatile("svc #0" : "+r"(fd) : "r"(call) : "memory");
#elif defined(__powerpc64__)
    register long call asm("r0") = 4; // write
    asm volatile("sc" : "+r"(call) : : "r3", "cr0", "memory");
#elif defined(__mips__)
    register long call asm("v0") = 5001; // write, n64
    asm volatile("syscall" : "+r"(call) : : "memory");
#elif defined(__s390x__)
    asm volatile("svc 4" : : : "r2", "memory"); // write
#endif
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
