#include <cstdio>

// used: kept under its own name even where link-time optimisation folds it into main
extern "C" [[gnu::used]] int read_bounded_line([[maybe_unused]] int left, [[maybe_unused]] int right)
{
    char line_buffer[100];
    (void)std::fgets(line_buffer, sizeof line_buffer, stdin);
    return 0;
}

int main()
{
    return read_bounded_line(72, 32);
}
