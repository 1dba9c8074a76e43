// Login, user, policy, trust-anchor and quorum requests: golden bytes, argument checks and a
// table of error replies.
#include <gtest/gtest.h>
#include <orvo_marshaling/admin/authentication.hpp>
#include <orvo_marshaling/admin/mtls.hpp>
#include <orvo_marshaling/admin/policy.hpp>
#include <orvo_marshaling/admin/quorum.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <functional>
#include <string>

#include "admin_test_util.hpp"

namespace orvo_marshaling {
namespace {

using namespace admin_test;
using FV = admin::FirmwareError::Variant;
using orvo_api_sys::Service;
using orvo_api_sys::Username;
using orvo_api_sys::UserType;

// value() throws on text that Username refuses, which fails the calling test. Username accepts
// more than the create-user check does: "a-b" gets through here and is refused there.
Username name(std::string_view text) {
    return Username::try_from(text).value();
}

// The body's tail holding the request block the builder laid out (after its descriptors).
Bytes tail(const common::HsmRequest& request, std::size_t size) {
    // The size must not exceed the length of the body, because the iterator would otherwise move
    // before its beginning.
    const Bytes& body = request.payload();
    return Bytes(body.end() - static_cast<std::ptrdiff_t>(size), body.end());
}

// Looks for the bytes at any offset, for fields whose position is left to the builder. It proves
// presence, not placement.
bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// ---- one table of the reply checks every "header only" reply shares -------------------------

struct HeaderOnlyReply {
    const char* name;
    // The function wrapper gives the parsers of different commands one type, so a single loop can
    // run the same checks on all of them.
    std::function<std::expected<void, admin::FirmwareError>(common::HsmResponse)> process;
};

TEST(AdminReplies, HeaderOnlyRepliesMapStatusThenResponseCode) {
    const HeaderOnlyReply replies[] = {
        {"login", authentication::login::process_response},
        {"logout", authentication::logout::process_response},
        {"create user", user::create::process_response},
        {"delete user", user::delete_::process_response},
        {"change password", user::change_password::process_response},
        {"register m of n key", user::register_m_of_n_key::process_response},
        {"delete tokens", quorum::delete_tokens::process_response},
        {"set token timeout", quorum::set_token_timeout::process_response},
        {"set m value", quorum::set_m_value::process_response},
    };
    for (const auto& r : replies) {
        // Adds the command's name to a failure message, since the assertions in the loop are
        // shared by all table entries.
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.process(reply(0, response_header(0))));
        // A failing status wins before the body is read.
        EXPECT_EQ(r.process(reply(187, {})).error().variant(), FV::Throttled);
        // The status is good here, so the error can come only from the big-endian code in the
        // body's header.
        EXPECT_EQ(r.process(reply(0, response_header(187))).error().variant(), FV::Throttled);
        // 15 bytes is one short of the header, so no code can be read and the reply counts as
        // malformed.
        EXPECT_EQ(r.process(reply(0, Bytes(15))).error().variant(), FV::HsmResponseProcessing);
    }
    // Status only: the body is never read.
    const HeaderOnlyReply status_only[] = {
        {"set policy", policy::set_policy::process_response},
        {"register trust anchor", mtls::register_trust_anchor_certificate::process_response},
        {"deregister trust anchor", mtls::deregister_trust_anchor_certificate::process_response},
    };
    for (const auto& r : status_only) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.process(reply(0, {})));
        // The body carries a failing code and the call still succeeds. These parsers must not be
        // moved to the table above, where the same body is an error.
        EXPECT_TRUE(r.process(reply(0, response_header(187))));
        EXPECT_EQ(r.process(reply(187, {})).error().variant(), FV::Throttled);
    }
}

// ---- login and logout ------------------------------------------------------------------------

TEST(Login, PasswordLengthAndToken) {
    using authentication::login::create_request;
    // An empty password is refused with its length in the message and without a cause.
    auto empty = create_request(5, 1, name("alice"), {}, std::nullopt);
    EXPECT_EQ(empty.error().message(), "Invalid password length: 0");
    EXPECT_FALSE(empty.error().error_cause());

    auto plain = create_request(5, 1, name("alice"), Bytes{0xAB}, std::nullopt).value();
    EXPECT_EQ(plain.header().opcode, 0x0D);
    // The token is filled with one repeated value, so 256 such bytes in a row identify it in the
    // body. The request without a token must not contain that run.
    authentication::login::SignedToken token;
    token.fill(0x5A);
    auto with_token = create_request(5, 4, name("alice"), Bytes(16, 0xAB), token).value();
    EXPECT_TRUE(contains(with_token.payload(), Bytes(256, 0x5A)));
    EXPECT_FALSE(contains(plain.payload(), Bytes(256, 0x5A)));

    // The builder refuses a password that does not fit its area: InternalError.
    auto oversized = create_request(5, 1, name("alice"), Bytes(485, 1), std::nullopt);
    ASSERT_FALSE(oversized);
    // Only the start of the message is compared, because the rest comes from the error that is
    // wrapped in it.
    EXPECT_TRUE(oversized.error().message().starts_with("Failed to create Login request. Error: "));
    EXPECT_FALSE(oversized.error().error_cause());
}

