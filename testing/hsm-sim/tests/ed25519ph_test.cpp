// Ed25519ph over a given digest, against RFC 8032 section 7.3 (message "abc").
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ed25519ph.hpp"

namespace {

using namespace kestrion_hsm_sim;

// Takes two digits at a time. The test i + 1 < h.size() drops a lone last digit, so "ab1" gives
// the single byte 0xab, and an empty string gives an empty vector.
std::vector<std::uint8_t> hex(const std::string& h) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(Ed25519ph, MatchesTheRfc8032TestVector) {
    auto seed = hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    auto pk = hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    auto expected =
        hex("98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
            "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
    std::vector<std::uint8_t> ph(64);
    unsigned n = 0;
    const std::uint8_t msg[] = {'a', 'b', 'c'};
    ASSERT_EQ(EVP_Digest(msg, 3, ph.data(), &n, EVP_sha512(), nullptr), 1);

    // The fixed-size spans take their length from the type, not the vector, so the seed literal
    // must decode to at least 32 bytes.
    auto sig = ed25519ph::sign(std::span<const std::uint8_t, 32>(seed.data(), 32), ph);
    ASSERT_TRUE(sig);
    EXPECT_EQ(std::vector<std::uint8_t>(sig->begin(), sig->end()), expected);
    EXPECT_TRUE(ed25519ph::verify(std::span<const std::uint8_t, 32>(pk.data(), 32), ph,
                                  std::span<const std::uint8_t, 64>(expected.data(), 64)));
    // Damages one bit of the last signature byte in expected. The copy in sig stays intact for the
    // digest check further down.
    expected[63] ^= 1;
    EXPECT_FALSE(ed25519ph::verify(std::span<const std::uint8_t, 32>(pk.data(), 32), ph,
                                   std::span<const std::uint8_t, 64>(expected.data(), 64)));
    // From here ph no longer matches the signature. Verifying with the good bytes in sig leaves
    // the digest as the one thing that is wrong.
    ph[0] ^= 1;
    EXPECT_FALSE(ed25519ph::verify(std::span<const std::uint8_t, 32>(pk.data(), 32), ph,
                                   std::span<const std::uint8_t, 64>(sig->data(), 64)));
    // A digest one byte short of SHA-512's 64 must give an empty result instead of a signature.
    EXPECT_FALSE(ed25519ph::sign(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                 std::span<const std::uint8_t>(ph.data(), 63)));
}

}  // namespace
