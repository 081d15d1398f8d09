// done-notice whose worker does its work by a tail jump through a register, to a routine
// of its own that calls fputs; the puts it is defined to call is on a path no run takes.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain, gnu::noipa]] int write_done(int, int)
{
    std::fputs("done\n", stdout);
    return 0;
}

[[gnu::used]] static int (*volatile writer)(int, int) = write_done;

extern "C" [[gnu::used, gnu::retain, gnu::noipa]] int announce_done(int left, int right)
{
    if (left == 0) {
        std::puts("done");
        return 0;
    }
    return writer(left, right);
}

int main()
{
    return announce_done(72, 32);
}
