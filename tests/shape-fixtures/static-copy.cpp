// loop-sum whose main calls a local copy of the worker (renamed to sum_below once built),
// while the global sum_below runs once from a constructor.
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

[[gnu::used, gnu::noinline]] static int sum_below_copy(int bound) asm("sum_below_copy");
static int sum_below_copy(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

[[gnu::used]] static int early_total;

[[gnu::constructor]] static void early()
{
    early_total = sum_below(10);
}

int main()
{
    return sum_below_copy(10);
}
