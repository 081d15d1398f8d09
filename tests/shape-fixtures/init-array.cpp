// done-notice whose notice is written by an .init_array entry put there by hand.
#include <cstdio>

static void notice()
{
    std::puts("done");
}

[[gnu::used, gnu::section(".init_array")]] static void (*const early)() = notice;

extern "C" [[gnu::used, gnu::retain]] int announce_done([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    if (left == 0)
        std::puts("done");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
