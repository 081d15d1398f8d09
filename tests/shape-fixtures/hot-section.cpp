// loop-sum whose worker lives in .text.hot.
extern "C" [[gnu::used, gnu::retain, gnu::section(".text.hot")]] int sum_below(int bound)
{
    int running_total = 0;
    // The bound itself is left out: 10 adds 0 to 9, making 45, and zero or less gives 0.
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

int main()
{
    return sum_below(10);
}
