#include <cstdio>

extern "C" int announce_done([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    std::puts("done");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
