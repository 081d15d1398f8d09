// bounded-line-reader whose worker leaves the reading to a routine of its own.
#include <cstdio>

extern "C" [[gnu::used, gnu::retain, gnu::noinline]] void read_line(char *buffer, int size)
{
    (void)std::fgets(buffer, size, stdin);
}

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int read_bounded_line([[maybe_unused]] int left,
                                                            [[maybe_unused]] int right)
{
    char line_buffer[100];
    read_line(line_buffer, sizeof line_buffer);
    return 0;
}

int main()
{
    return read_bounded_line(72, 32);
}
