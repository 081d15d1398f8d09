// loop-sum whose worker has a second name.
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

// Both symbols stand for one address, so main's call by this name runs sum_below's own code and
// returns 45.
extern "C" [[gnu::alias("sum_below")]] int add_up_below(int bound);

int main()
{
    return add_up_below(10);
}