TEST(Logout, RequestOpcode) {
    EXPECT_EQ(authentication::logout::create_request(7).value().header().opcode, 0x0E);
}

// ---- users ---------------------------------------------------------------------------------

TEST(User, ValidateUsername) {
    for (std::string_view good : {"a", "Crypto_User_01", "_"}) {
        EXPECT_TRUE(user::create::validate_username(good)) << good;
    }
    // The check covers the whole string: a trailing newline is refused although the letters before
    // it are fine. The accented letter fails because non-ASCII bytes are outside the allowed set.
    for (std::string_view bad : {"", "a-b", "a b", "abc\n", "caf\xC3\xA9"}) {
        auto result = user::create::validate_username(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().message(),
                  "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _");
    }
}

TEST(User, CreateChecksNameBeforePassword) {
    // Both arguments are wrong here and the name is the one reported. With a good name, the next
    // call gets as far as the empty password.
    EXPECT_EQ(user::create::create_request(1, UserType::CN_CRYPTO_USER, name("a-b"), {})
                  .error()
                  .variant(),
              user::create::RequestError::Variant::InvalidUsername);
    EXPECT_EQ(user::create::create_request(1, UserType::CN_CRYPTO_USER, name("bob"), {})
                  .error()
                  .message(),
              "Invalid password length: 0");
    auto request =
        user::create::create_request(1, UserType::CN_CRYPTO_USER, name("bob"), Bytes{1}).value();
    EXPECT_EQ(request.header().opcode, 0x03);
}

TEST(User, KeyBlockRightAlignsTheExponent) {
    const Bytes modulus(256, 0xEE);
    struct Case {
        std::size_t exponent;
        std::size_t zeros;
    };
    // The block is 512 bytes, a 256-byte modulus followed by a 256-byte exponent area. The
    // exponent is put at the end with zeros in front, so 3 bytes leave 253 zeros. The limits are
    // included: 256 bytes leave none, and an empty exponent leaves the whole area zero.
    for (const Case& c : {Case{3, 253}, Case{255, 1}, Case{256, 0}, Case{0, 256}}) {
        Bytes exponent(c.exponent, 0x01);
        const auto block = user::key_block({modulus, exponent});
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 256), modulus);
        EXPECT_EQ(Bytes(block.begin() + 256, block.begin() + 256 + c.zeros), Bytes(c.zeros, 0));
        EXPECT_EQ(Bytes(block.begin() + 256 + c.zeros, block.end()), exponent);
    }
    // A realistic three-byte exponent must end on the last byte of the block, so its value as a
    // big-endian number is unchanged by the padding.
    const auto rsa = user::key_block({modulus, {0x01, 0x00, 0x01}});
    EXPECT_EQ(Bytes(rsa.end() - 3, rsa.end()), (Bytes{0x01, 0x00, 0x01}));
}

TEST(User, ChangePasswordAndRegisterKeyChecks) {
    using user::PublicKey;
    // The modulus and the signature use different fill bytes, so a search for one cannot match the
    // other.
    const PublicKey good{Bytes(256, 0xEE), {1, 0, 1}};
    user::SignatureBlock signature;
    signature.fill(0x77);

    using CP = user::change_password::RequestError::Variant;
    // The key is optional when a password is changed. Without it the request is still built, and
    // no modulus bytes appear in the body.
    auto no_key = user::change_password::create_request(1, UserType::CN_CRYPTO_USER, name("bob"),
                                                        Bytes{9}, std::nullopt)
                      .value();
    EXPECT_FALSE(contains(no_key.payload(), Bytes(256, 0xEE)));
    auto with_key = user::change_password::create_request(
                        1, UserType::CN_CRYPTO_USER, name("bob"), Bytes{9},
                        user::change_password::KeyWithSignature{good, signature})
                        .value();
    EXPECT_TRUE(contains(with_key.payload(), Bytes(256, 0xEE)));
    EXPECT_TRUE(contains(with_key.payload(), Bytes(256, 0x77)));
    // The modulus must be exactly 256 bytes, so the sizes on both sides of it are refused.
    for (std::size_t size : {255u, 257u}) {
        auto error = user::change_password::create_request(
                         1, UserType::CN_CRYPTO_USER, name("bob"), Bytes{9},
                         user::change_password::KeyWithSignature{{Bytes(size), {1}}, signature})
                         .error();
        EXPECT_EQ(error.variant(), CP::InvalidModulusLength);
        EXPECT_EQ(error.message(), "Invalid public key modulus length: " + std::to_string(size) +
                                       ". Required length: 256.");
    }
    // The exponent has an upper limit instead of a fixed size: three bytes passed above and 257 is
    // one too many. The modulus has the right length here, so that its check does not answer
    // first.
    EXPECT_EQ(user::change_password::create_request(
                  1, UserType::CN_CRYPTO_USER, name("bob"), Bytes{9},
                  user::change_password::KeyWithSignature{{Bytes(256), Bytes(257)}, signature})
                  .error()
                  .message(),
              "Invalid public key exponent length: 257. Maximum allowed length is: 256.");

    using user::register_m_of_n_key::create_request;
    // 245 bytes is the largest token accepted. The next call adds one byte and is refused, and an
    // empty token gets the same kind of message.
    EXPECT_TRUE(
        create_request(1, UserType::CN_CRYPTO_USER, name("bob"), Bytes(245, 1), good, signature));
    EXPECT_EQ(
        create_request(1, UserType::CN_CRYPTO_USER, name("bob"), Bytes(246, 1), good, signature)
            .error()
            .message(),
        "Invalid token length: 246. Maximum allowed length is: 245.");
    EXPECT_EQ(create_request(1, UserType::CN_CRYPTO_USER, name("bob"), {}, good, signature)
                  .error()
                  .message(),
              "Invalid token length: 0. Maximum allowed length is: 245.");
    // This command words the modulus error with "bytes", unlike the password change above, so the
    // two texts have to be checked separately.
    EXPECT_EQ(create_request(1, UserType::CN_CRYPTO_USER, name("bob"), Bytes(1, 1),
                             {Bytes(255), {1}}, signature)
                  .error()
                  .message(),
              "Invalid public key modulus length: 255 bytes. Required length: 256 bytes.");
}

