/*
 * Pins the byte layouts, limits and error values of the records, derive arguments and enum lookups
 * that the binding header provides. A test either builds a record through a factory that can fail
 * or reads one from a ReadCursor, then compares its fields, its serialized image or its error.
 * Expected images are literal hex or explicit offsets, so a change in field order, width or
 * padding fails here. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvo_api_sys/binding.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using kestrion_core::HashAlgorithm;
using kestrion_core::Role;
using testing::bytes;
using testing::hex;

TEST(UsernameRecord, TryFrom) {
    const auto lowered = Username::try_from("AdminUser");
    ASSERT_TRUE(lowered);
    EXPECT_EQ(lowered->view(), "adminuser");
    EXPECT_EQ(lowered->length(), 9u);
    // The name takes nine bytes, so index 9 must hold the terminating zero; the 31 character limit
    // keeps room for it in the 32-byte field.
    EXPECT_EQ(lowered->bytes()[9], 0);
    EXPECT_TRUE(Username::try_from(std::string(31, 'a')));
    const auto too_long = Username::try_from(std::string(32, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().debug(), "InvalidUsernameLength(32, 31)");
    EXPECT_EQ(too_long.error().message(),
              "Invalid username length: 32. Maximum allowed length is: 31.");
    // The explicit length of 5 matters: built from a plain C string, the argument would stop at
    // the embedded zero and become the valid name "ab".
    const auto with_nul = Username::try_from(std::string("ab\0cd", 5));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind(), UsernameError::Kind::NullInUsername);
    EXPECT_TRUE(Username::try_from(""));
}

// Unlike try_from, read keeps the case it finds, so "Bob" stays "Bob". The field is 32 bytes wide
// and the name ends at the first zero.
TEST(UsernameRecord, Read) {
    auto field = bytes("Bob");
    field.resize(32, 0);
    ReadCursor cursor(field);
    const auto name = Username::read(cursor);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->view(), "Bob");
    EXPECT_EQ(std::string(*name), "Bob");

    // Thirty-two non-zero bytes leave no terminator inside the field, which read refuses instead
    // of returning a 32 character name.
    const std::vector<u8> full(32, 'x');
    ReadCursor full_cursor(full);
    const auto refused = Username::read(full_cursor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ConversionError::Kind::UnexpectedValue);

    const std::vector<u8> short_field(10, 'x');
    ReadCursor short_cursor(short_field);
    const auto undersized = Username::read(short_cursor);
    ASSERT_FALSE(undersized);
    EXPECT_EQ(undersized.error().kind(), ConversionError::Kind::UndersizedSlice);
    // A read that fails for lack of bytes still uses up what was left, so the same cursor cannot
    // be retried.
    EXPECT_EQ(short_cursor.remaining(), 0u);
}

TEST(ServerInfoRecord, Read) {
    // The entry is 148 bytes: host name from 0, port at 128, zone at 132, node at 136, flag at 140
    // and the extra word at 144. The bytes after the port and after the flag are padding that
    // aligns the next word.
    std::vector<u8> entry(148, 0);
    const auto host = bytes("10.0.0.7");
    std::copy(host.begin(), host.end(), entry.begin());
    byte_order::put_le16(entry, 128, 2225);
    byte_order::put_le32(entry, 132, 4);
    byte_order::put_le32(entry, 136, 9);
    entry[140] = 1;
    byte_order::put_le32(entry, 144, 0xABCD);
    ReadCursor cursor(entry);
    const auto info = ServerInfo::read(cursor);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 2225);
    EXPECT_EQ(info->zone_id, 4u);
    EXPECT_EQ(info->node_id, 9u);
    EXPECT_TRUE(info->server_flag);
    EXPECT_EQ(info->extra_word, 0xABCDu);
    EXPECT_EQ(info->hostname[7], '7');

    // A flag byte of 2 is an error and is not taken as true.
    entry[140] = 2;
    ReadCursor bad_flag(entry);
    EXPECT_EQ(ServerInfo::read(bad_flag).error().kind(), ConversionError::Kind::InvalidBool);
    // One hundred bytes end before the port at offset 128, so the record cannot be completed.
    ReadCursor short_cursor(std::span<const u8>(entry).first(100));
    EXPECT_EQ(ServerInfo::read(short_cursor).error().kind(),
              ConversionError::Kind::UndersizedSlice);
}

TEST(WrapperRecords, Images) {
    // The 12-byte header holds big-endian words. The last one is the total size, header included:
    // 12 + 10 = 22 = 0x16.
    const auto object = Object::new_as_wrapper(3, std::vector<u8>(10, 0xEE));
    ASSERT_TRUE(object);
    EXPECT_EQ(std::vector<u8>(object->begin(), object->begin() + 12),
              hex("00000000 00000003 00000016"));
    EXPECT_EQ(object->size(), 22u);
    // The image is little-endian: a word of 1, then 8, which matches the byte size of the handle,
    // then the handle itself.
    EXPECT_EQ(extended_msg_s::from_key_handle(0x1122334455667788),
              hex("01 00 00 00 08 00 00 00 00 00 00 00 88 77 66 55 44 33 22 11"));
    // The word 02000000 is not passed in; it is the size of the two-byte payload AABB. The payload
    // follows the 28 header bytes directly.
    const auto record = e2e_enc_record::new_as_wrapper(0x0102, 0, 5, 0, hex("AABB"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, hex("0201000000000000 0000000000000000 02000000 05000000 00000000 AABB"));
}

// A node id doubles as its slot index. Id 40 lies beyond the 32 slots and is dropped without an
// error, and unused slots hold all ones because 0 is itself a valid id.
TEST(KeySyncRecord, NodeSlots) {
    const u32 nodes[] = {0, 5, 40};
    const auto info = zoz_d2s_key_info::new_key_info(2, 0x77, nodes);
    for (std::size_t i = 0; i < 32; ++i) {
        const u32 expected = (i == 0 || i == 5) ? static_cast<u32>(i) : 0xFFFFFFFF;
        EXPECT_EQ(info.slots[i], expected) << i;
    }
    const auto image = info.to_bytes();
    // 16 bytes of header, 32 slots of 4 bytes and 8 closing bytes make 152, which puts the first
    // constructor argument at 16 + 128 = 144.
    EXPECT_EQ(image.size(), 152u);
    EXPECT_EQ(image[0], 0x77);
    EXPECT_EQ(byte_order::get_le<u32>(image, 16 + 4 * 5), 5u);
    EXPECT_EQ(image[144], 2);
}

TEST(QuorumApprovalRecord, FromSignature) {
    const std::vector<u8> signature(256, 0x5B);
    const auto approval =
        mofn_approval::try_from_quorum_signature(Role::admin(), "Officer", signature);
    ASSERT_TRUE(approval);
    const auto image = approval->to_bytes();
    // One byte of user type, a 32-byte name field and a 256-byte signature make 289, so the
    // signature starts at 33. The name is lowered as in Username::try_from.
    EXPECT_EQ(image.size(), 289u);
    EXPECT_EQ(image[0], 2);
    EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 8), "officer");
    EXPECT_EQ(image[8], 0);
    EXPECT_EQ(image[33], 0x5B);
    EXPECT_EQ(mofn_approval::try_from_quorum_signature(Role::unactivated_admin(), "a", signature)
                  ->user_type,
              6);
    EXPECT_EQ(
        mofn_approval::try_from_quorum_signature(Role::crypto_user(), "a", signature)->user_type,
        1);
    // An internal role has no user type to map to and is refused, even though the name and the
    // signature are acceptable.
    EXPECT_EQ(
        mofn_approval::try_from_quorum_signature(Role::internal("APPLIANCE_USER"), "a", signature)
            .error()
            .kind(),
        MofnApprovalError::Kind::InvalidRole);
    EXPECT_EQ(
        mofn_approval::try_from_quorum_signature(Role::admin(), std::string(32, 'a'), signature)
            .error()
            .kind(),
        MofnApprovalError::Kind::InvalidUsernameLength);
    EXPECT_EQ(mofn_approval::try_from_quorum_signature(Role::admin(), "a", std::vector<u8>(255))
                  .error()
                  .kind(),
              MofnApprovalError::Kind::InvalidSignatureLength);
}

TEST(DeriveArguments, Constructors) {
    const std::vector<u8> point(65, 4);
    const auto ecdh = DeriveSymKeyArgsWithEcdhKdf::new_from_ecdh_with_kdf_derivation(
        0xC0000001, 9, HashAlgorithm::Sha384, point, std::nullopt);
    ASSERT_TRUE(ecdh);
    EXPECT_EQ(ecdh->mechanism, 0xE0000007u);
    EXPECT_EQ(ecdh->session, 0xC0000001u);
    EXPECT_EQ(ecdh->public_key_length, 65u);
    // With the optional argument absent, pointer_a stays null.
    EXPECT_EQ(ecdh->pointer_a, nullptr);
    EXPECT_EQ(DeriveSymKeyArgsWithEcdhKdf::new_from_ecdh_with_kdf_derivation(
                  1, 9, HashAlgorithm::Sha1, {}, std::nullopt)
                  .error()
                  .message(),
              "Public Key cannot be empty");

    const auto label = bytes("label"), context = bytes("ctx");
    const auto sp = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
        1, 9, KdfPrf::hmac(HashAlgorithm::Sha256), label, context, 24, 32, 0);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->mechanism, 0x251u);
    EXPECT_EQ(sp->counter_format, 1u);
    EXPECT_EQ(sp->length_a, 5u);
    EXPECT_EQ(sp->length_b, 3u);
    const auto width = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
        1, 9, KdfPrf::hmac(HashAlgorithm::Sha256), label, context, 12, 32, 0);
    EXPECT_EQ(width.error().message(),
              "Counter width provided was 12. The supported widths are: 16 and 32");
    const auto dkm = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
        1, 9, KdfPrf::hmac(HashAlgorithm::Sha256), label, context, 32, 8, 0);
    EXPECT_EQ(dkm.error().message(),
              "DKM width provided was 8. The supported widths are: 16, 32 and 64.");
    // AES-CMAC is refused by this constructor but accepted by the fixed input variant below.
    const auto cmac = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
        1, 9, KdfPrf::aes_cmac(), label, context, 32, 32, 0);
    EXPECT_EQ(cmac.error().message(), "KDF type AesCmac is not supported for this operation.");
    EXPECT_EQ(KdfPrf::hmac(HashAlgorithm::Sha512).debug(), "Hmac(DigestSha512)");

    const auto fixed =
        DeriveSymKeyArgsWithSp800_108FixedInputData::new_from_sp800_108_key_derivation(
            1, 9, KdfPrf::aes_cmac(), {}, 16, 7);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->mechanism, 0x90000000u);
    // Empty input still yields a non-null pointer, so only length_c tells that there is nothing to
    // read.
    EXPECT_NE(fixed->pointer_c, nullptr);
    EXPECT_EQ(fixed->length_c, 0u);
    EXPECT_EQ(fixed->extra_word, 7u);
}

TEST(BindingEnums, Conversions) {
    EXPECT_EQ(service_from(12), Service::SERVICE_PAYMENT_PART_ZEROIZE);
    EXPECT_FALSE(service_from(13));
    EXPECT_EQ(enum_name(service_rows(), 5), "SERVICE_USE_KEY");
    EXPECT_EQ(user_type_from(6), UserType::CN_CRYPTO_PRE_OFFICER);
    EXPECT_FALSE(user_type_from(0));
    // The accepted values are sparse and include -1, so the lookup takes a signed number and
    // cannot be reduced to a range check.
    for (i64 accepted : {-1, 0, 1, 3, 16, 18, 19, 21, 31, 48, 49, 50}) {
        EXPECT_TRUE(key_type_from(accepted)) << accepted;
    }
    for (i64 refused : {2, 4, 17, 32, 51}) {
        EXPECT_FALSE(key_type_from(refused)) << refused;
    }
    EXPECT_EQ(enum_name(hash_type_rows(), 13), "SHAKE_256_TYPE");
    EXPECT_EQ(component_type_from(10), qelvo_component_type::QELVO_RIRAZU_SDK_OPENSSL_PROVIDER);
    // The extra parentheses stop the preprocessor from splitting the macro arguments at the comma
    // inside the braces.
    EXPECT_EQ((ComponentVersion{2, 9}.debug()), "ComponentVersion { major: 2, minor: 9 }");
}

}  // namespace
}  // namespace orvo_api_sys
