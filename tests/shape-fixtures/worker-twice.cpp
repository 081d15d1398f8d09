// loop-sum with main calling its worker twice: the first call's result is dropped.
// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

int main()
{
    const int bound = 10;
    (void)sum_below(bound);
    return sum_below(bound);
}
