// Scenarios of a host program, each in a process of its own (a fresh host), with the module's
// log (standard error) going to a file that the test reads back.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "test_cluster.hpp"

namespace kestrion_host {

// Sanitized builds run several times slower: the limits that catch a hang grow with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int slowdown = 5;
#else
inline constexpr int slowdown = 1;
#endif

struct Outcome {
    int exit_code = -1;
    std::string log;
};

// Runs `body` in a child process whose standard error (the module's log) goes to a file. A child
// that is not done within a minute (times the sanitizers' slowdown) is killed and reported.
inline Outcome isolated(const std::function<int()>& body) {
    char path[] = "/tmp/kestrion-host-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(fd, STDERR_FILENO);
        int code = 97;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    close(fd);
    Outcome outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * slowdown);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            outcome.log = "[killed: no end within the time limit]\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.log += slurp(path);
    unlink(path);
    return outcome;
}

// Checks inside a child: a failed check is written to the log and ends the scenario.
#define REQUIRE(condition)                                                            \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "CHECK FAILED line %d: %s\n", __LINE__, #condition); \
            return 1;                                                                 \
        }                                                                             \
    } while (false)

}  // namespace kestrion_host
