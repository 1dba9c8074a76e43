/*
 * Feeds made-up CPUID register values to ia32cap_from_cpuid and checks single bits of the four
 * capability words it returns. Most cases begin from a processor with nearly every feature on,
 * take away one field and look at which output bits go with it, so their results do not depend on
 * the machine. compute_ia32cap adds an override text on top, and returns false when that text asks
 * for a capability that was not detected. The last test reads the real processor and compares the
 * library's exported words with a fresh computation.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qelvo_lc/cpu.hpp"

namespace qelvo_lc {
namespace {

constexpr uint32_t bit(int n) {
    return uint32_t{1} << n;
}

// The array type admits exactly 12 characters plus the terminator. CPUID returns them in the order
// EBX, EDX, ECX, so "GenuineIntel" is stored as "Genu", "ineI", "ntel".
CpuidValues vendor(const char (&name)[13]) {
    CpuidValues v;
    std::memcpy(&v.vendor_ebx, name, 4);
    std::memcpy(&v.vendor_edx, name + 4, 4);
    std::memcpy(&v.vendor_ecx, name + 8, 4);
    return v;
}

// A modern processor: every feature bit on, the OS saving all vector state.
CpuidValues full(const char (&name)[13]) {
    CpuidValues v = vendor(name);
    v.max_leaf = 0x20;
    v.leaf1_eax = 0x000906E0;
    v.leaf1_edx = 0xFFFFFFFF;
    v.leaf1_ecx = 0xFFFFFFFF;
    v.leaf7_ebx = 0xFFFFFFFF;
    v.leaf7_ecx = 0x00000600;
    v.xcr0 = 0xE7;
    return v;
}

// Families from 0xF up saturate the base field and put the rest in the extended one. Family 0x17,
// model 0x71 gives base 0xF, extension 8 and split model 7 and 1, which is 0x00870F10.
uint32_t amd_signature(uint32_t family, uint32_t model) {
    uint32_t base = family >= 0xF ? 0xF : family;
    uint32_t ext = family >= 0xF ? family - 0xF : 0;
    return (ext << 20) | ((model >> 4) << 16) | (base << 8) | ((model & 0xF) << 4);
}

TEST(Capabilities, VendorMarkerAndFixedBits) {
    struct Case {
        const char* name;
        bool intel;
    } cases[] = {{"GenuineIntel", true}, {"AuthenticAMD", false}, {"HygonGenuine", false}};
    for (const auto& c : cases) {
        CpuidValues v = full("GenuineIntel");
        std::memcpy(&v.vendor_ebx, c.name, 4);
        std::memcpy(&v.vendor_edx, c.name + 4, 4);
        std::memcpy(&v.vendor_ecx, c.name + 8, 4);
        v.leaf1_edx = 0;  // bit 28 must be forced on, 20 off whatever CPUID says
        auto w = ia32cap_from_cpuid(v);
        EXPECT_EQ((w[0] >> 30) & 1, c.intel ? 1u : 0u) << c.name;
        EXPECT_TRUE(w[0] & bit(28));
        // With every input bit set, a zero in the output shows that the bit was cleared and not
        // merely absent.
        v.leaf1_edx = 0xFFFFFFFF;
        w = ia32cap_from_cpuid(v);
        EXPECT_FALSE(w[0] & bit(20));
        EXPECT_FALSE(w[1] & bit(11));
    }
}

TEST(Capabilities, OsVectorStateGatesAvxFamilies) {
    CpuidValues v = full("GenuineIntel");
    v.leaf1_ecx &= ~bit(27);  // no OSXSAVE: XCR0 is taken as 0 whatever it holds
    auto w = ia32cap_from_cpuid(v);
    for (int b : {28, 12}) EXPECT_FALSE(w[1] & bit(b)) << b;
    for (int b : {5, 16, 21, 30, 31}) EXPECT_FALSE(w[2] & bit(b)) << b;
    // SSSE3, AES-NI and PCLMULQDQ work on XMM registers, so they survive without the AVX state.
    for (int b : {9, 25, 1}) EXPECT_TRUE(w[1] & bit(b)) << b;

    v = full("GenuineIntel");
    v.xcr0 = 0x7;  // AVX state saved, opmask/ZMM not
    w = ia32cap_from_cpuid(v);
    EXPECT_TRUE(w[2] & bit(5));
    EXPECT_FALSE(w[2] & bit(16));
    // Bit 30 stays here although bit 16 is gone, so bit 30 alone does not tell that ZMM state is
    // saved.
    for (int b : {17, 30, 31}) EXPECT_TRUE(w[2] & bit(b)) << b;
}

TEST(Capabilities, XsaveQuirksAndAdx) {
    CpuidValues v = full("GenuineIntel");
    v.leaf1_eax = 0x00050671;  // family 6 model 0x57
    auto w = ia32cap_from_cpuid(v);
    EXPECT_FALSE(w[1] & bit(26));
    EXPECT_FALSE(w[2] & bit(19));  // ADX follows XSAVE
    v.leaf1_eax = 0x00050661;
    w = ia32cap_from_cpuid(v);
    EXPECT_TRUE(w[1] & bit(26));
    EXPECT_TRUE(w[2] & bit(19));
}

TEST(Capabilities, AmdRdrandByFamilyAndModel) {
    // The cases sit on both sides of the limits: in family 0x17, models 0x70 to 0x7F lose the bit
    // while 0x31 and 0x80 keep it.
    struct Case {
        uint32_t family, model;
        bool rdrand;
    } cases[] = {{0x16, 0x00, false}, {0x17, 0x71, false}, {0x17, 0x70, false}, {0x17, 0x7F, false},
                 {0x17, 0x31, true},  {0x17, 0x80, true},  {0x19, 0x01, true}};
    for (const auto& c : cases) {
        CpuidValues v = full("AuthenticAMD");
        v.leaf1_eax = amd_signature(c.family, c.model);
        auto w = ia32cap_from_cpuid(v);
        EXPECT_EQ((w[1] >> 30) & 1, c.rdrand ? 1u : 0u) << std::hex << c.family << " " << c.model;
    }
}

TEST(Capabilities, NoLeafSevenMeansZeroWords) {
    CpuidValues v = full("GenuineIntel");
    // The leaf 7 registers still hold ones, so the zero words come from max_leaf alone.
    v.max_leaf = 6;
    auto w = ia32cap_from_cpuid(v);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 0u);
}

TEST(Capabilities, EnvironmentOverride) {
    CpuidValues with_aes = full("GenuineIntel");
    CpuidValues without_aes = with_aes;
    without_aes.leaf1_ecx &= ~bit(25);
    const auto detected = ia32cap_from_cpuid(with_aes);
    uint32_t w[4];

    // The number spans two words, low word first: bit 57 is bit 25 of word 1.
    ASSERT_TRUE(compute_ia32cap(with_aes, "~0x200000000000000", w));
    EXPECT_FALSE(w[1] & bit(25));
    EXPECT_EQ(w[2], detected[2]);  // no colon: words 2 and 3 as detected

    ASSERT_TRUE(compute_ia32cap(with_aes, "|0x200000000000000", w));
    EXPECT_TRUE(w[1] & bit(25));
    EXPECT_FALSE(compute_ia32cap(without_aes, "|0x200000000000000", w));

    // Bit 30 of word 0 marks the vendor, so requesting it on an AMD processor is not refused.
    ASSERT_TRUE(compute_ia32cap(full("AuthenticAMD"), "|0x40000000", w));
    EXPECT_TRUE(w[0] & bit(30));

    ASSERT_TRUE(compute_ia32cap(with_aes, ":~0x20", w));
    EXPECT_EQ(w[0], detected[0]);
    EXPECT_EQ(w[1], detected[1]);
    EXPECT_FALSE(w[2] & bit(5));

    ASSERT_TRUE(compute_ia32cap(with_aes, ":0", w));
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 0u);

    // Unreadable, empty and capital-X texts: nothing changes (0X reads as decimal 0 = replace).
    for (const char* text : {"", "junk", "~"}) {
        ASSERT_TRUE(compute_ia32cap(with_aes, text, w));
        EXPECT_EQ(w[1], detected[1]) << text;
    }
    ASSERT_TRUE(compute_ia32cap(with_aes, "0X10", w));
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0u);
}

TEST(Capabilities, SecondPairBit30IsAFeature) {
    // AVX512BW shares bit 30 with the first pair's Intel marker; it may only be requested on a
    // processor that has it.
    CpuidValues v = full("GenuineIntel");
    v.leaf7_ebx &= ~bit(30);
    uint32_t w[4];
    EXPECT_FALSE(compute_ia32cap(v, ":|0x40000000", w));
    v.leaf7_ebx |= bit(30);
    ASSERT_TRUE(compute_ia32cap(v, ":|0x40000000", w));
    EXPECT_TRUE(w[2] & bit(30));
}

TEST(Capabilities, NoCheckAgainstEmptyPair) {
    CpuidValues v = full("GenuineIntel");
    v.max_leaf = 1;
    uint32_t w[4];
    // Without leaf 7 the detected pair is zero, and the replacement is accepted although bit 5 was
    // not detected.
    ASSERT_TRUE(compute_ia32cap(v, ":0x20", w));
    EXPECT_EQ(w[2], 0x20u);
}

TEST(CapabilitiesDeathTest, AbsentCapabilityAborts) {
    uint32_t pair[2] = {0x1, 0x0};
    EXPECT_DEATH(handle_cpu_env(pair, "|0x200000000000000", true),
                 "Fatal Error: HW capability found: 0x01 0x00, but HW capability requested: "
                 "0x00 0x2000000\\.");
}

TEST(Capabilities, StartupMatchesThisProcessor) {
    uint32_t w[4];
    // Passing the same environment variable keeps the comparison valid when an override is set.
    ASSERT_TRUE(compute_ia32cap(read_cpuid(), std::getenv("OPENSSL_ia32cap"), w));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(OPENSSL_ia32cap_P[i], w[i]) << i;
    CRYPTO_library_init();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(OPENSSL_ia32cap_P[i], w[i]) << i;
    EXPECT_EQ(FIPS_mode(), 0);
    EXPECT_EQ(is_fips_build(), 0);
}

}  // namespace
}  // namespace qelvo_lc
