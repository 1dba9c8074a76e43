// kestrion-cloud-stub: a loopback stand-in for the cloud services, for tests and demos.
//
//   kestrion-cloud-stub --dir DIR [--tls-min 1.0|1.1|1.2|1.3] [--tls-max 1.0|1.1|1.2|1.3]
//
// Writes into DIR the test CA (ca.pem, ca.key), the server certificate (server.pem,
// server.key), then https-port, http-port, control-port and pid, and prints
// "https=PORT http=PORT control=PORT" once it serves.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "server.hpp"

namespace {

using namespace kestrion_cloud_stub;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Written beside and renamed, so a reader never sees half a file.
bool write_file(const std::filesystem::path& p, const std::string& text, bool secret = false) {
    auto tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        if (secret) ::chmod(tmp.c_str(), 0600);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, p, ec);
    return !ec;
}

int tls_version(const std::string& v) {
    if (v == "1.0") return TLS1_VERSION;
    if (v == "1.1") return TLS1_1_VERSION;
    if (v == "1.2") return TLS1_2_VERSION;
    if (v == "1.3") return TLS1_3_VERSION;
    return -1;
}

int usage() {
    std::cerr << "usage: kestrion-cloud-stub --dir DIR [--tls-min V] [--tls-max V]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    Server::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--dir") {
            dir = value;
        } else if (arg == "--tls-min" || arg == "--tls-max") {
            int v = tls_version(value);
            if (v < 0) return usage();
            (arg == "--tls-min" ? options.min_tls : options.max_tls) = v;
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto pki = make_pki(read_file(dir / "ca.pem"), read_file(dir / "ca.key"));
    if (!pki) {
        std::cerr << "kestrion-cloud-stub: " << pki.error() << "\n";
        return 1;
    }
    if (!write_file(dir / "ca.pem", pki->ca_cert) ||
        !write_file(dir / "ca.key", pki->ca_key, true) ||
        !write_file(dir / "server.pem", pki->server_cert) ||
        !write_file(dir / "server.key", pki->server_key, true)) {
        std::cerr << "kestrion-cloud-stub: cannot write into " << dir << "\n";
        return 1;
    }
    try {
        Routes routes;
        add_builtin_routes(routes);
        Server server(routes, *pki, options);
        write_file(dir / "pid", std::to_string(::getpid()) + "\n");
        write_file(dir / "https-port", std::to_string(server.https_port()) + "\n");
        write_file(dir / "http-port", std::to_string(server.http_port()) + "\n");
        // Written last: its presence means the stand-in is ready.
        write_file(dir / "control-port", std::to_string(server.control_port()) + "\n");
        std::cout << "https=" << server.https_port() << " http=" << server.http_port()
                  << " control=" << server.control_port() << std::endl;
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "kestrion-cloud-stub: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
