// loop-sum without a C library, for a machine other than the one building it: its own
// entry point ends the process with main's result by the Linux exit system call.
// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

// Freestanding, main is no special name: C linkage keeps it "main".
extern "C" int main()
{
    const int bound = 10;
    return sum_below(bound);
}

extern "C" [[noreturn]] void _start()
{
    register long status asm("x0") = main();
    register long call asm("x8") = 93; // exit
    asm volatile("svc #0" : : "r"(status), "r"(call));
    __builtin_unreachable();
}
