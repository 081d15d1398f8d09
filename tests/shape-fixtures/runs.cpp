// loop-sum for the traced run's own checks: around its one call of the worker, main does
// what its argument says (exits with the sum, hangs, dies by a signal, leaves a child
// behind, or exits with what its environment or input tells).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int sum_below(int bound)
{
    int running_total = 0;
    for (int index = 0; index < bound; ++index)
        running_total = static_cast<int>(static_cast<unsigned>(running_total) + static_cast<unsigned>(index));
    return running_total;
}

int main(int argc, char **argv)
{
    const int sum = sum_below(10);
    const char *what = argc > 1 ? argv[1] : "";
    if (std::strcmp(what, "hang") == 0)
        for (;;)
            pause();
    if (std::strcmp(what, "die") == 0)
        std::raise(SIGSEGV);
    if (std::strcmp(what, "leave") == 0) {
        const pid_t child = fork();
        if (child == 0)
            for (;;)
                pause();
        std::printf("%d\n", static_cast<int>(child));
    }
    if (std::strcmp(what, "environment") == 0)
        return std::getenv("SHAPE_RUN") != nullptr ? 3 : 4;
    if (std::strcmp(what, "input") == 0)
        return std::getchar();
    return sum;
}
