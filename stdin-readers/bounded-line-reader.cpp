#include <cstdio>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int read_bounded_line([[maybe_unused]] int left,
                                                            [[maybe_unused]] int right)
{
    char line_buffer[100];
    (void)std::fgets(line_buffer, sizeof line_buffer, stdin);
    return 0;
}

int main()
{
    return read_bounded_line(72, 32);
}
