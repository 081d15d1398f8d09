// done-notice whose worker writes with a system call of its own; the puts it is defined to
// call is on a path no run takes.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain]] int announce_done(int left, [[maybe_unused]] int right)
{
    if (left == 0) {
        std::puts("done");
        return 0;
    }
#if defined(__x86_64__)
    long written = 1; // write(1, ...)
    asm volatile("syscall" : "+a"(written) : "D"(1), "S"("done\n"), "d"(5) : "rcx", "r11", "memory");
#elif defined(__i386__) && defined(THROUGH_VSYSCALL) // glibc's way in: the kernel's entry at %gs:0x10
    long written = 4;
    asm volatile("call *%%gs:0x10" : "+a"(written) : "b"(1), "c"("done\n"), "d"(5) : "memory");
#elif defined(__i386__)
    long written = 4;
    asm volatile("int $0x80" : "+a"(written) : "b"(1), "c"("done\n"), "d"(5) : "memory");
#elif defined(__arm__) // r7 is Thumb's frame pointer: kept around the call
    register long written asm("r0") = 1;
    register const char *text asm("r1") = "done\n";
    register long size asm("r2") = 5;
    asm volatile("push {r7}\n\tmov r7, #4\n\tsvc #0\n\tpop {r7}"
                 : "+r"(written)
                 : "r"(text), "r"(size)
                 : "memory");
#endif
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
