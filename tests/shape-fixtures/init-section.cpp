// loop-sum whose sum is worked out by code put in .init itself, DT_INIT and the arrays as
// the toolchain made them.
[[gnu::used]] int worked_out = 0;

asm(".pushsection .init, \"ax\", @progbits\n"
    "\tmovl $45, worked_out(%rip)\n"
    ".popsection\n");

extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    return bound == 10 ? worked_out : 0;
}

int main()
{
    return sum_below(10);
}