TEST(User, ListUsersPositions) {
    auto first = user::list_users::create_request(1, 0).value();
    EXPECT_EQ(first.header().opcode, 0xFD);
    // The last 28 bytes are the request block. Its final two big-endian words are the last user id
    // already seen, 0 for the first page, and the page size of 200.
    const Bytes block = tail(first, 28);
    EXPECT_EQ(Bytes(block.begin() + 20, block.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 200}));
    // 1024 is the highest position allowed. As a big-endian word it is 0x00000400, which gives the
    // bytes 0, 0, 4, 0.
    auto limit = user::list_users::create_request(1, 1024).value();
    const Bytes limit_block = tail(limit, 8);
    EXPECT_EQ(Bytes(limit_block.begin(), limit_block.begin() + 4), (Bytes{0, 0, 4, 0}));
    // A user id past the paging limit is refused.
    auto beyond = user::list_users::create_request(1, 1025);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(),
              "Invalid last user id for paginated request: 1025. Maximum user id for paginated "
              "request is: 1024.");
}

Bytes user_record(std::uint32_t id, std::uint32_t type, std::string_view user,
                  std::uint32_t status) {
    // A record takes 44 bytes: the id, the type, a 32-byte name and the status word. The
    // short-page test relies on this size.
    Bytes r;
    append_be32(r, id);
    append_be32(r, type);
    append_text(r, user, 32);
    append_be32(r, status);
    return r;
}

Bytes list_page(std::uint32_t count, const std::vector<Bytes>& records,
                std::optional<std::uint32_t> n = std::nullopt) {
    // The header is followed by the total count and the number of records on this page. The last
    // argument can claim a number that differs from the records actually appended, which is how a
    // truncated page is made.
    Bytes p = response_header(0);
    append_be32(p, count);
    append_be32(p, n.value_or(static_cast<std::uint32_t>(records.size())));
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
}

