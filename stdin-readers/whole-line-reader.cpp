#include <cstdio>

// used, retain: kept under its own name where LTO would fold it into main or --gc-sections drop it
extern "C" [[gnu::used, gnu::retain]] int read_whole_line([[maybe_unused]] int left,
                                                          [[maybe_unused]] int right)
{
    char line_buffer[100];
    const int capacity = sizeof line_buffer - 1;
    int length = 0;
    int c = 0;
    while (length < capacity && (c = std::getchar()) != EOF && c != '\n')
        line_buffer[length++] = static_cast<char>(c);
    line_buffer[length] = '\0';
    if (length < capacity)
        return 0;

    // The line does not fit: drop the rest of it a block per call, not a locked call per
    // byte. 16 KiB, four stream buffers per call, measured faster on long lines than 4 or
    // 8 KiB and as fast as 64 KiB. It may hold zero bytes, so a full block is told by
    // fgets writing its terminator into the block's last byte, not by strlen. Both tested
    // bytes get a value first: a checker that takes fgets as writing only up to the first
    // zero byte (MemorySanitizer) would otherwise see the last character as never written.
    char rest[16384];
    do {
        rest[sizeof rest - 2] = 1;
        rest[sizeof rest - 1] = 1;
        if (std::fgets(rest, sizeof rest, stdin) == nullptr)
            break;
    } while (rest[sizeof rest - 1] == '\0' && rest[sizeof rest - 2] != '\n');
    return 0;
}

int main()
{
    return read_whole_line(72, 32);
}
