// The private simulated cluster of the simulator's own test binary: started once for the
// whole binary (faults sent to it disturb no other test), driven through its control socket.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// Both posix_spawn calls below pass this on, so the children inherit the environment of the test
// process.
extern char** environ;

namespace sim_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs argv[0] as a path, without a PATH search, and returns what it wrote to standard output. A
// failed pipe or spawn gives an empty string, the same as a program that printed nothing, and the
// exit status is dropped.
inline std::string run_output(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // The parent's write end is closed by now, so read returns 0 once the child's copy is gone;
    // while it stayed open the loop would never end.
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, buf + n);
    ::close(pipefd[0]);
    // Reaps the child, which would otherwise stay a zombie for the rest of the test run.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return out;
}

// One private cluster for this test binary, so its faults disturb nobody else.
class Cluster : public ::testing::Environment {
  public:
    static inline fs::path dir;
    static inline std::vector<std::uint16_t> ports;
    static inline std::string sim;

    void SetUp() override {
        const char* binary = std::getenv("KESTRION_HSM_SIM");
        const char* where = std::getenv("KESTRION_SIM_TEST_DIR");
        ASSERT_TRUE(binary && where) << "KESTRION_HSM_SIM and KESTRION_SIM_TEST_DIR must be set";
        // Must be set before spawn, which takes the program path from it.
        sim = binary;
        dir = where;
        pid_ = spawn(dir, ports);
        ASSERT_GT(pid_, 0) << "simulator did not start";
        ASSERT_EQ(ports.size(), 3u);
    }

    // Starts a 3-HSM simulator on `d`; its process id once ready (else -1) and its ports.
    static pid_t spawn(const fs::path& d, std::vector<std::uint16_t>& out_ports) {
        fs::create_directories(d);
        // A marker left by an earlier run would end the wait below at once, before the new process
        // has written its ports.
        fs::remove(d / "ready");
        std::vector<std::string> argv{sim, "serve", "--dir", d.string(), "--hsms", "3"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
        // 400 polls of 25 ms give the simulator about 10 seconds to start.
        for (int i = 0; i < 400 && !fs::exists(d / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(d / "ready")) return -1;
        std::ifstream f(d / "ports");
        out_ports.clear();
        for (unsigned p; f >> p;) out_ports.push_back(static_cast<std::uint16_t>(p));
        return pid;
    }

    // Returns only when the process has ended; `pid` must be a child of this process, as waitpid
    // accepts no other.
    static void shutdown(const fs::path& d, pid_t pid) {
        run_output({sim, "ctl", d.string(), json{{"cmd", "shutdown"}}.dump()});
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    void TearDown() override {
        if (pid_ > 0) shutdown(dir, pid_);
    }

    // Parses with exceptions off, so empty or malformed output comes back as a discarded JSON
    // value that the caller can test for.
    static json ctl(const json& command, const fs::path& d = dir) {
        std::string out = run_output({sim, "ctl", d.string(), command.dump()});
        return json::parse(out, nullptr, false);
    }

  private:
    pid_t pid_ = -1;
};

// Splits the first line of the file at its first colon, so the password may hold colons itself:
// "user:a:b" gives "user" and "a:b". Without a colon both parts are the whole line.
inline std::string pin_part(const char* file, bool password) {
    std::ifstream f(Cluster::dir / file);
    std::string pin;
    std::getline(f, pin);
    auto colon = pin.find(':');
    return password ? pin.substr(colon + 1) : pin.substr(0, colon);
}

}  // namespace sim_test
