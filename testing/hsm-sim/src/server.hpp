// Entry points of the simulated cluster process: serving a cluster, and the control client.
#pragma once

#include <filesystem>
#include <string>

namespace kestrion_hsm_sim {

struct SimOptions {
    std::filesystem::path dir;
    unsigned hsms = 3;
    bool require_client_cert = false;
    unsigned threads = 0;  // 0: chosen from the core count
    // "127.a.b": HSM i (from 1) listens on 127.a.b.i port 2223 instead of a kernel-chosen port
    // on 127.0.0.1, as real HSMs each have an address and the same port.
    std::string addresses;
};

// Writes the cluster directory, serves until told to stop; returns the process exit code.
int run_simulator(const SimOptions& options);

// Sends one JSON line to the control socket of a running cluster and prints the answer.
int run_ctl(const std::filesystem::path& dir, const std::string& line);

}  // namespace kestrion_hsm_sim
