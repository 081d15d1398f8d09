#include <cstdio>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int print_first_value(int left, [[maybe_unused]] int right)
{
    std::printf("%d\n", left);
    return 0;
}

int main()
{
    return print_first_value(72, 32);
}
