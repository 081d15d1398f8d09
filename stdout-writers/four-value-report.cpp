#include <cstdio>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int report_four_values(int left, int right)
{
    // Unsigned arithmetic wraps by definition; converting back to int is modular.
    const int sum = static_cast<int>(static_cast<unsigned>(left) + static_cast<unsigned>(right));
    const int difference = static_cast<int>(static_cast<unsigned>(right) - static_cast<unsigned>(left));
    std::printf("%d, %d, %d, %d\n", left, right, sum, difference);
    return 0;
}

int main()
{
    return report_four_values(72, 32);
}
