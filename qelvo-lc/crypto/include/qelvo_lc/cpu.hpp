// Processor capability words, filled once at load time and read by every implementation choice.
#pragma once

#include <array>
#include <cstdint>

namespace qelvo_lc {

// Words 0/1: CPUID leaf 1 EDX/ECX; words 2/3: CPUID leaf 7 sub-leaf 0 EBX/ECX (with the start-up
// corrections). Written only at start-up; tests may change them to force a fallback path.
extern uint32_t OPENSSL_ia32cap_P[4];

// Raw answers of the processor, so that detection is a pure function tests can feed.
struct CpuidValues {
    uint32_t max_leaf = 0;
    uint32_t vendor_ebx = 0, vendor_edx = 0, vendor_ecx = 0;
    uint32_t leaf1_eax = 0, leaf1_ecx = 0, leaf1_edx = 0;
    uint32_t leaf7_ebx = 0, leaf7_ecx = 0;  // ignored when max_leaf < 7
    uint64_t xcr0 = 0;                      // ignored when OSXSAVE is clear
};

// Executes CPUID (leaves 0, 1, 7) and XGETBV on this processor.
CpuidValues read_cpuid();

// The four corrected capability words for the given processor answers (no override applied).
std::array<uint32_t, 4> ia32cap_from_cpuid(const CpuidValues& values);

enum class CapEnvResult { unchanged, applied, fatal };

// Applies one override text to a pair of words (64-bit number: low half pair[0], high half
// pair[1]). `first_pair` selects whether bit 30 of pair[0] is the Intel marker (exempt from the
// presence check). On `fatal` the pair is untouched and `message` (if given) holds the text to
// print before aborting.
CapEnvResult apply_cpu_env(uint32_t pair[2], const char* text, bool first_pair,
                           char* message = nullptr, std::size_t message_len = 0);

// apply_cpu_env that prints the fatal message and aborts, as start-up does.
void handle_cpu_env(uint32_t pair[2], const char* text, bool first_pair);

// Fills OPENSSL_ia32cap_P from the processor and then the OPENSSL_ia32cap environment variable.
// Runs from the load-time constructor; nothing needs to call it again.
void OPENSSL_cpuid_setup();

// The words for given processor answers and override text (null: unset); what start-up computes.
// Returns false where start-up would abort.
bool compute_ia32cap(const CpuidValues& values, const char* env, uint32_t out[4]);

void CRYPTO_library_init();
int FIPS_mode();
int is_fips_build();

// Capability bits the library's choices test.
namespace cap {
inline bool is_intel() {
    return (OPENSSL_ia32cap_P[0] >> 30) & 1;
}
inline bool has_pclmulqdq() {
    return (OPENSSL_ia32cap_P[1] >> 1) & 1;
}
inline bool has_ssse3() {
    return (OPENSSL_ia32cap_P[1] >> 9) & 1;
}
inline bool has_sse41() {
    return (OPENSSL_ia32cap_P[1] >> 19) & 1;
}
inline bool has_movbe() {
    return (OPENSSL_ia32cap_P[1] >> 22) & 1;
}
inline bool has_aesni() {
    return (OPENSSL_ia32cap_P[1] >> 25) & 1;
}
inline bool has_avx() {
    return (OPENSSL_ia32cap_P[1] >> 28) & 1;
}
inline bool has_rdrand() {
    return (OPENSSL_ia32cap_P[1] >> 30) & 1;
}
inline bool has_bmi1() {
    return (OPENSSL_ia32cap_P[2] >> 3) & 1;
}
inline bool has_avx2() {
    return (OPENSSL_ia32cap_P[2] >> 5) & 1;
}
inline bool has_bmi2() {
    return (OPENSSL_ia32cap_P[2] >> 8) & 1;
}
inline bool has_avx512f() {
    return (OPENSSL_ia32cap_P[2] >> 16) & 1;
}
inline bool has_avx512vl() {
    return (OPENSSL_ia32cap_P[2] & (1u << 31)) != 0;
}
inline bool has_adx() {
    return (OPENSSL_ia32cap_P[2] >> 19) & 1;
}
inline bool has_sha() {
    return (OPENSSL_ia32cap_P[2] >> 29) & 1;
}
inline bool has_vaes() {
    return (OPENSSL_ia32cap_P[3] >> 9) & 1;
}
inline bool has_vpclmulqdq() {
    return (OPENSSL_ia32cap_P[3] >> 10) & 1;
}
}  // namespace cap

}  // namespace qelvo_lc
