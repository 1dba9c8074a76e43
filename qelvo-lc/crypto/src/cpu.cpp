/*
 * Detects the processor's features once at load time and publishes them as four words that later
 * code reads without locking. A constructor reads CPUID, turns the raw registers into words 0 and
 * 1 (leaf 1 EDX and ECX) and words 2 and 3 (leaf 7 EBX and ECX), then lets the OPENSSL_ia32cap
 * environment variable adjust them pair by pair. The conversion and the override work on plain
 * arguments, so compute_ia32cap can run the same steps on given values without touching the global
 * words or aborting.
 */
#include "qelvo_lc/cpu.hpp"

#include <cpuid.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelvo_lc {

uint32_t OPENSSL_ia32cap_P[4] = {0, 0, 0, 0};

namespace {

constexpr uint32_t bit(int n) {
    return uint32_t{1} << n;
}

// CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX, so "GenuineIntel" is compared as
// "Genu", "ineI" and "ntel".
bool vendor_is(const CpuidValues& v, const char (&name)[13]) {
    uint32_t ebx, edx, ecx;
    std::memcpy(&ebx, name, 4);
    std::memcpy(&edx, name + 4, 4);
    std::memcpy(&ecx, name + 8, 4);
    return v.vendor_ebx == ebx && v.vendor_edx == edx && v.vendor_ecx == ecx;
}

}  // namespace

CpuidValues read_cpuid() {
    CpuidValues v;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    v.max_leaf = a;
    v.vendor_ebx = b;
    v.vendor_edx = d;
    v.vendor_ecx = c;
    if (v.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        v.leaf7_ebx = b;
        v.leaf7_ecx = c;
    }
    __cpuid(1, a, b, c, d);
    v.leaf1_eax = a;
    v.leaf1_ecx = c;
    v.leaf1_edx = d;
    // Bit 27 (OSXSAVE) says the system has enabled xgetbv; without it the instruction faults.
    if (v.leaf1_ecx & bit(27)) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        v.xcr0 = (uint64_t{hi} << 32) | lo;
    }
    return v;
}

std::array<uint32_t, 4> ia32cap_from_cpuid(const CpuidValues& v) {
    const bool intel = vendor_is(v, "GenuineIntel");
    const bool amd = vendor_is(v, "AuthenticAMD");
    uint32_t w0 = v.leaf1_edx, w1 = v.leaf1_ecx, w2 = 0, w3 = 0;
    if (v.max_leaf >= 7) {
        w2 = v.leaf7_ebx;
        w3 = v.leaf7_ecx;
    }
    if (amd) {
        // The extended family counts only when the base field is 0xF: 0xF plus 8 gives 0x17. The
        // extended model forms the high digit, so 7 and 1 give 0x71.
        uint32_t family = (v.leaf1_eax >> 8) & 0xF;
        if (family == 0xF) family += (v.leaf1_eax >> 20) & 0xFF;
        const uint32_t model = ((v.leaf1_eax >> 4) & 0xF) | (((v.leaf1_eax >> 16) & 0xF) << 4);
        // RDRAND on these parts can return non-random values after suspend/resume.
        if (family < 0x17 || (family == 0x17 && model >= 0x70 && model <= 0x7F)) w1 &= ~bit(30);
    }
    w0 &= ~bit(20);
    w0 |= bit(28);
    if (intel)
        w0 |= bit(30);
    else
        w0 &= ~bit(30);
    if (intel) {
        // The mask drops the stepping in the low four bits, so one comparison covers all steppings
        // of a model.
        const uint32_t sig = v.leaf1_eax & 0x0FFF0FF0;
        if (sig == 0x00050670 || sig == 0x00080650) w1 &= ~bit(26);
    }
    w1 &= ~bit(11);
    const uint64_t xcr0 = (w1 & bit(27)) ? v.xcr0 : 0;
    // XCR0 bits 1 and 2 show that the system saves XMM and YMM state. Without both, AVX, FMA, AVX2
    // and the AVX-512 bits listed here must go, even if the processor has them.
    if ((xcr0 & 6) != 6) {
        w1 &= ~(bit(28) | bit(12));
        w2 &= ~(bit(5) | bit(16) | bit(21) | bit(30) | bit(31));
    }
    if ((xcr0 & 0xE6) != 0xE6) w2 &= ~bit(16);
    if (!(w1 & bit(26))) w2 &= ~bit(19);
    return {w0, w1, w2, w3};
}