TEST(User, ListUsersReplies) {
    using user::list_users::process_response;
    auto page = process_response(reply(0,
                                       list_page(7, {user_record(3, 1, "Alice", 0x00000005),
                                                     user_record(9, 2, "bob", 0x40000005),
                                                     user_record(12, 6, "carol", 0x80000005)}),
                                       0xFD))
                    .value();
    // The count of 7 comes from the reply and exceeds the three records present, so the parser
    // must not require the two to agree.
    EXPECT_EQ(page.user_count, 7u);
    ASSERT_EQ(page.users.size(), 3u);
    EXPECT_EQ(page.users[0].username.view(), "Alice");
    EXPECT_EQ(page.users[1].user_type, UserType::CN_CRYPTO_OFFICER);
    // The two top bits of the status word are split off, which leaves 5 in all three records.
    // 0x40000005 sets both flags, whereas 0x80000005 sets status_high and leaves status_bit30
    // clear.
    const std::tuple<std::uint32_t, bool, bool> expected[] = {
        {5, false, false}, {5, true, true}, {5, false, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& u = page.users[i];
        EXPECT_EQ(std::tuple(u.status_value, u.status_bit30, u.status_high), expected[i]);
    }
    // A page without records is a valid empty result even when the count is not zero.
    EXPECT_TRUE(process_response(reply(0, list_page(4, {}), 0xFD))->users.empty());

    Bytes short_page = list_page(2, {user_record(1, 1, "a", 0)}, 2);
    short_page.resize(short_page.size() + 43);  // 87 bytes of records for n = 2
    EXPECT_EQ(process_response(reply(0, short_page, 0xFD)).error().variant(),
              FV::HsmResponseProcessing);
    // The types 0 and 7 have no matching user type. An unknown type fails the reply instead of
    // being skipped.
    for (std::uint32_t type : {0u, 7u}) {
        EXPECT_EQ(process_response(reply(0, list_page(1, {user_record(1, type, "a", 0)}), 0xFD))
                      .error()
                      .variant(),
                  FV::HsmResponseProcessing);
    }
    // The page itself is valid, but the reply must echo the list opcode 0xFD.
    EXPECT_EQ(process_response(reply(0, list_page(0, {}), 0xFE)).error().variant(),
              FV::HsmResponseProcessing);
    // The opcode is wrong and the payload is empty, yet the status is what gets reported, so it is
    // checked before both.
    EXPECT_EQ(process_response(reply(187, {}, 0x00)).error().variant(), FV::Throttled);
}

// ---- policies ---------------------------------------------------------------------------------

TEST(Policy, SetPolicyRecords) {
    using kestrion_core::objects::Policy;
    auto mtls_on = policy::set_policy::create_request(3, Policy::MtlsEnforce, true).value();
    EXPECT_EQ(mtls_on.header().opcode, 0x71);
    // The record is 9 bytes: the policy id 0x20A, a value length of 1 and the value byte. Both
    // words are big-endian.
    EXPECT_EQ(tail(mtls_on, 9), (Bytes{0, 0, 0x02, 0x0A, 0, 0, 0, 1, 1}));
    auto logging_off =
        policy::set_policy::create_request(3, Policy::ManagementLogging, false).value();
    EXPECT_EQ(tail(logging_off, 9), (Bytes{0, 0, 0x02, 0x01, 0, 0, 0, 1, 0}));
    // The placeholder policy is refused with its own message and no cause, so no request is made
    // for it.
    auto undefined = policy::set_policy::create_request(3, Policy::Undefined, true);
    EXPECT_EQ(undefined.error().message(), "Provided policy is not defined");
    EXPECT_FALSE(undefined.error().error_cause());
    EXPECT_EQ(policy::list_policy::create_request(3).value().header().opcode, 0x72);
}

Bytes policy_list(std::uint16_t c, std::uint16_t d,
                  const std::vector<std::pair<std::uint32_t, std::uint8_t>>& records) {
    // The front is 8 bytes, two 16-bit numbers and four zero bytes. Each record then adds 9 bytes:
    // an id, a length of 1 and the value. Both leading numbers are passed in separately, so a test
    // can contradict the records.
    Bytes p;
    append_be16(p, c);
    append_be16(p, d);
    p.resize(8, 0);
    for (const auto& [id, value] : records) {
        append_be32(p, id);
        append_be32(p, 1);
        p.push_back(value);
    }
    return p;
}

TEST(Policy, ListReplies) {
    using kestrion_core::objects::Policy;
    using policy::list_policy::process_response;
    EXPECT_TRUE(process_response(reply(0, policy_list(0, 0, {})))->empty());
    // The second number is 10 although no record follows, and the reply is refused.
    EXPECT_FALSE(process_response(reply(0, policy_list(0, 10, {}))));
    // Two records of 9 bytes match the 18 in the front. The results keep the order of the reply.
    auto two = process_response(reply(0, policy_list(2, 18, {{0x20A, 1}, {0x202, 0}}))).value();
    EXPECT_EQ(two, (std::vector<std::pair<Policy, bool>>{{Policy::MtlsEnforce, true},
                                                         {Policy::CryptographyLogging, false}}));
    // Ids without a known policy are returned as Undefined and keep their place in the list, so an
    // unfamiliar id does not fail the reply.
    auto others = process_response(reply(0, policy_list(2, 18, {{0x205, 1}, {0x300, 0}}))).value();
    EXPECT_EQ(others[0].first, Policy::Undefined);
    EXPECT_EQ(others[1].first, Policy::Undefined);
    // The value byte must be 0 or 1. A 2 is refused instead of being taken as true.
    EXPECT_EQ(process_response(reply(0, policy_list(1, 9, {{0x201, 2}}))).error().variant(),
              FV::HsmResponseProcessing);
    // The front announces three records, but its 18 bytes hold only two.
    EXPECT_EQ(
        process_response(reply(0, policy_list(3, 18, {{0x201, 1}, {0x202, 1}}))).error().variant(),
        FV::HsmResponseProcessing);
    // Seven bytes are one short of the 8-byte front.
    EXPECT_EQ(process_response(reply(0, Bytes(7))).error().variant(), FV::HsmResponseProcessing);
    EXPECT_EQ(process_response(reply(187, {})).error().variant(), FV::Throttled);
}

// ---- trust anchors ---------------------------------------------------------------------------

TEST(Mtls, SlotChecks) {
    namespace reg = mtls::register_trust_anchor_certificate;
    namespace dereg = mtls::deregister_trust_anchor_certificate;
    // Slots 0 and 3 lie just outside the allowed range of 1 to 2. The message names the slot and
    // both limits.
    for (std::uint32_t slot : {0u, 3u}) {
        auto error = reg::create_request(1, Bytes{'c'}, slot, 1).error();
        EXPECT_EQ(error.message(), "Invalid slot id: " + std::to_string(slot) +
                                       ". Minimum slot id is 1 and Maximum slot id is 2.");
        EXPECT_FALSE(error.error_cause());
    }
    // The presence of a cause depends on the variant: a conversion error reports one, while the
    // slot error above does not.
    EXPECT_TRUE(reg::RegisterTrustAnchorRequestError(
                    reg::RegisterTrustAnchorRequestError::Variant::TypeConversionError)
                    .error_cause());
    for (std::uint32_t slot : {1u, 2u}) {
        auto request = reg::create_request(1, Bytes{'P', 'E', 'M'}, slot, 7).value();
        EXPECT_EQ(request.header().opcode, 0x02);
        EXPECT_TRUE(contains(request.payload(), Bytes{'P', 'E', 'M'}));
        EXPECT_EQ(dereg::create_request(1, slot).value().header().opcode, 0x09);
        EXPECT_EQ(
            mtls::list_trust_anchor_certificates::create_request(1, slot).value().header().opcode,
            0x04);
    }
    // Version 0 is refused by the builder.
    EXPECT_TRUE(reg::create_request(1, Bytes{'c'}, 1, 0)
                    .error()
                    .message()
                    .starts_with("Failed to create register trust anchor request. Error: "));
    // The other two commands check the slot as well, so slot 3 is refused for removal and for
    // listing.
    EXPECT_TRUE(dereg::create_request(1, 3).error().message().ends_with("Maximum slot id is 2."));
    EXPECT_FALSE(mtls::list_trust_anchor_certificates::create_request(1, 3));
}

TEST(Mtls, RequestErrorsBecomeProviderErrors) {
    namespace reg = mtls::register_trust_anchor_certificate;
    // The conversion keeps the original text and files the error under "Provider". No cause is
    // added for an error that had none.
    auto session_error = mtls::into_session_error(reg::create_request(1, Bytes{'c'}, 3, 1).error());
    EXPECT_EQ(session_error.variant_name(), "Provider");
    EXPECT_EQ(session_error.message(),
              "Invalid slot id: 3. Minimum slot id is 1 and Maximum slot id is 2.");
    EXPECT_FALSE(session_error.error_cause());
    auto list_error = mtls::into_session_error(
        mtls::list_trust_anchor_certificates::create_request(1, 0).error());
    EXPECT_EQ(list_error.variant_name(), "Provider");
    EXPECT_TRUE(list_error.message().starts_with("Failed to create get trust anchor request."));
}

TEST(Mtls, ListReplies) {
    using mtls::list_trust_anchor_certificates::process_response;
    // The body is the text length, a second word and the text itself. Here 5 limits the text to
    // "HELLO", and the 7 is returned beside it.
    Bytes body;
    append_be32(body, 5);
    append_be32(body, 7);
    append_text(body, "HELLO", 5);
    body.push_back('!');  // ignored
    EXPECT_EQ(process_response(reply(0, body)).value(), (mtls::TrustAnchorInfo{"HELLO", 7}));
    // A length of zero is valid and gives an empty text, so it must be told apart from the missing
    // anchor below.
    Bytes empty_text;
    append_be32(empty_text, 0);
    append_be32(empty_text, 3);
    EXPECT_EQ(process_response(reply(0, empty_text)).value(), (mtls::TrustAnchorInfo{"", 3}));

    // Status 248 is a success without a value, so callers must test the inner optional too. The
    // neighbouring status 249 is a real certificate error.
    EXPECT_EQ(process_response(reply(248, {})).value(), std::nullopt);
    EXPECT_EQ(process_response(reply(249, {})).error().variant(), FV::Certificate);
    // Twelve bytes leave 4 bytes of text after the two words, one fewer than the announced 5.
    Bytes truncated(body.begin(), body.begin() + 12);
    EXPECT_EQ(process_response(reply(0, truncated)).error().variant(), FV::HsmResponseProcessing);
    Bytes not_utf8 = body;
    // Offset 9 is the second letter of the text, since the text begins at 8. The byte 0xFF is not
    // valid UTF-8.
    not_utf8[9] = 0xFF;
    EXPECT_EQ(process_response(reply(0, not_utf8)).error().variant(), FV::HsmResponseProcessing);
    EXPECT_EQ(process_response(reply(0, Bytes(7))).error().variant(), FV::HsmResponseProcessing);
}

// ---- quorum tokens ---------------------------------------------------------------------------

Bytes token_record(std::uint16_t id, std::uint16_t service, std::uint64_t first,
                   std::uint64_t second) {
    // A record is 80 bytes: id, service, node id and key handle fill the first 16, then come 16
    // filler bytes, a 32-byte user name and two 64-bit times.
    Bytes r;
    append_be16(r, id);
    append_be16(r, service);
    append_be32(r, 4);
    append_be64(r, 0x1122334455667788);
    // The filler is not zero, so a parser that starts the user name too early would meet these
    // bytes instead of harmless zeros.
    r.resize(32, 0xCC);
    append_text(r, "owner", 32);
    append_be64(r, first);
    append_be64(r, second);
    return r;
}

Bytes token_entry(std::uint16_t id, std::vector<std::string_view> approvers) {
    // An entry is the 80-byte record, a 16-bit approver count, another 16-bit field and 32 bytes
    // for each approver. Its size therefore depends on the count inside it.
    Bytes e = token_record(id, 5, 300, 0);
    append_be16(e, static_cast<std::uint16_t>(approvers.size()));
    append_be16(e, 0xBEEF);
    for (auto a : approvers) append_text(e, a, 32);
    return e;
}

TEST(Quorum, TokenRecords) {
    using quorum::list_tokens::Token;
    using quorum::list_tokens::TokenInfo;
    // Service 12 is the highest number the test expects to be known. One of the two times is zero
    // and the other is 600, so 600 seconds is the result.
    const Bytes record = token_record(9, 12, 0, 600);
    admin::ReadCursor cursor(record);
    auto token = Token::read(cursor).value();
    EXPECT_EQ(token.token_id, 9);
    EXPECT_EQ(token.service, Service::SERVICE_PAYMENT_PART_ZEROIZE);
    EXPECT_EQ(token.node_id, 4u);
    EXPECT_EQ(token.key_handle, 0x1122334455667788u);
    EXPECT_EQ(token.username.view(), "owner");
    EXPECT_EQ(token.timeout, std::chrono::seconds(600));

    const Bytes zero = token_record(1, 0, 0, 0);
    admin::ReadCursor zero_cursor(zero);
    EXPECT_EQ(Token::read(zero_cursor)->timeout, std::chrono::seconds(0));
    // Each of these breaks one rule: service 13 is unknown, two times that are both nonzero are
    // contradictory, and 79 bytes is one short of a full record.
    for (const Bytes& bad : {token_record(1, 13, 0, 0), token_record(1, 0, 5, 6),
                             Bytes(record.begin(), record.begin() + 79)}) {
        admin::ReadCursor c(bad);
        EXPECT_FALSE(Token::read(c));
    }
    for (std::size_t approvers : {0u, 2u}) {
        std::vector<std::string_view> names(approvers, "ap");
        const Bytes entry = token_entry(1, names);
        // The approver count gives the size: 84 bytes for none and 84 + 64 = 148 for two.
        EXPECT_EQ(entry.size(), 84 + 32 * approvers);
        admin::ReadCursor c(entry);
        auto info = TokenInfo::read(c).value();
        EXPECT_EQ(info.approvers.size(), approvers);
        EXPECT_EQ(info.approval_field, 0xBEEF);
        // Reading must consume the entry exactly, because in a list the next entry starts at the
        // cursor's position.
        EXPECT_EQ(c.remaining(), 0u);
    }
}

TEST(Quorum, GetTokenReplies) {
    auto request =
        quorum::get_token::create_request(1, Service::SERVICE_USER_MGMT, name("admin"), 0x42);
    EXPECT_EQ(request.value().header().opcode, 0xDA);
    // The good reply is 16 + 80 = 96 bytes. The record is returned as raw bytes without being
    // parsed, and 95 and 97 bytes are both refused.
    Bytes payload = response_header(0);
    const Bytes record = token_record(1, 3, 0, 0);
    payload.insert(payload.end(), record.begin(), record.end());
    auto token = quorum::get_token::process_response(reply(0, payload)).value();
    EXPECT_EQ(Bytes(token.begin(), token.end()), record);
    for (std::size_t size : {95u, 97u}) {
        Bytes odd = payload;
        odd.resize(size);
        EXPECT_EQ(quorum::get_token::process_response(reply(0, odd)).error().variant(),
                  FV::HsmResponseProcessing);
    }
}

TEST(Quorum, ApproveChecksInOrder) {
    using quorum::approve_token::create_request;
    using V = quorum::approve_token::RequestError::Variant;
    const std::vector<orvo_api_sys::mofn_approval> one(1);
    // One more than the 65535 approvals that are allowed.
    const std::vector<orvo_api_sys::mofn_approval> too_many(65536);
    EXPECT_EQ(create_request(1, Bytes(81), one).error().message(),
              "Approval data size invalid: 81 bytes. Expected a multiple of 80 bytes up to a max "
              "of 65535 tokens");
    // With both arguments empty the data size is reported, so its check comes before the one for
    // missing approvals.
    EXPECT_EQ(create_request(1, {}, {}).error().message(),
              "Approval data size invalid: 0 bytes. Expected a multiple of 80 bytes up to a max "
              "of 65535 tokens");
    EXPECT_EQ(create_request(1, Bytes(80), {}).error().variant(), V::NoApprovals);
    // The data is empty here too, yet the excess of approvals is reported. The order is therefore
    // too many approvals, then data size, then no approvals.
    EXPECT_EQ(create_request(1, {}, too_many).error().variant(), V::TooManyApprovals);
    // 5242880 is 65536 × 80. It is a multiple of 80 but one token over the limit, whereas the size
    // used next is 65535 × 80 = 5242800.
    EXPECT_EQ(create_request(1, Bytes(5242880), one).error().message(),
              "Approval data size invalid: 5242880 bytes. Expected a multiple of 80 bytes up to a "
              "max of 65535 tokens");
    auto large = create_request(1, Bytes(5242800), one);
    // 65,535 records pass the checks; the frame's 16-bit length is the builder's business.
    if (!large) {
        EXPECT_EQ(large.error().variant(), V::InternalError);
    }
    auto request = create_request(1, Bytes(80, 0x11), one).value();
    EXPECT_EQ(request.header().opcode, 0xDB);
}

Bytes approve_body(std::uint32_t code, std::uint32_t required, std::uint32_t current,
                   std::vector<std::uint32_t> results) {
    // After the header come the required and current approval counts, then one code per submitted
    // approval.
    Bytes p = response_header(code);
    append_be32(p, required);
    append_be32(p, current);
    for (auto r : results) append_be32(p, r);
    return p;
}

TEST(Quorum, ApproveReplies) {
    using quorum::approve_token::process_response;
    // The second argument is the number of results to read. A code of 187 in one result becomes an
    // error for that approval, while the reply as a whole succeeds.
    auto result = process_response(reply(0, approve_body(0, 2, 1, {0, 187}), 0xDB), 2).value();
    EXPECT_EQ(result.required_approvals, 2u);
    EXPECT_EQ(result.current_approvals, 1u);
    ASSERT_EQ(result.results.size(), 2u);
    EXPECT_TRUE(result.results[0]);
    EXPECT_EQ(result.results[1].error().variant(), FV::Throttled);

    // Finds a code that maps to QuorumFailed by searching the mapping, so the test does not repeat
    // the number. A result of 0 means that none was found, and the assertion below stops the test
    // in that case.
    const std::uint32_t quorum_failed = [] {
        for (std::uint32_t code = 1; code < 0x400; ++code) {
            auto mapped = errors::from_u32_to_firmware_error(code);
            if (!mapped && mapped.error().variant() == FV::QuorumFailed) return code;
        }
        return 0u;
    }();
    ASSERT_NE(quorum_failed, 0u);
    // A QuorumFailed status is still parsed; the body's code decides.
    EXPECT_TRUE(process_response(reply(quorum_failed, approve_body(0, 2, 0, {0}), 0xDB), 1));
    EXPECT_EQ(
        process_response(reply(quorum_failed, approve_body(quorum_failed, 2, 0, {0}), 0xDB), 1)
            .error()
            .variant(),
        FV::QuorumFailed);
    // Other failing statuses end the processing at once, even though this body is complete and its
    // code is zero.
    EXPECT_EQ(process_response(reply(187, approve_body(0, 2, 0, {0}), 0xDB), 1).error().variant(),
              FV::Throttled);
    EXPECT_EQ(process_response(reply(0, approve_body(0, 2, 0, {0}), 0xDC), 1).error().variant(),
              FV::HsmResponseProcessing);
    // The body has one result but two are asked for, so the reply is too short.
    EXPECT_EQ(process_response(reply(0, approve_body(0, 2, 0, {0}), 0xDB), 2).error().variant(),
              FV::HsmResponseProcessing);
    // Twenty bytes hold the header and the first count but not the second, so the reply fails even
    // with no results requested.
    EXPECT_EQ(process_response(reply(0, Bytes(20), 0xDB), 0).error().variant(),
              FV::HsmResponseProcessing);
}

Bytes list_body(std::uint32_t code, std::uint32_t count, const std::vector<Bytes>& entries) {
    // The count is written as given and not derived from the entries, so a test can announce more
    // entries than it supplies.
    Bytes p = response_header(code);
    append_be32(p, count);
    for (const auto& e : entries) p.insert(p.end(), e.begin(), e.end());
    return p;
}

TEST(Quorum, ListTokensReplies) {
    using quorum::list_tokens::process_response;
    auto request = quorum::list_tokens::create_request(1, 4).value();
    EXPECT_EQ(request.header().opcode, 0xDC);

    EXPECT_TRUE(process_response(reply(0, list_body(0, 0, {}), 0xDC))->empty());
    // With a good status the announced count must be met: one entry where two are promised is an
    // error, not a partial list.
    EXPECT_EQ(
        process_response(reply(0, list_body(0, 2, {token_entry(1, {})}), 0xDC)).error().variant(),
        FV::HsmResponseProcessing);
    // The first entry has one approver and takes 116 bytes, the second has none and takes 84. The
    // second is found only if the first one's own approver count is used.
    auto full = process_response(
                    reply(0, list_body(0, 2, {token_entry(1, {"x"}), token_entry(2, {})}), 0xDC))
                    .value();
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].approvers[0].view(), "x");

    // A short reply buffer: the complete entries count when the body confirms code 183.
    Bytes truncated = token_entry(3, {});
    // Cuts the third entry to 40 of its 84 bytes, so it ends inside the record.
    truncated.resize(40);
    const std::vector<Bytes> partial{token_entry(1, {}), token_entry(2, {}), truncated};
    auto entries = process_response(reply(183, list_body(183, 3, partial), 0xDC)).value();
    EXPECT_EQ(entries.size(), 2u);
    // The status says 183 but the body says 0, so the shortened list is not confirmed and the
    // entries are not returned. The error keeps the status code.
    EXPECT_EQ(process_response(reply(183, list_body(0, 3, partial), 0xDC)).error(),
              admin::FirmwareError(FV::InvalidLength, 183));
    // When the body has a different failing code, that code is reported in place of the status.
    EXPECT_EQ(process_response(reply(183, list_body(187, 3, partial), 0xDC)).error().variant(),
              FV::Throttled);
    EXPECT_EQ(process_response(reply(0, list_body(0, 0, {}), 0xDB)).error().variant(),
              FV::HsmResponseProcessing);
    EXPECT_EQ(process_response(reply(187, {}, 0xDC)).error().variant(), FV::Throttled);
}

