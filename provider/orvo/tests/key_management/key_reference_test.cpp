/*
 * Checks that a key handle can be packed into a byte string and read back, and that other byte
 * strings are refused. The layout pinned here is a head of pattern bytes, the eight-byte handle,
 * then a tail of whole patterns; the head is one pattern for EC and two for RSA. Where a test
 * needs bytes the builder does not produce, it assembles them from kPattern, patterns and cat.
 * Refusals are told apart by the error's variant, and in several tests by its exact message too.
 */
#include <provider_orvo/session/key_management/key_reference.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using namespace provider_orvo::session::key_management::key_reference;
using V = KeyReferenceError::Variant;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPattern = {0xEA, 0xFC, 0xFC, 0xEE};

Bytes patterns(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), kPattern.begin(), kPattern.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(KeyReference, EcReferenceOf32BytesHasThePatternTheLittleEndianHandleAndFiveTailPatterns) {
    auto built = construct_key_reference(32, 0x12345, KeyType::Ec);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, cat({kPattern, {0x45, 0x23, 0x01, 0, 0, 0, 0, 0}, patterns(5)}));
    EXPECT_EQ(extract_key_handle_from_key_reference(*built, KeyType::Ec), 0x12345u);
}

TEST(KeyReference, RsaReferenceRoundTripsAndIsNotAnEcReference) {
    auto built = construct_key_reference(256, 0x0102030405060708, KeyType::Rsa);
    ASSERT_TRUE(built);
    // The 256 bytes divide into 8 of head, 8 of handle and 240 of tail, and 240 / 4 gives the 60
    // patterns expected below.
    ASSERT_EQ(built->size(), 256u);
    EXPECT_EQ(Bytes(built->begin(), built->begin() + 8), patterns(2));
    EXPECT_EQ(Bytes(built->end() - 240, built->end()), patterns(60));
    EXPECT_EQ(extract_key_handle_from_key_reference(*built, KeyType::Rsa), 0x0102030405060708u);
    // An RSA reference starts with the pattern too, so it passes the EC head check. EC expects the
    // tail to start at byte 12, where the second half of the RSA handle still stands, so the
    // suffix is what fails.
    auto as_ec = extract_key_handle_from_key_reference(*built, KeyType::Ec);
    ASSERT_FALSE(as_ec);
    EXPECT_EQ(as_ec.error().variant(), V::InvalidKeyReferenceSuffix);
}

TEST(KeyReference, LengthsAroundTheMinimum) {
    struct Case {
        KeyType type;
        std::size_t length;
        std::optional<std::size_t> built_length;  // nothing: BufferTooSmall
    };
    // The minimum is head plus handle with no tail: 4 + 8 = 12 for EC, 8 + 8 = 16 for RSA. Longer
    // requests are cut to whole patterns: for EC, 66 - 12 = 54 leaves room for 13 patterns, so 12
    // + 52 = 64 bytes are built.
    const std::array cases = {
        Case{KeyType::Ec, 12, 12},  Case{KeyType::Rsa, 16, 16}, Case{KeyType::Ec, 11, {}},
        Case{KeyType::Rsa, 15, {}}, Case{KeyType::Ec, 66, 64},  Case{KeyType::Ec, 34, 32},
    };
    for (const auto& c : cases) {
        auto built = construct_key_reference(c.length, 7, c.type);
        if (!c.built_length) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().variant(), V::BufferTooSmall);
            const std::string minimum = c.type == KeyType::Ec ? "12" : "16";
            EXPECT_EQ(built.error().message(),
                      "Input buffer length " + std::to_string(c.length) +
                          " is too small for the KeyReference. Must be at least " + minimum);
            // A run of 0xEA is not a valid head either, so BufferTooSmall here also shows that the
            // length is checked before the prefix.
            auto read = extract_key_handle_from_key_reference(Bytes(c.length, 0xEA), c.type);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().variant(), V::BufferTooSmall);
            continue;
        }
        ASSERT_TRUE(built) << c.length;
        EXPECT_EQ(built->size(), *c.built_length) << c.length;
        EXPECT_EQ(extract_key_handle_from_key_reference(*built, c.type), 7u);
    }
}

TEST(KeyReference, BytesBetweenHandleAndTailAreNotExamined) {
    // 34 bytes for EC: the tail check covers the last 20; the two after the handle are free.
    Bytes reference = cat({kPattern, {1, 0, 0, 0, 0, 0, 0, 0}, {0x55, 0x66}, patterns(5)});
    ASSERT_EQ(reference.size(), 34u);
    EXPECT_EQ(extract_key_handle_from_key_reference(reference, KeyType::Ec), 1u);
}

TEST(KeyReference, RealNumbersAndDamagedReferencesAreRefused) {
    auto real = extract_key_handle_from_key_reference(Bytes(32, 0x42), KeyType::Ec);
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().variant(), V::InvalidKeyReferencePrefix);
    EXPECT_EQ(real.error().message(),
              "Key reference does not begin with expected pattern. This key is not created in HSM");

    // Head and handle are valid, which leaves the zeroed tail as the sole reason to refuse.
    auto no_tail = cat({kPattern, {1, 0, 0, 0, 0, 0, 0, 0}, Bytes(20, 0)});
    auto read = extract_key_handle_from_key_reference(no_tail, KeyType::Ec);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().variant(), V::InvalidKeyReferenceSuffix);
}

TEST(KeyReference, OnlyEcAndRsaCarryReferences) {
    for (auto type : {KeyType::Aes, KeyType::Des3, KeyType::GenericSecret, KeyType::MlDsa}) {
        auto built = construct_key_reference(32, 1, type);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().variant(), V::UnsupportedKeyType);
        // Eight patterns make 32 bytes with a valid head, so the refusal comes from the key type
        // and not from the content or length.
        auto read = extract_key_handle_from_key_reference(patterns(8), type);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().variant(), V::UnsupportedKeyType);
    }
    EXPECT_EQ(construct_key_reference(32, 1, KeyType::Aes).error().message(),
              "KeyType Aes is not supported for KeyReference");
    EXPECT_FALSE(construct_key_reference(32, 1, KeyType::Aes).error().error_cause());
}

TEST(KeyReference, ExtremeHandlesReadBackUnchanged) {
    // Neither zero nor all ones may be treated as a marker for "no handle".
    for (std::uint64_t handle : {std::uint64_t{0}, ~std::uint64_t{0}}) {
        auto built = construct_key_reference(48, handle, KeyType::Rsa);
        ASSERT_TRUE(built);
        EXPECT_EQ(extract_key_handle_from_key_reference(*built, KeyType::Rsa), handle);
    }
}

TEST(KeyReference, FindErrorCarriesTheReason) {
    auto read = extract_key_handle_from_key_reference(Bytes(32, 0x42), KeyType::Ec);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_find_keys_error(read.error()).message(),
              "Unable to parse key reference Attribute. Reason: Key reference does not begin with "
              "expected pattern. This key is not created in HSM");
}

}  // namespace
