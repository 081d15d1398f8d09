// Helpers the test programs share: reading what a descriptor or a command gives.
#pragma once

#include "run/process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The bytes readable on fd now, without waiting: the pipe is non-blocking, so EAGAIN, like
// its end, stops the reading.
inline std::string readable(const Fd &fd)
{
    std::string bytes;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
}

// What command prints; the test fails where it cannot be run or does not exit 0. The shell
// only joins words and sets an environment: every caller's command holds the build's own paths.
inline std::string command_output(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r"); // NOLINT(cert-env33-c)
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return "";
    }
    std::string output;
    char chunk[4096];
    for (std::size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ":\n" << output;
    return output;
}
