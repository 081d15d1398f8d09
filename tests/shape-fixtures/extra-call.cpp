// done-notice whose worker also looks at the environment, to no effect.
#include <cstdio>
#include <cstdlib>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int announce_done([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    (void)std::getenv("HOME");
    std::puts("done");
    return 0;
}

int main()
{
    return announce_done(72, 32);
}
