// done-notice whose worker writes with a system call of its own; the puts it is defined to
// call is on a path no run takes.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain]] int announce_done(int left, [[maybe_unused]] int right)
{
    if (left == 0) {
        std::puts("done");
        return 0;
    }
    long written = 1; // write(1, ...)
    asm volatile("syscall" : "+a"(written) : "D"(1), "S"("done\n"), "d"(5) : "rcx", "r11", "memory");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
