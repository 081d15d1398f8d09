#include <cstdio>

extern "C" int print_first_value(int left, [[maybe_unused]] int right)
{
    std::printf("%d\n", left);
    return 0;
}

int main()
{
    return print_first_value(72, 32);
}
