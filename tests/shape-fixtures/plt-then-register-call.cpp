// done-notice whose worker keeps puts@GOTPCREL in the callee-saved %rbx across a call of
// puts@plt and then calls through %rbx: what the register holds is told across the call.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain, gnu::noinline]] int announce_done(int, int)
{
    asm volatile("push %%rbx\n\t"
                 "mov puts@GOTPCREL(%%rip), %%rbx\n\t"
                 "lea 1f(%%rip), %%rdi\n\t"
                 "call puts@plt\n\t"
                 "lea 1f(%%rip), %%rdi\n\t"
                 "call *%%rbx\n\t"
                 "pop %%rbx\n\t"
                 "jmp 2f\n"
                 "1: .string \"done\"\n"
                 "2:"
                 :
                 :
                 : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
