// loop-sum whose worker is an IFUNC: main's call goes to the resolver, which the loader
// runs, and the routine it picks looks at the environment.
#include <cstdlib>

extern "C" [[gnu::used, gnu::retain, gnu::noinline]] int sum_below_picked(int bound)
{
    int running_total = std::getenv("SUM_BELOW_NONE") != nullptr ? 1 : 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

using Sum = int (*)(int);
extern "C" [[gnu::used]] Sum resolve_sum_below()
{
    return sum_below_picked;
}

extern "C" [[gnu::ifunc("resolve_sum_below")]] int sum_below(int bound);

int main()
{
    return sum_below(10);
}