// A leading '~' clears the given bits, '|' adds them, and a bare number replaces the pair; the low
// 32 bits go to pair[0]. With pair[0] = 0xF, "~0x3" leaves 0xC. Parsing stops at a colon, so the
// first pair's text may be followed by the second's.
CapEnvResult apply_cpu_env(uint32_t pair[2], const char* text, bool first_pair, char* message,
                           std::size_t message_len) {
    const char op = text[0];
    if (op == '~' || op == '|') ++text;
    uint64_t v = 0;
    int read;
    if (text[0] == '0' && text[1] == 'x')
        read = std::sscanf(text + 2, "%" SCNx64, &v);
    else
        read = std::sscanf(text, "%" SCNu64, &v);
    // Text without a number leaves the pair as detected, so ":0x1" changes the second pair alone.
    if (read != 1) return CapEnvResult::unchanged;
    if (op == '~') {
        pair[0] &= ~static_cast<uint32_t>(v);
        pair[1] &= ~static_cast<uint32_t>(v >> 32);
        return CapEnvResult::applied;
    }
    const uint64_t have = (uint64_t{pair[1]} << 32) | pair[0];
    // Requesting an absent feature would lead to illegal instructions later, so it is fatal here.
    // An all-zero pair skips the test.
    if (have != 0) {
        uint64_t missing = v & ~have;
        // Only the first pair's bit 30 is our own Intel marker rather than a processor feature;
        // in the second pair it is AVX512BW and must be present like any other capability.
        if (first_pair) missing &= ~uint64_t{bit(30)};
        if (missing != 0) {
            if (message)
                std::snprintf(message, message_len,
                              "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability "
                              "requested: 0x%02X 0x%02X.\n",
                              pair[0], pair[1], static_cast<uint32_t>(v),
                              static_cast<uint32_t>(v >> 32));
            return CapEnvResult::fatal;
        }
    }
    if (op == '|') {
        pair[0] |= static_cast<uint32_t>(v);
        pair[1] |= static_cast<uint32_t>(v >> 32);
    } else {
        pair[0] = static_cast<uint32_t>(v);
        pair[1] = static_cast<uint32_t>(v >> 32);
    }
    return CapEnvResult::applied;
}

void handle_cpu_env(uint32_t pair[2], const char* text, bool first_pair) {
    char message[160];
    if (apply_cpu_env(pair, text, first_pair, message, sizeof message) == CapEnvResult::fatal) {
        std::fputs(message, stderr);
        std::abort();
    }
}

// When this returns false, out has already been filled with the detected words, and the first pair
// may carry its override.
bool compute_ia32cap(const CpuidValues& values, const char* env, uint32_t out[4]) {
    const auto words = ia32cap_from_cpuid(values);
    for (int i = 0; i < 4; ++i) out[i] = words[i];
    if (env == nullptr) return true;
    if (apply_cpu_env(out, env, true) == CapEnvResult::fatal) return false;
    if (const char* colon = std::strchr(env, ':'))
        if (apply_cpu_env(out + 2, colon + 1, false) == CapEnvResult::fatal) return false;
    return true;
}

void OPENSSL_cpuid_setup() {
    const auto words = ia32cap_from_cpuid(read_cpuid());
    for (int i = 0; i < 4; ++i) OPENSSL_ia32cap_P[i] = words[i];
    const char* env = std::getenv("OPENSSL_ia32cap");
    if (env == nullptr) return;
    handle_cpu_env(OPENSSL_ia32cap_P, env, true);
    if (const char* colon = std::strchr(env, ':'))
        handle_cpu_env(OPENSSL_ia32cap_P + 2, colon + 1, false);
}

namespace {
// Runs before main so that every later reader sees final words without locking.
__attribute__((constructor)) void do_library_init() {
    OPENSSL_cpuid_setup();
}
}  // namespace

void CRYPTO_library_init() {}
int FIPS_mode() {
    return 0;
}
int is_fips_build() {
    return 0;
}

}  // namespace qelvo_lc
