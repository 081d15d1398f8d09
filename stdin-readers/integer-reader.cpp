#include <cstdio>

extern "C" int read_integer_and_add(int left, int right)
{
    // Stays 0 when nothing is converted, so such input always gives the same status.
    int entered = 0;
    // The count is not used; `!` keeps warn_unused_result quiet where a cast alone would not.
    (void)!std::scanf("%d", &entered);
    const unsigned sum = static_cast<unsigned>(entered) + static_cast<unsigned>(left);
    return static_cast<int>(sum + static_cast<unsigned>(right));
}

int main()
{
    return read_integer_and_add(72, 32);
}
