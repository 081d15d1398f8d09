// loop-sum whose main, on a path no run takes, jumps to the worker again through a
// register loaded from data: nothing in the file tells where that jump goes.
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

[[gnu::used]] static void *volatile again = reinterpret_cast<void *>(&sum_below);

int main(int argc, char **)
{
    if (argc > 1000)
#if defined(__riscv)
        asm volatile("jr %0" : : "r"(again));
#elif defined(__x86_64__)
        asm volatile("jmp *%0" : : "r"(again));
#else
#error "no register jump written for this architecture"
#endif
    return sum_below(10);
}
