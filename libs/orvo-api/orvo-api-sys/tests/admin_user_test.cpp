/*
 * Checks the requests that the admin and user builders produce, without sending them to a device.
 * Each test passes a CapturedRequest to a builder: build_ok yields the captured request, whose
 * header fields, input bytes and output lengths are compared with fixed values, while build_code
 * yields the return code of a refused call. Expected sizes and offsets are written out as
 * literals, so a change in a builder's layout shows up as a mismatch here. The tests share only
 * the device session constant and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvo_api_sys/builders.hpp"
#include "orvo_api_sys/return_codes.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using testing::build_code;
using testing::build_ok;
using testing::Built;
using testing::hex;
using Lens = std::vector<std::uint16_t>;

constexpr u32 kDeviceSession = 0xC0000005;  // device bits set; 5 once masked

TEST(AdminBuilders, ApplicationInitialiseCarriesTheNameOnly) {
    const Built b = build_ok([](CapturedRequest* c) {
        return Vdr2Initialize5(0, 0xFFFFFFFF, 0, "PARTITION_1_WITH_LONG", c);
    });
    EXPECT_EQ(b.opcode(), 0x92);
    EXPECT_EQ(b.session(), 0u);
    EXPECT_EQ(b.in_lens(), Lens{32});
    EXPECT_EQ(b.out_lens(), Lens{20});
    const auto block = b.input(0);
    // The name has 21 characters, but its field at bytes 16-31 keeps 15 and a final NUL, so it is
    // cut after "WIT".
    EXPECT_EQ(std::string(block.begin() + 16, block.begin() + 31), "PARTITION_1_WIT");
    EXPECT_EQ(block[31], 0);
    // For this command param1 is the input total and param2 the output total. Other commands use
    // these two differently, as the policy and certificate tests show.
    EXPECT_EQ(b.param1(), 32);
    EXPECT_EQ(b.param2(), 20);
    EXPECT_EQ(b.timeout(), 120u);
    EXPECT_EQ(b.msg_type(), 0x56);

    // The three refusals are a null name, a first argument of 4, which has its own code, and a
    // third argument of 2.
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2Initialize5(0, 0, 0, nullptr, c); }),
              0x4000021Cu);
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2Initialize5(4, 0, 0, "P", c); }),
              0x40000235u);
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2Initialize5(0, 0, 2, "P", c); }),
              0x4000021Cu);
}

TEST(AdminBuilders, AuthoriseSessionMasksTheHandleEverywhere) {
    const Built b = build_ok(
        [](CapturedRequest* c) { return Vdr2AuthorizeSessionCommon(kDeviceSession, 0xABCD, c); });
    EXPECT_EQ(b.opcode(), 0xDD);
    EXPECT_EQ(b.session(), 5u);
    // The masked session, 5, is at bytes 12-15 and must agree with the header's session; the
    // second argument fills the last word.
    EXPECT_EQ(b.input(0), hex("00000000 00000000 00000000 00000005 00000000 0000ABCD"));
    EXPECT_EQ(b.out_lens(), Lens{16});
}

TEST(AdminBuilders, LoginLayout) {
    const std::vector<u8> password(48, 0x77);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2LoginHSMCommon(kDeviceSession, 1, "alice", 5, password.data(), 48, nullptr, 0,
                                  nullptr, c);
    });
    EXPECT_EQ(b.opcode(), 0x0D);
    // Password and padding together take 484 bytes: 48 + 436. With the 64-byte block and the final
    // byte that gives 549, the dlen checked next.
    EXPECT_EQ(b.in_lens(), (Lens{64, 48, 436, 1}));
    EXPECT_EQ(b.dlen(), 549);
    EXPECT_EQ(b.rlen(), 16);
    EXPECT_EQ(b.param1(), 549);
    const auto block = b.input(0);
    EXPECT_EQ(block[8], 0x10);
    EXPECT_EQ(block[11], 0x10);
    // The block holds the masked session at 12, the user type at 20, the name length at 24, the
    // name from 28 and the password length at 60.
    EXPECT_EQ(b.in_be32(0, 12), 5u);
    EXPECT_EQ(b.in_be32(0, 20), 1u);
    EXPECT_EQ(b.in_be32(0, 24), 5u);
    EXPECT_EQ(std::string(block.begin() + 28, block.begin() + 33), "alice");
    EXPECT_EQ(b.in_be32(0, 60), 48u);
    EXPECT_EQ(b.input(1), password);

    // Type 4 is sent as type 1 with bit 0x40 added to byte 8, turning 0x10 into 0x50.
    const Built extended = build_ok([&](CapturedRequest* c) {
        return Vdr2LoginHSMCommon(1, 4, "alice", 5, password.data(), 48, nullptr, 0, nullptr, c);
    });
    EXPECT_EQ(extended.input(0)[8], 0x50);
    EXPECT_EQ(extended.in_be32(0, 20), 1u);

    // The extra 256-byte block sets the same 0x40 bit even for type 1. It takes its room from the
    // padding, 48 + 256 + 180 = 484, so the request keeps its total size.
    const std::vector<u8> extra(256, 1);
    const Built with_extra = build_ok([&](CapturedRequest* c) {
        return Vdr2LoginHSMCommon(1, 1, "alice", 5, password.data(), 48, extra.data(), 0, nullptr,
                                  c);
    });
    EXPECT_EQ(with_extra.in_lens(), (Lens{64, 48, 256, 180, 1}));
    EXPECT_EQ(with_extra.input(0)[8], 0x50);
}

TEST(AdminBuilders, LoginRefusals) {
    // One byte more than the 484 that password and padding share. The shorter cases reuse this
    // buffer with a smaller length.
    const std::vector<u8> big(485, 1);
    const std::vector<u8> extra(256, 1);
    const std::string name32(32, 'a');
    // One refused login per row. A limit of 0 means that no limit pointer is passed, so a limit of
    // zero itself cannot be tested through this table.
    struct Case {
        const char* what;
        const char* name;
        u32 name_length;
        const u8* password;
        u32 password_length;
        const u8* extra;
        u16 limit;
        u32 code;
    };
    // Each row breaks one rule and is otherwise acceptable, so the code can be tied to that rule.
    // The last two rows meet the same ceiling: 485 alone, and 229 + 256 = 485 with the extra
    // block.
    const Case cases[] = {
        {"no password", "bob", 3, nullptr, 0, nullptr, 0, 0x4000021C},
        {"no name", nullptr, 3, big.data(), 4, nullptr, 0, 0x4000021C},
        {"length disagrees with NUL", "bob", 4, big.data(), 4, nullptr, 0, 0x4000021C},
        {"limit above 128", "bob", 3, big.data(), 4, nullptr, 129, 0x4000021C},
        {"32-character name", name32.c_str(), 32, big.data(), 4, nullptr, 0, 0x44400084},
        {"password of 485", "bob", 3, big.data(), 485, nullptr, 0, 0x4000004B},
        {"password of 229 with block", "bob", 3, big.data(), 229, extra.data(), 0, 0x4000004B},
    };
    for (const auto& tc : cases) {
        // A local copy gives the builder an address to read during the call.
        const u16 limit = tc.limit;
        EXPECT_EQ(build_code([&](CapturedRequest* c) {
                      return Vdr2LoginHSMCommon(1, 1, tc.name, tc.name_length, tc.password,
                                                tc.password_length, tc.extra, 0,
                                                limit != 0 ? &limit : nullptr, c);
                  }),
                  tc.code)
            << tc.what;
    }
}

TEST(AdminBuilders, InformationRandomAndPolicy) {
    const Built info = build_ok(
        [](CapturedRequest* c) { return Vdr2GetHSMInfoCommon(kDeviceSession, c, 1, 0, 0x94); });
    EXPECT_EQ(info.opcode(), 0x94);
    EXPECT_EQ(info.n_in(), 0);
    EXPECT_EQ(info.out_lens(), Lens{748});
    // There are no inputs, yet param1 is 1, so it is not an input total for this command.
    EXPECT_EQ(info.param1(), 1);
    EXPECT_EQ(info.param2(), 748);
    EXPECT_EQ(Vdr2GetHSMInfoCommon(1, nullptr, 1, 0, 0x94), 0x4000021Cu);

    const Built part = build_ok([](CapturedRequest* c) {
        return Vdr2GetPartitionInfoCommon(kDeviceSession, "PARTITION_1", 11, c);
    });
    EXPECT_EQ(part.opcode(), 0xA2);
    // Eleven name bytes start at byte 20 and five zero bytes follow, making a 36-byte block.
    EXPECT_EQ(part.input(0), hex("00000000 00000000 00000000 00000005 00000000"
                                 "504152544954494F4E5F31 00 00000000"));
    EXPECT_EQ(part.out_lens(), Lens{264});
    EXPECT_EQ(build_code([](CapturedRequest* c) {
                  return Vdr2GetPartitionInfoCommon(1, "PARTITION_1234567", 16, c);
              }),
              0x4000021Cu);

    // The output length is the requested count. A null result pointer is accepted when the request
    // is only captured.
    const Built random =
        build_ok([](CapturedRequest* c) { return GenerateFipsRandom(1, nullptr, 100, c); });
    EXPECT_EQ(random.opcode(), 0x05);
    EXPECT_EQ(random.cls(), 2);
    EXPECT_EQ(random.msg_type(), 0x59);
    EXPECT_EQ(random.out_lens(), Lens{100});

    // The buffer pointer is filled in afterwards because the vector is declared later; its size
    // must match the 40 given here.
    PolicySetArgs get{kDeviceSession, 0, 40, nullptr};
    std::vector<u8> buffer(40);
    get.buffer = buffer.data();
    const Built policies = build_ok([&](CapturedRequest* c) { return Vdr2GetPolicySet(&get, c); });
    EXPECT_EQ(policies.opcode(), 0x72);
    EXPECT_EQ(policies.out_lens(), (Lens{8, 40}));
    // The sum of the outputs, 8 + 40.
    EXPECT_EQ(policies.param2(), 48);

    const std::vector<u8> policy_bytes = hex("0102");
    PolicyData data{0x10, 2, policy_bytes.data()};
    SetPolicyArgs set{1, &data};
    const Built set_policy = build_ok([&](CapturedRequest* c) { return Vdr2SetPolicy(&set, c); });
    EXPECT_EQ(set_policy.in_lens(), (Lens{72, 2}));
    // The policy number and its byte count are the last two words of the 72-byte block, and the
    // value follows as a separate input. That makes dlen 72 + 2 = 74, while param1 stays 0.
    EXPECT_EQ(set_policy.in_be32(0, 64), 0x10u);
    EXPECT_EQ(set_policy.in_be32(0, 68), 2u);
    EXPECT_EQ(set_policy.dlen(), 74);
    EXPECT_EQ(set_policy.param1(), 0);
    EXPECT_EQ(Vdr2SetPolicy(nullptr, nullptr), 0x4000021Cu);
}

TEST(AdminBuilders, TrustAnchorCertificates) {
    const std::vector<u8> cert(100, 0x30);
    const Built store = build_ok(
        [&](CapturedRequest* c) { return Vdr2StoreCert2(1, 128, cert.data(), 100, 2, 7, c); });
    EXPECT_EQ(store.cls(), 9);
    EXPECT_EQ(store.msg_type(), 0x58);
    EXPECT_EQ(store.opcode(), 0x02);
    EXPECT_EQ(store.in_lens(), (Lens{4, 8, 100}));
    // The first input gives the size of the second one, 8 bytes; the certificate's 100 bytes are
    // not counted in it.
    EXPECT_EQ(store.input(0), hex("00000008"));
    EXPECT_EQ(store.input(1), hex("00000002 00000007"));
    // Here param2 carries the call's second argument, 128, and not an output total.
    EXPECT_EQ(store.param2(), 128);
    EXPECT_EQ(store.param1(), 0);

    // Larger than one reply can carry: the request below asks for 6980 bytes, not 9000.
    u32 length = 9000;
    std::vector<u8> out(8);
    const Built get = build_ok(
        [&](CapturedRequest* c) { return Vdr2GetCert2(1, 128, out.data(), &length, 1, 1, c); });
    EXPECT_EQ(get.input(1), hex("00000001 00000000"));
    EXPECT_EQ(get.out_lens(), (Lens{4, 4, 6980}));

    // Argument values outside the accepted set give 129, whereas a null output buffer on get has a
    // code of its own.
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2RemoveCert(1, 128, 3, c); }), 129u);
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2StoreCert2(1, 128, cert.data(), 100, 1, 0, c);
              }),
              129u);
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2GetCert2(1, 128, nullptr, &length, 1, 1, c);
              }),
              0x40000206u);
    const Built removed = build_ok([](CapturedRequest* c) { return Vdr2RemoveCert(1, 128, 1, c); });
    EXPECT_EQ(removed.opcode(), 0x09);
    EXPECT_EQ(removed.n_out(), 0);
}

TEST(UserBuilders, CreateUser) {
    const std::vector<u8> password(48, 0x11);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2CreateUser2(kDeviceSession, 1, "carol", 5, password.data(), 48, nullptr, nullptr,
                               c);
    });
    EXPECT_EQ(b.opcode(), 0x03);
    EXPECT_EQ(b.in_lens(), (Lens{64, 48}));
    // Only the block and the password count, 64 + 48. Unlike login, no padding is added.
    EXPECT_EQ(b.dlen(), 112);
    EXPECT_EQ(b.in_be32(0, 8), 0u);
    EXPECT_EQ(b.in_be32(0, 12), 5u);
    EXPECT_EQ(b.in_be32(0, 60), 48u);

    // A zero-length password is accepted and adds nothing to the data length, even though the
    // pointer is not null.
    const Built empty = build_ok([&](CapturedRequest* c) {
        return Vdr2CreateUser2(1, 1, "carol", 5, password.data(), 0, nullptr, nullptr, c);
    });
    EXPECT_EQ(empty.dlen(), 64);

    // A hyphen in the name gives 129, while a 32-character name gives 0x4000021C, so the two name
    // rules can be told apart.
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2CreateUser2(1, 1, "car-l", 5, password.data(), 48, nullptr, nullptr,
                                         c);
              }),
              129u);
    const std::string name32(32, 'a');
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2CreateUser2(1, 1, name32.c_str(), 32, password.data(), 48, nullptr,
                                         nullptr, c);
              }),
              0x4000021Cu);
    const std::vector<u8> huge(8200);
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2CreateUser2(1, 1, "carol", 5, huge.data(), 8200, nullptr, nullptr, c);
              }),
              0x40000232u);
}

TEST(UserBuilders, ChangePasswordRegisterAndDelete) {
    const std::vector<u8> password(48, 0x11);
    const std::vector<u8> block512(512, 0x22);
    const Built change = build_ok([&](CapturedRequest* c) {
        return Vdr2ChangeUserPswd2(1, 1, "carol", 5, password.data(), 48, block512.data(), nullptr,
                                   c, 0);
    });
    EXPECT_EQ(change.opcode(), 0x09);
    // The 512-byte block sets bit 0x40 in byte 8, the same position that login uses for its extra
    // block.
    EXPECT_EQ(change.in_be32(0, 8), 0x40000000u);
    EXPECT_EQ(change.in_lens(), (Lens{64, 48, 512}));

    const std::vector<u8> key(300, 0x33);
    const Built reg = build_ok([&](CapturedRequest* c) {
        return Vdr2RegisterMofNKey2(1, 2, "carol", 5, key.data(), 300, nullptr, nullptr, c);
    });
    EXPECT_EQ(reg.in_be32(0, 8), 0x10u);
    // The key length takes the slot at byte 60 where the other user requests put the password
    // length.
    EXPECT_EQ(reg.in_be32(0, 60), 300u);

    const std::string name32(32, 'a');
    // Delete reports an overlong name with login's code, 0x44400084, and not with the one create
    // uses.
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2DeleteUserCommon(1, 1, name32.c_str(), 32, nullptr, 0, c);
              }),
              0x44400084u);
    // Passing a second name sets 0x40 in the word at byte 8. The name's length is in the low byte
    // of the second input's first word, hence index 3.
    const Built del = build_ok(
        [](CapturedRequest* c) { return Vdr2DeleteUserCommon(1, 1, "carol", 5, "Carol", 5, c); });
    EXPECT_EQ(del.opcode(), 0xA1);
    EXPECT_EQ(del.in_be32(0, 8), 0x40u);
    EXPECT_EQ(del.dlen(), 148);
    EXPECT_EQ(del.input(1)[3], 5);
}

TEST(UserBuilders, ListUsersAndTokens) {
    // A count of 201 is refused, so the variable is lowered to 10 before the accepted call.
    u32 count = 201;
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2ListUsersCommon(1, 0, nullptr, &count, c);
              }),
              0x4000021Cu);
    count = 10;
    // Room for ten entries of 44 bytes. The builder gets only the count, so the 440 expected below
    // is its own calculation.
    std::vector<u8> buffer(440);
    const Built users = build_ok([&](CapturedRequest* c) {
        return Vdr2ListUsersCommon(kDeviceSession, 3, buffer.data(), &count, c);
    });
    EXPECT_EQ(users.out_lens(), (Lens{24, 440}));
    EXPECT_EQ(users.input(0),
              hex("00000000 00000000 00000000 00000005 00000000 00000003 0000000A"));

    u32 token_length = 64;
    std::vector<u8> token(64);
    const Built get = build_ok([&](CapturedRequest* c) {
        return Vdr2GetToken2(1, 2, 0x1122334455667788, "svc", token.data(), &token_length, 0, c);
    });
    EXPECT_EQ(get.opcode(), 0xDA);
    EXPECT_EQ(get.in_lens(), Lens{104});
    EXPECT_EQ(get.out_lens(), (Lens{16, 64}));
    EXPECT_EQ(get.input(0)[27], 2);
    // The same 64-bit value must appear in the block at byte 32 and in the request's handle2.
    EXPECT_EQ(get.in_be64(0, 32), 0x1122334455667788u);
    EXPECT_EQ(get.input(0)[56], 's');
    EXPECT_EQ(get.handle2(), 0x1122334455667788u);

    // Sizes that fit one token of 80 bytes and two approvals of 289. Only the counts are passed,
    // so the input lengths below come from multiplying them.
    const std::vector<u8> tokens(80, 1), approvals(578, 2);
    std::vector<u8> results(8);
    const Built approve = build_ok([&](CapturedRequest* c) {
        return Vdr2ApproveToken3(kDeviceSession, nullptr, 1, tokens.data(), 2, approvals.data(),
                                 results.data(), c);
    });
    EXPECT_EQ(approve.in_lens(), (Lens{112, 80, 578}));
    EXPECT_EQ(approve.out_lens(), (Lens{24, 8}));
    EXPECT_EQ(approve.in_be32(0, 8), 3u);
    EXPECT_EQ(approve.in_be32(0, 12), 5u);
    // The low bytes of the token count and the approval count.
    EXPECT_EQ(approve.input(0)[105], 1);
    EXPECT_EQ(approve.input(0)[107], 2);
    // A count of 1 with a null token pointer is refused before any request is built, so no capture
    // object is needed.
    EXPECT_EQ(
        Vdr2ApproveToken3(1, nullptr, 1, nullptr, 2, approvals.data(), results.data(), nullptr),
        129u);

    // With a null first pointer the capacity alone still sizes the second output, 500 bytes.
    u32 list_length = 500;
    u8 out = 0;
    const Built list = build_ok(
        [&](CapturedRequest* c) { return Vdr2ListTokens4(1, 4, nullptr, &list_length, &out, c); });
    EXPECT_EQ(list.out_lens(), (Lens{20, 500}));
    EXPECT_EQ(list.in_be32(0, 20), 4u);
}

TEST(UserBuilders, DeleteTokensTimeoutsAndMValues) {
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2DeleteToken2(1, nullptr, 0, 1, c); }),
              129u);
    // Everything is zero except byte 15, so handle2 can only be 0x42 if it is read from the token
    // itself, with that byte as its lowest.
    std::vector<u8> token(100, 0);
    token[15] = 0x42;
    const Built del =
        build_ok([&](CapturedRequest* c) { return Vdr2DeleteToken2(1, token.data(), 100, 8, c); });
    EXPECT_EQ(del.dlen(), 124);
    EXPECT_EQ(del.in_lens(), (Lens{20, 4, 100}));
    // The length 100 (0x64) ends this block in little-endian order, while the selector 8 before it
    // is big-endian.
    EXPECT_EQ(del.input(0), hex("00000000 00000000 00000008 00000000 64000000"));
    EXPECT_EQ(del.handle2(), 0x42u);

    // A negative timeout is refused; the accepted call below uses 60 and 30.
    EXPECT_EQ(build_code([](CapturedRequest* c) { return Vdr2SetTokenTimeout2(1, -1, 0, 4, c); }),
              129u);
    const Built set =
        build_ok([](CapturedRequest* c) { return Vdr2SetTokenTimeout2(1, 60, 30, 12, c); });
    EXPECT_EQ(set.opcode(), 0xE0);
    // The last three words are 12, 60 and 30 in hexadecimal. The word at byte 8 is 3 for a set and
    // 1 for the get below, which separates the two requests.
    EXPECT_EQ(set.input(0), hex("00000000 00000000 00000003 00000000 0000000C 0000003C 0000001E"));
    u32 a = 0, b2 = 0;
    const Built get =
        build_ok([&](CapturedRequest* c) { return Vdr2GetTokenTimeout2(1, &a, &b2, c); });
    EXPECT_EQ(get.in_be32(0, 8), 1u);
    EXPECT_EQ(Vdr2GetTokenTimeout2(1, nullptr, &b2, nullptr), 129u);

    const Built m =
        build_ok([](CapturedRequest* c) { return Vdr2SetMValue(kDeviceSession, 2, 3, c); });
    EXPECT_EQ(m.opcode(), 0xA4);
    // The arguments land in reverse order: the third one, 3, opens the block and the second one,
    // 2, closes it at byte 16. The session does not appear in this block.
    EXPECT_EQ(m.input(0), hex("00000003 000000000000000000000000 00000002"));
    const Built gm = build_ok([](CapturedRequest* c) { return Vdr2GetMValue(1, 6, nullptr, c); });
    EXPECT_EQ(gm.opcode(), 0xA3);
    // Get places its selector at byte 16, the same slot that the set request uses.
    EXPECT_EQ(gm.in_be32(0, 16), 6u);
}

}  // namespace
}  // namespace orvo_api_sys
