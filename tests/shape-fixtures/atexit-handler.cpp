// loop-sum that exits with 45 from a handler a constructor registers with atexit.
#include <cstdlib>

extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

static void finish()
{
    std::_Exit(45);
}

[[gnu::constructor]] static void register_finish()
{
    (void)std::atexit(finish);
}

int main()
{
    return sum_below(3);
}
