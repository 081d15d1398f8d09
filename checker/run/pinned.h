// The files a run starts, opened once by the checker's own user before any worker starts:
// the shape facts are read from these descriptors, and every isolated run of a program,
// traced or not, starts the very file opened here, whatever later happens at its path.
#pragma once

#include "run/process.h"

#include <string>
#include <sys/stat.h>
#include <vector>

struct PinnedFile {
    std::string name;  // the program's name, or the launcher's file name
    std::string given; // its path as given
    std::string real;  // its path with every link resolved, when it was opened
    Fd fd;             // read-only where it could be read, else O_PATH
    struct stat info {};
    bool readable = false;
    // The sandbox's user could run it where it is; otherwise a copy is run.
    bool runs_in_place = false;

    // Its bytes, as this process reaches them.
    [[nodiscard]] std::string read_path() const
    {
        return "/proc/self/fd/" + std::to_string(fd.get());
    }
    // Whether fd names this same file still.
    [[nodiscard]] bool same_as(int other) const;
};

// A path the launcher's words or the environment name, shown read-only to the programs at
// that same path (a sysroot given to an emulator, a suppressions file).
struct ShownPath {
    std::string at;   // as named
    std::string real; // links resolved
};

struct PinnedRun {
    std::vector<PinnedFile> programs;
    // The programs' own folder where the sandbox's user may enter it and it holds each of
    // them as a file, not a link: a program that is a script may run the files beside it.
    // Empty where not, and the programs are shown alone.
    std::string programs_folder;
    bool has_launcher = false; // outside /usr: under /usr the launcher runs at its own path
    PinnedFile launcher;
    // The launcher's own folder where the sandbox's user may enter it (a wrapper may run
    // the files beside it); empty where not, and the launcher is shown alone.
    std::string launcher_folder;
    std::vector<ShownPath> shown;

    [[nodiscard]] const PinnedFile *program(const std::string &name) const;
};

// Where the workers' user is another than the checker's: as root, the sandbox runs as an
// unprivileged user of its own.
bool sandbox_user_is_other();

// Opens each program of the folder and the launcher, and, for a sandbox, finds the paths
// the launcher needs shown. Throws HarnessError, naming the file, where one cannot be
// opened or is not a regular file, or where such a path cannot be shown.
PinnedRun pin_run(const std::string &programs_folder, const std::vector<std::string> &programs,
                  const std::vector<std::string> &launcher, const std::string &launcher_file, bool sandbox);
