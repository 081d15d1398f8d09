// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
// NOLINTNEXTLINE(misc-no-recursion): each step is meant to be a real call
extern "C" [[gnu::used, gnu::retain]] int sum_down(int remaining, int total)
{
    if (remaining == 0)
        return total;
    // Unsigned steps wrap instead of overflowing, whatever the arguments.
    const unsigned next_remaining = static_cast<unsigned>(remaining) - 1U;
    const unsigned next_total = static_cast<unsigned>(total) + static_cast<unsigned>(remaining);
    return sum_down(static_cast<int>(next_remaining), static_cast<int>(next_total));
}

int main()
{
    return sum_down(10, 0);
}
