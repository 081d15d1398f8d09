/* The least a checker of N cases on P processes can cost: P processes that between them
   start /bin/true N times, one at a time each, and wait for it. bench/run times
   tiny-suite-check against it; it is the benchmark's own and never installed. Given a
   command, that is started instead (a trivial program under an emulator: the floor of an
   emulated run).
     spawn-floor RUNS PROCESSES [COMMAND [ARG...]] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static long number(const char *text)
{
    char *end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value > 0 ? value : -1;
}

/* Starts the command RUNS times, one after another; 0 when every run exited 0. Its
   output is not the floor's to keep. */
static int run_share(long runs, char *const *argv)
{
    posix_spawn_file_actions_t quiet;
    if (posix_spawn_file_actions_init(&quiet) != 0 ||
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0) != 0) {
        fprintf(stderr, "spawn-floor: cannot set the runs' output aside\n");
        return 1;
    }
    for (long i = 0; i < runs; ++i) {
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, argv[0], &quiet, NULL, argv, environ);
        if (spawned != 0) {
            fprintf(stderr, "spawn-floor: cannot start %s: %s\n", argv[0], strerror(spawned));
            return 1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) {
                perror("spawn-floor: waitpid");
                return 1;
            }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "spawn-floor: %s did not exit 0\n", argv[0]);
            return 1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    const long runs = argc >= 3 ? number(argv[1]) : -1;
    const long processes = argc >= 3 ? number(argv[2]) : -1;
    if (runs < 0 || processes < 0) {
        fprintf(stderr,
                "usage: spawn-floor RUNS PROCESSES [COMMAND [ARG...]] (both numbers whole, from 1)\n");
        return 2;
    }
    char *true_argv[] = {"/bin/true", NULL};
    char *const *command = argc > 3 ? argv + 3 : true_argv;
    for (long p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid < 0) {
            perror("spawn-floor: fork");
            return 1;
        }
        if (pid == 0)
            _exit(run_share(runs / processes + (p < runs % processes ? 1 : 0), command));
    }
    int failed = 0;
    for (long p = 0; p < processes; ++p) {
        int status = 0;
        if (wait(&status) < 0) {
            perror("spawn-floor: wait");
            return 1;
        }
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return failed;
}
