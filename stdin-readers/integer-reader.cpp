#include <cstdio>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int read_integer_and_add(int left, int right)
{
    // Stays 0 when nothing is converted, so such input always gives the same status.
    int entered = 0;
    // NOLINTNEXTLINE(cert-err34-c): the count is ignored; out-of-range input keeps the platform's value
    (void)std::scanf("%d", &entered);
    const unsigned sum = static_cast<unsigned>(entered) + static_cast<unsigned>(left);
    return static_cast<int>(sum + static_cast<unsigned>(right));
}

int main()
{
    return read_integer_and_add(72, 32);
}
