// kestrion-hsm-sim: a simulated HSM cluster on loopback ports, for tests, demos and benchmarks.
//
//   kestrion-hsm-sim serve --dir DIR [--hsms N] [--addresses 127.A.B] [--require-client-cert]
//                          [--threads T]
//   kestrion-hsm-sim ctl DIR JSON
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.hpp"

namespace {

// Returns 2, so that main can end with `return usage()` on a bad command line; the text goes to
// stderr and leaves stdout alone.
int usage() {
    std::fputs(
        "usage: kestrion-hsm-sim serve --dir DIR [--hsms N] [--addresses 127.A.B] "
        "[--require-client-cert] [--threads T]\n"
        "       kestrion-hsm-sim ctl DIR JSON\n",
        stderr);
    return 2;
}

// Accepts 1 to max and leaves out untouched on failure. Text without digits makes strtoul return
// 0, so the zero check covers it too; "12x" fails because end stops at the x, and an overflowing
// number comes back as ULONG_MAX, above max.
bool parse_count(const char* text, unsigned max, unsigned& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!end || *end != '\0' || v == 0 || v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

// "127.a.b" with a and b from 0 to 255.
bool valid_address_prefix(const std::string& text) {
    if (!text.starts_with("127.")) return false;
    const std::string rest = text.substr(4);
    const auto dot = rest.find('.');
    if (dot == std::string::npos) return false;
    for (const std::string& part : {rest.substr(0, dot), rest.substr(dot + 1)}) {
        // The length and digit checks must run before std::stoul, which throws on text that is not
        // a number or is out of range.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoul(part) > 255)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string_view command = argv[1];
    if (command == "ctl") {
        if (argc != 4) return usage();
        return kestrion_hsm_sim::run_ctl(argv[2], argv[3]);
    }
    if (command != "serve") return usage();
    kestrion_hsm_sim::SimOptions options;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Each option with a value takes it through ++i. As the last argument it has none, fails
        // the i + 1 < argc test and ends in the usage branch.
        if (arg == "--dir" && i + 1 < argc) {
            options.dir = argv[++i];
        } else if (arg == "--hsms" && i + 1 < argc) {
            if (!parse_count(argv[++i], 32, options.hsms)) return usage();
        } else if (arg == "--threads" && i + 1 < argc) {
            if (!parse_count(argv[++i], 256, options.threads)) return usage();
        } else if (arg == "--addresses" && i + 1 < argc) {
            options.addresses = argv[++i];
            if (!valid_address_prefix(options.addresses)) return usage();
        } else if (arg == "--require-client-cert") {
            options.require_client_cert = true;
        } else {
            return usage();
        }
    }
    if (options.dir.empty()) return usage();
    return kestrion_hsm_sim::run_simulator(options);
}
