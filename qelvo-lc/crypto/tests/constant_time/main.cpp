// Runs one family of constant-time checks, named on the command line (all without one).
#include <cstdio>
#include <cstring>

#include "constant_time/families.hpp"

namespace {

struct Family {
    const char* name;
    void (*run)();
};

constexpr Family kFamilies[] = {
    {"rsa", constant_time::check_rsa},       {"bn_exp", constant_time::check_bn_exp},
    {"ec", constant_time::check_ec},         {"dh", constant_time::check_dh},
    {"dsa", constant_time::check_dsa},       {"curve25519", constant_time::check_curve25519},
    {"ml_dsa", constant_time::check_ml_dsa}, {"ml_kem", constant_time::check_ml_kem},
    {"aead", constant_time::check_aead},
};

}  // namespace

int main(int argc, char** argv) {
    bool ran = false;
    for (const Family& f : kFamilies) {
        // With no argument this test skips nothing and each family runs. With one, the match is
        // exact and case-sensitive, and later arguments are ignored.
        if (argc > 1 && std::strcmp(argv[1], f.name) != 0) continue;
        f.run();
        std::printf("%s: constant-time routines ran\n", f.name);
        ran = true;
    }
    // Reached with ran still false only when argv[1] was given and matched no entry, so argv[1]
    // can be printed here.
    if (!ran) {
        std::fprintf(stderr, "no family named %s\n", argv[1]);
        return 2;
    }
    return 0;
}
