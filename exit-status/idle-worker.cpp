// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int ignore_pair([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    return 0;
}

int main()
{
    return ignore_pair(72, 32);
}
