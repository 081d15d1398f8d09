/* The least a 4 KiB-buffered standard input can do to drop one line: read(2) 4 KiB
   blocks, memchr for the newline, then one lseek back to just past it (on a pipe the
   lseek fails, as the stream's own would). bench/run measures the whole-line reader
   against it; it is the benchmark's own and never installed. */
#define _POSIX_C_SOURCE 200809L
#include <string.h>
#include <unistd.h>

int main(void)
{
    /* Kept aligned: the kernel copies about twice as slowly into a buffer that starts 1 to
       31 bytes past a page boundary, and glibc's stream buffer does not start there. */
    static _Alignas(64) char block[4096];
    for (;;) {
        ssize_t got = read(0, block, sizeof block);
        if (got <= 0)
            return 0;
        const char *newline = memchr(block, '\n', (size_t)got);
        if (newline != NULL) {
            (void)lseek(0, (off_t)(newline + 1 - (block + got)), SEEK_CUR);
            return 0;
        }
    }
}
