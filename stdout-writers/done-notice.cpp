#include <cstdio>

// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int announce_done([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    std::puts("done");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
