#include <cstdio>

// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int print_first_value(int left, [[maybe_unused]] int right)
{
    std::printf("%d\n", left);
    return 0;
}

int main()
{
    return print_first_value(72, 32);
}
