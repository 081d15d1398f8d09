// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

int main()
{
    const int bound = 10;
    return sum_below(bound);
}
