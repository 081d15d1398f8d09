// done-notice whose worker writes with an ecall of its own; the puts it is defined to call
// is on a path no run takes.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain]] int announce_done(int left, [[maybe_unused]] int right)
{
    if (left == 0) {
        std::puts("done");
        return 0;
    }
    register long number asm("a7") = 64; // write
    register long descriptor asm("a0") = 1;
    register const char *text asm("a1") = "done\n";
    register long length asm("a2") = 5;
    asm volatile("ecall" : "+r"(descriptor) : "r"(number), "r"(text), "r"(length) : "memory");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
