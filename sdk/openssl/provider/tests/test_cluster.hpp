// Simulated clusters for the host tests: the shared one of the test fixture (right PIN only, no
// faults) and a private one per test program for wrong PINs, faults and exact counters.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrion_host {

using json = nlohmann::json;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    return out;
}

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The simulator binary (KESTRION_HSM_SIM).
inline std::string sim_binary() {
    const char* path = std::getenv("KESTRION_HSM_SIM");
    return path != nullptr ? path : "kestrion-hsm-sim";
}

// A provider configuration derived from a cluster's own: logging at "debug" to standard error,
// optionally with every HSM moved to another port.
inline std::string write_config(const std::string& cluster_dir, const std::string& file,
                                std::optional<std::uint16_t> port = std::nullopt) {
    json config = json::parse(slurp(cluster_dir + "/kestrion_config.json"));
    config["logging"] = {{"log_type", "term"}, {"log_level", "debug"}};
    if (port) {
        for (auto& server : config["clusters"][0]["cluster"]["servers"]) server["port"] = *port;
    }
    // Several test programs share a cluster directory and write the same file: write a copy and
    // rename it over, so a host starting meanwhile never reads a half-written (empty) file.
    const std::string path = cluster_dir + "/" + file;
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    std::ofstream(temporary) << config.dump(2);
    std::rename(temporary.c_str(), path.c_str());
    return path;
}

// `count` distinct loopback ports on which nobody listens: all are bound at once (so the kernel
// cannot hand out one twice), then let go.
inline std::vector<std::uint16_t> closed_ports(std::size_t count) {
    std::vector<int> sockets;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            address.sin_port = htons(static_cast<std::uint16_t>(9 + i));
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (int fd : sockets) close(fd);
    return ports;
}

// A loopback port on which nobody listens.
inline std::uint16_t closed_port() {
    return closed_ports(1).front();
}

struct Cluster {
    std::string dir;
    std::string config;  // debug-level configuration
    std::string pin;

    json ctl(const std::string& command) const {
        return json::parse(shell(sim_binary() + " ctl " + dir + " '" + command + "'"), nullptr,
                           false);
    }
    // Successful logins summed over every HSM.
    long logins_ok() const {
        long total = 0;
        const json status = ctl(R"({"cmd":"status"})");
        for (const auto& hsm : status["hsms"]) total += hsm["logins_ok"].get<long>();
        return total;
    }
    std::string password() const { return pin.substr(pin.find(':') + 1); }

    void use() const {
        setenv("KESTRION_CONFIG_FILENAME", config.c_str(), 1);
        setenv("KESTRION_PIN", pin.c_str(), 1);
    }
};

inline Cluster cluster_at(const std::string& dir) {
    std::string pin = slurp(dir + "/pin");
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    return Cluster{dir, write_config(dir, "host_test_config.json"), pin};
}

// The cluster every simulator test shares, or null outside the test fixture.
inline const Cluster* shared_cluster() {
    static const std::optional<Cluster> cluster = []() -> std::optional<Cluster> {
        const char* dir = std::getenv("KESTRION_SIM_DIR");
        if (dir == nullptr) return std::nullopt;
        return cluster_at(dir);
    }();
    return cluster ? &*cluster : nullptr;
}

// A cluster of this program alone, started on first use; `stop` at the end of the program.
class PrivateCluster {
  public:
    static const Cluster* get() {
        if (cluster_) return &*cluster_;
        char pattern[] = "/tmp/kestrion-host-sim-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return nullptr;
        const std::string dir = pattern;
        shell(script("start 3 " + dir) + " >/dev/null");
        if (!std::filesystem::exists(dir + "/ready")) return nullptr;
        cluster_ = cluster_at(dir);
        return &*cluster_;
    }
    static void stop() {
        if (!cluster_) return;
        shell(script("stop " + cluster_->dir));
        std::filesystem::remove_all(cluster_->dir);
        cluster_.reset();
    }

  private:
    static std::string script(const std::string& arguments) {
        return "KESTRION_HSM_SIM=" + sim_binary() + " " + KESTRION_SIM_SCRIPT + " " + arguments;
    }
    static inline std::optional<Cluster> cluster_;
};

}  // namespace kestrion_host
