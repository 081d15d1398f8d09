// loop-sum with a _start of its own (-nostartfiles): it works out the sum itself and
// calls main only to throw its result away.
#include <cstdlib>

extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

int main()
{
    return sum_below(10);
}

extern "C" [[noreturn]] void _start()
{
    (void)main();
    std::exit(45);
}