TEST(Quorum, DeleteTokens) {
    using quorum::delete_tokens::create_request;
    // The optional has three meanings: false gives 4, true gives 2 and an absent value gives 0.
    // Leaving it out is thus not the same as passing false.
    EXPECT_EQ(quorum::delete_tokens::deletion_flag(false), 4u);
    EXPECT_EQ(quorum::delete_tokens::deletion_flag(true), 2u);
    EXPECT_EQ(quorum::delete_tokens::deletion_flag(std::nullopt), 0u);
    auto empty = create_request(1, false, Bytes{}).value();
    EXPECT_EQ(empty.header().opcode, 0xDE);
    // With no token data the 24-byte block ends the body. The flag is its third big-endian word,
    // here 4 for false.
    const Bytes block = tail(empty, 24);
    EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 12), (Bytes{0, 0, 0, 4}));
    EXPECT_EQ(create_request(1, true, Bytes(79)).error().message(),
              "Token size invalid: 79 bytes. Expected a multiple of 80 bytes");
    // Two tokens of 80 bytes are accepted, while the 79 bytes above are not a multiple of 80.
    EXPECT_TRUE(create_request(1, std::nullopt, Bytes(160)));
}

// ---- quorum settings -------------------------------------------------------------------------

TEST(QuorumSettings, SetTokenTimeout) {
    using namespace std::chrono_literals;
    using quorum::set_token_timeout::create_request;
    auto largest = create_request(1, std::chrono::seconds(2147483647), true).value();
    EXPECT_EQ(largest.header().opcode, 0xE0);
    Bytes block = tail(largest, 28);
    // The block ends with a selector word and two timeout words. Passing true selects 4 and fills
    // the first timeout, and the other one stays zero. The limit 2147483647 is 0x7FFFFFFF, the
    // largest signed 32-bit value.
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()),
              (Bytes{0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(create_request(1, std::chrono::seconds(2147483648), true).error().message(),
              "Provided token timeout of 2147483648 seconds is too large");
    // Passing false selects 8 and moves the value to the second timeout word. 300 is 0x012C.
    auto second_slot = create_request(1, 300s, false).value();
    block = tail(second_slot, 28);
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()),
              (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x01, 0x2C}));
    // Fractions of a second are cut off and not rounded, so 1900 ms is sent as 1. By the same rule
    // 500 ms becomes 0, which is below the minimum and refused.
    auto fraction = create_request(1, 1900ms, true).value();
    EXPECT_EQ(tail(fraction, 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(create_request(1, 500ms, true).error().message(),
              "Provided token timeout of 0 seconds is invalid. Minimum timeout is 1 second.");
}

TEST(QuorumSettings, Replies) {
    Bytes timeouts = response_header(0);
    append_be32(timeouts, 300);
    append_be32(timeouts, 60);
    EXPECT_EQ(quorum::get_token_timeout::process_response(reply(0, timeouts)).value(),
              (quorum::get_token_timeout::GetTokenTimeoutResponse{300, 60}));
    // 22 bytes cut the second timeout in half, and the first one is not returned on its own.
    timeouts.resize(22);
    EXPECT_EQ(quorum::get_token_timeout::process_response(reply(0, timeouts)).error().variant(),
              FV::HsmResponseProcessing);
    // Reading the timeouts uses the same opcode as setting them, so the opcode does not tell the
    // two requests apart.
    EXPECT_EQ(quorum::get_token_timeout::create_request(1).value().header().opcode, 0xE0);

    // The value is in the third word of the reply header, where most other tests leave 0. It must
    // fit in one byte: 0 and 255 pass and 256 is refused.
    for (std::uint32_t m : {0u, 255u}) {
        EXPECT_EQ(quorum::get_m_value::process_response(reply(0, response_header(0, 0, m))).value(),
                  m);
    }
    EXPECT_EQ(quorum::get_m_value::process_response(reply(0, response_header(0, 0, 256)))
                  .error()
                  .variant(),
              FV::HsmResponseProcessing);
    auto get = quorum::get_m_value::create_request(1, Service::SERVICE_MANAGE_KEY).value();
    EXPECT_EQ(get.header().opcode, 0xA3);
    // The request ends with the service number as a big-endian word, 6 for key management.
    EXPECT_EQ(tail(get, 4), (Bytes{0, 0, 0, 6}));
    auto set = quorum::set_m_value::create_request(1, Service::SERVICE_USE_KEY, 255).value();
    EXPECT_EQ(set.header().opcode, 0xA4);
    const Bytes set_block = tail(set, 20);
    // The set request puts the value in the first word of its 20-byte block and the service
    // number, 5 here, in the last.
    EXPECT_EQ(Bytes(set_block.begin(), set_block.begin() + 4), (Bytes{0, 0, 0, 255}));
    EXPECT_EQ(Bytes(set_block.begin() + 16, set_block.end()), (Bytes{0, 0, 0, 5}));
}

}  // namespace
}  // namespace orvo_marshaling
