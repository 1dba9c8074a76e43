// The session core and login/user management against in-process HSM doubles that answer with
// real reply frames, plus the password ciphertext checked by the openssl command line.
#include <provider_orvo/session/key_type_checks.hpp>
#include <provider_orvo/session/masked_user.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/server_key_cache.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/utils.hpp>

#include <orvo_marshaling/admin/authentication.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "session_fakes.hpp"

namespace provider_orvo::session {
namespace {

using namespace provider_orvo::session::fakes;

// ---------------------------------------------------------------- password encryption

TEST(PasswordEncryption, CiphertextLayoutDecryptsWithOpensslCommandLine) {
    // Each row gives the password, the expected size of IV plus ciphertext, and the PKCS#7 pad
    // byte. Eight bytes (handle and value) follow the password before padding. "password" gives 8
    // + 8 = 16, a full block, so 16 pad bytes follow: 32 + 16 of IV = 48. "passwor" gives 15, so
    // one pad byte, and "" gives 8, so eight; both end at 16 + 16 = 32.
    struct Case {
        std::string password;
        std::size_t ciphertext_length;
        std::uint8_t padding;
    };
    const Case cases[] = {{"password", 48, 16}, {"passwor", 32, 1}, {"", 32, 8}};
    // The 32 key bytes run from 0xA0 to 0xBF and the IV bytes from 1 to 16. All differ, so
    // reversed or shifted bytes in the key or IV would change the decrypted text.
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    const std::array<std::uint8_t, 16> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& c : cases) {
        // The handle 258 is 0x0102 and has to appear in the plaintext as 00 00 01 02; the second
        // number appears as 0A 0B 0C 0D. Both values have distinct bytes, so a swapped byte order
        // shows up in the comparison below.
        auto out = utils::encrypt_password_inner(SecretString(c.password), 258, 0x0A0B0C0D, iv, key,
                                                 nullptr);
        ASSERT_TRUE(out) << c.password;
        ASSERT_EQ(out->size(), c.ciphertext_length);
        // The IV travels in front of the ciphertext, so whoever receives the buffer needs only the
        // key to decrypt it.
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), out->begin()));

        const std::string in_path = ::testing::TempDir() + "pw_ct.bin";
        const std::string out_path = ::testing::TempDir() + "pw_pt.bin";
        // Only the bytes after the 16-byte IV are written, because openssl gets the IV on its
        // command line. The stream is a temporary: it is flushed and closed at the end of this
        // statement, which has to happen before the command reads the file. Each row overwrites
        // the files of the row before.
        std::ofstream(in_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(out->data() + 16),
                   static_cast<std::streamsize>(out->size() - 16));
        // With -nopad openssl leaves the pad bytes in its output, so the test can compare them
        // too. Without it they would be stripped and a wrong pad length would be seen only as a
        // failed command. The test needs an openssl program on the path.
        const std::string command = "openssl enc -d -aes-256-cbc -nopad -K " + hex(key) + " -iv " +
                                    hex(iv) + " -in " + in_path + " -out " + out_path;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out_path, std::ios::binary);
        const Bytes plaintext((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());

        Bytes expected(c.password.begin(), c.password.end());
        // The trailer that binds the password: handle 258, then 0x0A0B0C0D, each as four bytes
        // with the highest first.
        for (auto b : {0x00, 0x00, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D})
            expected.push_back(static_cast<std::uint8_t>(b));
        // The pad length is used twice, as the number of bytes and as their value, which is how
        // PKCS#7 padding is formed.
        expected.insert(expected.end(), c.padding, c.padding);
        EXPECT_EQ(plaintext, expected) << c.password;
    }
}

// Two draws must differ, since a repeated IV under one key would let equal passwords produce equal
// ciphertext. The second half passes one of those IVs with a key of the wrong size.
TEST(PasswordEncryption, FreshIvEachCallAndBadKeyRefused) {
    auto a = utils::draw_iv(nullptr);
    auto b = utils::draw_iv(nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Sixteen bytes would be a valid AES-128 key, but this function works with AES-256 and must
    // refuse it rather than switch cipher. The message names both IV and key; here the IV is good,
    // so the key alone causes it.
    const std::array<std::uint8_t, 16> key16{};
    auto refused = utils::encrypt_password_inner(SecretString("x"), 1, 2, *a, key16, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "IV or Key used for encrypting password is invalid");
}

// The length rule lives in validate_password and not in the encryption: encrypt_password_inner
// accepts the empty password in the first test. A caller that skips this check therefore gets no
// refusal for an empty password from that step.
TEST(PasswordRules, EmptyAndColonRefused) {
    EXPECT_EQ(utils::validate_password(SecretString("")).error().message(),
              "Invalid password length");
    EXPECT_EQ(utils::validate_password(SecretString("a:b")).error().message(),
              "Invalid password. Invalid character ':'");
    EXPECT_TRUE(utils::validate_password(SecretString("secret")));
}

// ---------------------------------------------------------------- helpers

TEST(Padding, AddAndRemove) {
    // Padding is added even when the input already fills its last block, so that it can always be
    // removed again: empty input becomes sixteen bytes of 16. Bytes needs parentheses here; with
    // braces it would hold the two elements 16 and 16.
    EXPECT_EQ(*utils::add_pkcs7_padding({}, 16), Bytes(16, 16));
    auto fifteen = *utils::add_pkcs7_padding(Bytes(15, 0xEE), 16);
    EXPECT_EQ(fifteen.size(), 16u);
    EXPECT_EQ(fifteen.back(), 1);
    // Sixteen bytes are already aligned and still grow by a whole block, to 32.
    EXPECT_EQ(utils::add_pkcs7_padding(Bytes(16, 0), 16)->size(), 32u);
    // The block size is a parameter: 13 bytes with a block of 8 need 3 more to reach 16, and each
    // of the three holds the value 3.
    auto thirteen = *utils::add_pkcs7_padding(Bytes(13, 0), 8);
    EXPECT_EQ(Bytes(thirteen.end() - 3, thirteen.end()), Bytes(3, 3));

    using V = kestrion_core::CommonDataError::Variant;
    // An input for the padding removal and the error it must give; nullopt marks the input that
    // must succeed.
    struct Case {
        Bytes in;
        std::optional<V> error;
    };
    // Twelve data bytes and four bytes of value 4 make one well-formed 16-byte block, so removal
    // must return just the twelve.
    Bytes ok(12, 0x55);
    ok.insert(ok.end(), 4, 4);
    // The last byte claims three pad bytes, but the third from the end is 1. Checking only the
    // last byte would accept this input, so every pad byte has to be compared.
    Bytes bad_tail{9, 9, 1, 3, 3};
    // Inputs of zero or one byte are refused for their length, before the pad byte is judged. The
    // others fail on content: 0x11 is 17 and exceeds the block of 16, and a pad byte of 0 cannot
    // occur. The inputs of five and two bytes show that a length which is not a multiple of 16
    // still counts as DataInvalid.
    const Case cases[] = {
        {ok, std::nullopt},         {Bytes(16, 0x11), V::DataInvalid}, {Bytes{5}, V::DataLenRange},
        {bad_tail, V::DataInvalid}, {Bytes{7, 0}, V::DataInvalid},     {Bytes{}, V::DataLenRange}};
    for (const auto& c : cases) {
        auto out = utils::get_plaintext_with_padding_removed(c.in, 16);
        if (c.error) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().variant(), *c.error);
        } else {
            EXPECT_EQ(*out, Bytes(12, 0x55));
        }
    }
    // The limit is inclusive: 100 bytes pass against a limit of 100 and 101 do not.
    EXPECT_TRUE(utils::ensure_data_size_doesnt_exceed_limit(100, 100));
    EXPECT_EQ(utils::ensure_data_size_doesnt_exceed_limit(101, 100).error().variant(),
              V::DataLenRange);
    // The curve is recognised by its encoded parameter bytes. Another curve's encoding and an
    // empty value both give a plain false, so callers need no separate check for empty parameters.
    EXPECT_TRUE(utils::is_ed25519_curve(Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}));
    EXPECT_FALSE(
        utils::is_ed25519_curve(Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));
    EXPECT_FALSE(utils::is_ed25519_curve(Bytes{}));
}

TEST(KeyTypeChecks, EachFamilyAcceptsOnlyItsOwnKeyType) {
    namespace kt = provider_orvo::session::key_type_checks;
    using kestrion_core::objects::KeyType;
    using kestrion_core::objects::attributes::Attribute;
    using kestrion_core::objects::attributes::Kind;
    using Check =
        std::function<std::expected<void, kt::AttributeValidationError>(KeyType, const Attribute&)>;
    // One row per key generation family: the check to call, the one key type it accepts, and the
    // family name as it appears in the error text. The std::function type lets one loop call three
    // separate functions.
    struct Case {
        Check check;
        KeyType accepted;
        const char* family;
    };
    const Case cases[] = {
        {kt::check_generic_secret_key_type, KeyType::GenericSecret, "Generic Secret"},
        {kt::check_des3_key_type, KeyType::Des3, "3DES"},
        {kt::check_aes_key_type, KeyType::Aes, "AES"},
    };
    for (const auto& c : cases) {
        const Attribute accepted(Kind::KeyType, c.accepted);
        // The key type is passed twice, once as the value to judge and once wrapped in the
        // attribute it came from. The attribute is there so that a refusal can hand it back to the
        // caller.
        EXPECT_TRUE(c.check(c.accepted, accepted)) << c.family;
        // RSA belongs to none of the three families, so one value serves as the refused type in
        // every row.
        const Attribute rsa(Kind::KeyType, KeyType::Rsa);
        auto refused = c.check(KeyType::Rsa, rsa);
        ASSERT_FALSE(refused) << c.family;
        EXPECT_EQ(refused.error().variant(), kt::AttributeValidationError::Variant::InvalidValue);
        // The error has to carry the very attribute the caller offered, not only a text, so the
        // caller can tell which entry of a template was wrong.
        EXPECT_EQ(refused.error().attribute(), rsa);
        EXPECT_EQ(refused.error().message(),
                  std::string("Invalid Attribute Value KeyType for this operation. Key Type (Rsa) "
                              "is not supported for ") +
                      c.family + " key generation.");
    }
}

// A known SHA-256 value for "abc" anchors the test, and the chunked hash is then compared with the
// whole one. If both paths were wrong in the same way, only the known value would show it.
TEST(Digest, ChunkedEqualsWholeAndLengths) {
    auto whole = utils::Hash::create(utils::DigestMechanism::DigestSha256, nullptr);
    whole.update(Bytes{'a', 'b', 'c'});
    EXPECT_EQ(hex(whole.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto parts = utils::Hash::create(utils::DigestMechanism::DigestSha256, nullptr);
    parts.update(Bytes{'a'});
    // An empty chunk between two real ones must leave the running hash unchanged.
    parts.update(Bytes{});
    parts.update(Bytes{'b', 'c'});
    // This is the second finish on `whole`. The comparison holds only if finish can be repeated
    // and returns the same digest again, instead of starting over from an empty state.
    EXPECT_EQ(parts.finish(), whole.finish());
    // Finishing without any update is allowed and gives a digest of full length for empty input:
    // 20 bytes for SHA-1 and 48 for SHA-384.
    EXPECT_EQ(utils::Hash::create(utils::DigestMechanism::DigestSha1, nullptr).finish().size(),
              20u);
    EXPECT_EQ(utils::Hash::create(utils::DigestMechanism::DigestSha384, nullptr).finish().size(),
              48u);
}

TEST(Digest, MechanismOutsideTheEnumerationHashesWithSha1) {
    const std::string sha1_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    // Each number is cast to the enumeration although it names none of its values. Creation
    // neither throws nor fails for them; it falls back to SHA-1, seen both in the length of 20 and
    // in the digest of "abc".
    for (const std::uint8_t raw : {0, 5, 9, 255}) {
        auto hash = utils::Hash::create(static_cast<utils::DigestMechanism>(raw), nullptr);
        hash.update(Bytes{'a', 'b', 'c'});
        // The value is converted to int for the failure text because a stream prints a
        // std::uint8_t as a character.
        EXPECT_EQ(hash.length(), 20u) << int(raw);
        EXPECT_EQ(hex(hash.finish()), sha1_abc) << int(raw);
    }
}

TEST(CryptoUserLookup, ExistenceSynchronisationAndIds) {
    // The records differ in their two flags. Carol is listed, yet her first flag is false, and
    // this alone makes the lookup below report her as not existing. Being in the list is therefore
    // not enough.
    std::vector<utils::CryptoUserRecord> cluster_users{
        {"alice", true, false}, {"bob", true, true}, {"carol", false, false}};
    // Asking for no users succeeds whatever the list holds.
    EXPECT_TRUE(utils::check_crypto_users_exist_on_all_connections(cluster_users, {}));
    EXPECT_EQ(utils::check_crypto_users_exist_on_all_connections(cluster_users, {"carol"})
                  .error()
                  .message(),
              "The specified crypto user carol does not exist");
    // Both names pass the existence check here, so the call ends in the separate error for users
    // that are not synchronised. Alice and Bob differ only in the second flag.
    EXPECT_EQ(utils::check_crypto_users_exist_on_all_connections(cluster_users, {"alice", "bob"})
                  .error()
                  .variant(),
              errors::GenerateKeyShareUsersError::Variant::CryptoUsersNotSynchronized);

    auto hsm = std::make_shared<FakeHsm>("h", 0);
    // The records give id, user type and name. Dave's id, 70000, is larger than 65535 and does not
    // fit the 16-bit ids that the lookup returns.
    auto page = reply(kList, 0, list_page({{9, 1, "bob"}, {4, 1, "alice"}, {70000, 1, "dave"}}, 3));
    auto table = *orvo_marshaling::user::list_users::process_response(page);
    // The result follows the order of the request and not that of the table, and a name asked for
    // twice yields its id twice: alice, bob, alice becomes 4, 9, 4.
    EXPECT_EQ(*utils::get_user_ids_for_crypto_users(table.users, {"alice", "bob", "alice"}),
              (std::vector<std::uint16_t>{4, 9, 4}));
    // An id that does not fit in 16 bits is treated as if the user were not there. Truncating it
    // would give 70000 - 65536 = 4464 and could point at a different user.
    EXPECT_EQ(
        utils::get_user_ids_for_crypto_users(table.users, {"alice", "dave"}).error().message(),
        "The specified crypto user dave does not exist");
}

// ---------------------------------------------------------------- connection choice and sending

TEST(ConnectionChoice, KeysGoToTheHsmsThatHoldThem) {
    using V = GetHsmConnectionError::Variant;
    auto cluster = cluster_of(3);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto& internal = *session->internal();
    std::vector<std::shared_ptr<HsmConnection>> links;
    // Ephemeral keys refer to their connection only weakly. This vector owns the connection
    // objects for the length of the test; without it each key would lose its connection as soon as
    // it was made.
    for (const auto& hsm : cluster->hsms) links.push_back(connection_to(*hsm));
    const auto on = [&](std::size_t hsm) { return ephemeral_key(0x20001, links[hsm]); };
    // Bound to the second HSM, then unbound by the clean-up of `cleaned` (a fresh connection
    // object to that HSM's server).
    const auto cleaned_up_by = [&](std::size_t cleaned) {
        // The clean-up gets a new connection object and not the one the key was bound to. It must
        // therefore match by server: cleaning HSM 1 unbinds the key, and cleaning HSM 0 leaves it
        // bound.
        auto key = on(1);
        key.ephemeral()->cleanup_hsm_connection_if_present(*connection_to(*cluster->hsms[cleaned]));
        return key;
    };

    // A key choice and its outcome. The default of 99 for `unhealthy` matches no index, so a row
    // that leaves it out runs with every HSM healthy.
    struct Case {
        const char* name;
        std::vector<HsmKey> keys;               // one key, or the pair
        std::variant<std::string, V> expected;  // the chosen address, or the error
        std::size_t unhealthy = 99;
    };
    const Case cases[] = {
        {"persistent key on one node", {persistent_key(1, {2})}, "10.0.0.3"},
        {"persistent key on no node", {persistent_key(1, {})}, V::HsmDisconnected},
        {"persistent keys on disjoint nodes",
         {persistent_key(1, {2}), persistent_key(2, {0, 1})},
         V::NoMatchingHsmFound},
        {"persistent keys on overlapping nodes",
         {persistent_key(1, {2}), persistent_key(2, {1, 2})},
         "10.0.0.3"},
        {"ephemeral key", {on(1)}, "10.0.0.2"},
        {"persistent key available where the ephemeral key lives",
         {persistent_key(3, {0, 1}), on(1)},
         "10.0.0.2"},
        {"persistent key elsewhere", {on(1), persistent_key(3, {0, 2})}, V::NoMatchingHsmFound},
        {"ephemeral key on an unhealthy HSM", {on(1)}, V::HsmDisconnected, 1},
        {"ephemeral key whose connection object is gone",
         {ephemeral_key(0x20002, connection_to(*cluster->hsms[1]))},
         V::ProviderDisconnected},
        {"ephemeral key cleaned up with its HSM", {cleaned_up_by(1)}, V::NoMatchingHsmFound},
        {"ephemeral key, another HSM cleaned up", {cleaned_up_by(0)}, "10.0.0.2"},
        {"ephemeral key cleaned up, paired",
         {persistent_key(3, {1}), cleaned_up_by(1)},
         V::NoMatchingHsmFound},
    };
    for (const auto& c : cases) {
        // Health is set again for every HSM in every row, so an HSM made unhealthy by one row is
        // healthy in the next unless that row names it too.
        for (std::size_t i = 0; i < cluster->hsms.size(); ++i) {
            cluster->hsms[i]->healthy = i != c.unhealthy;
        }
        auto chosen = c.keys.size() == 1
                          ? run(internal.get_hsm_connection_for_key(c.keys[0]))
                          : run(internal.get_hsm_connection_for_keys(c.keys[0], c.keys[1]));
        if (const auto* address = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message();
            EXPECT_EQ((*chosen)->address(), *address) << c.name;
        } else {
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error().variant(), std::get<V>(c.expected)) << c.name;
        }
    }
    for (auto& hsm : cluster->hsms) hsm->healthy = true;

    // Two healthy connections to the ephemeral key's server: the last one listed.
    cluster->hsms.push_back(std::make_shared<FakeHsm>("10.0.0.2", 7));
    EXPECT_EQ(*run(internal.get_hsm_connection_for_key(on(1))), cluster->hsms.back());
    cluster->hsms.pop_back();

    // The session holds its provider weakly, so dropping the cluster leaves a live session without
    // a provider. Its calls must then fail in an orderly way: the choice reports
    // ProviderDisconnected even for a key whose own connection is still alive, the session counts
    // as not logged in, and closing it returns an error.
    cluster.reset();
    EXPECT_EQ(run(internal.get_hsm_connection()).error().variant(), V::ProviderDisconnected);
    EXPECT_EQ(run(internal.get_hsm_connection_for_key(on(1))).error().variant(),
              V::ProviderDisconnected);
    EXPECT_FALSE(run(internal.is_authenticated()));
    EXPECT_FALSE(run(session->close_session()));
}

using SendResult = std::expected<std::pair<HsmResponse, ConnectionPtr>, LoginError>;

// Sends a logout request for handle 1 to whichever HSM the session picks; the request is only a
// payload here. A reply with an error status still comes back as a value, next to the connection
// that gave it. Only a failed choice or a failed link gives the error side, so callers must look
// at the header status themselves.
SendResult send_any(RirazuSessionInternal& internal) {
    return run(internal.send_to_any_connection_crypto_session<LoginError>(
        AnyConnection{},
        [](ConnectionPtr) -> boost::asio::awaitable<std::expected<HsmRequest, LoginError>> {
            co_return *orvo_marshaling::authentication::logout::create_request(1);
        }));
}

TEST(SendWithRetry, ThrottledAndLostLinksMoveToAnotherHsmOtherErrorsDoNot) {
    auto cluster = cluster_of(2);
    // The policy is put in place before the session is opened. It allows two retries, more than
    // the single one each retried step below needs.
    cluster->retry = std::make_unique<FixedRetry>(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto& first = *cluster->hsms[0];
    auto& second = *cluster->hsms[1];

    // The throttled reply makes the first HSM gain one error data point, and the retry then goes
    // to the second HSM, which has none.
    first.crypto_results = {reply(kLogout, kThrottled)};
    auto answered = send_any(*session->internal());
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->second->address(), "10.0.0.2");
    EXPECT_EQ(first.error_metrics, 1);
    EXPECT_EQ(second.crypto_sends, 1);

    // A lost link on the now least-weighted HSM: recorded, retried elsewhere.
    second.crypto_results = {
        std::unexpected(HsmConnectionError(HsmConnectionError::Variant::Disconnected))};
    // The error counts are set by hand to steer the choice: with 0 against 1 the second HSM is
    // tried first. Its lost link raises it to 1 and the request is answered by the first HSM,
    // whose queue has to be cleared or it would still answer as throttled.
    second.error_metrics = 0;
    first.error_metrics = 1;
    first.crypto_results.clear();
    answered = send_any(*session->internal());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->second->address(), "10.0.0.1");
    EXPECT_EQ(second.error_metrics, 1);

    // Another firmware error is returned after one attempt, with no data point.
    first.error_metrics = 0;
    // With 0 against 5 the first HSM is chosen. The second still has its lost link queued, so a
    // retry that strayed there would not go unnoticed.
    second.error_metrics = 5;
    first.crypto_results = {reply(kLogout, kLoginFailure)};
    // The send counter runs on from the earlier steps, so the test compares it with this value
    // instead of an absolute number.
    const int sends = first.crypto_sends;
    answered = send_any(*session->internal());
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->first.header.status, kLoginFailure);
    EXPECT_EQ(first.crypto_sends, sends + 1);
    EXPECT_EQ(first.error_metrics, 0);

    // A connection error that is not a lost link is not retried; it is the internal form.
    first.crypto_results = {
        std::unexpected(HsmConnectionError(HsmConnectionError::Variant::ResponseProcessingError))};
    // The first HSM still has no data points and is chosen again. ResponseProcessingError does not
    // mean that the link was lost, so the request may have reached the HSM, and the caller gets
    // the error wrapped as Provider.
    auto failed = send_any(*session->internal());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().variant(), LoginError::Variant::Provider);
}

TEST(SendWithRetry, PolicyBoundsAttemptsAndNoPolicySendsOnce) {
    auto cluster = cluster_of(1);
    auto& hsm = *cluster->hsms[0];
    // The fake gives this one queued reply to every send, as the higher send counts below require.
    // With a single HSM there is nowhere else to go, so only the policy or the overall limit ends
    // the loop.
    hsm.crypto_results = {reply(kLogout, kThrottled)};
    {
        // The session has a retry strategy among its own fields, so each block opens a new one
        // after the cluster's policy has been set. Here there is no policy: one send, and the
        // throttled reply is returned as it is.
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        auto answered = send_any(*session->internal());
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->first.header.status, kThrottled);
        EXPECT_EQ(hsm.crypto_sends, 1);
    }
    cluster->retry = std::make_unique<FixedRetry>(2);
    {
        hsm.crypto_sends = 0;
        hsm.error_metrics = 0;
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        auto answered = send_any(*session->internal());
        ASSERT_TRUE(answered);
        // Two retries after the first attempt make three sends. A data point is recorded for each
        // retry and not for the last reply, hence two.
        EXPECT_EQ(hsm.crypto_sends, 3);
        EXPECT_EQ(hsm.error_metrics, 2);
    }
    cluster->retry = std::make_unique<FixedRetry>(1000);
    {
        hsm.crypto_sends = 0;
        // With data points refused, a retry must still go ahead: losing a measurement may not fail
        // the request.
        hsm.metrics_available = false;  // the retry goes ahead without a data point
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        auto answered = send_any(*session->internal());
        ASSERT_TRUE(answered);
        // The policy would allow 1000 retries, but the loop has its own ceiling of 255 attempts in
        // total, the first one included.
        EXPECT_EQ(hsm.crypto_sends, 255);
    }
    hsm.metrics_available = true;
    {
        // The limit is seen before the wait: 254 waits (one data point each), not 255.
        hsm.crypto_sends = 0;
        hsm.error_metrics = 0;
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        ASSERT_TRUE(send_any(*session->internal()));
        EXPECT_EQ(hsm.crypto_sends, 255);
        EXPECT_EQ(hsm.error_metrics, 254);
    }
    // An unhealthy HSM leaves nothing to choose. The failed choice reaches the caller as the
    // lost-communication error in the operation's own error type.
    hsm.healthy = false;
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto lost = send_any(*session->internal());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(),
              "Communication with the device was lost during the execution of the function.");
}

TEST(SendWithRetry, WrappersRouteByTheirKeysAndUseTheirSends) {
    auto cluster = cluster_of(3);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    const auto& internal = *session->internal();
    // The key refers to this connection weakly, so it has to stay in scope until the last send
    // that uses the key.
    const auto link = connection_to(*cluster->hsms[2]);
    const auto builder =
        [](ConnectionPtr) -> boost::asio::awaitable<std::expected<HsmRequest, LoginError>> {
        co_return *orvo_marshaling::authentication::logout::create_request(1);
    };

    auto by_key = run(internal.send_to_any_connection_with_key_crypto_session<LoginError>(
        ephemeral_key(0x20001, link), builder));
    ASSERT_TRUE(by_key);
    EXPECT_EQ(by_key->second->address(), "10.0.0.3");
    auto by_keys = run(internal.send_to_any_connection_with_keys_crypto_session<LoginError>(
        persistent_key(1, {1, 2}), ephemeral_key(0x20001, link), builder));
    ASSERT_TRUE(by_keys);
    EXPECT_EQ(by_keys->second->address(), "10.0.0.3");
    EXPECT_EQ(cluster->hsms[2]->crypto_sends, 2);
    // The persistent key is only on index 0, so the pair shares no HSM. The choice error is turned
    // into the caller's LoginError as Provider, and nothing is sent.
    auto apart = run(internal.send_to_any_connection_with_keys_crypto_session<LoginError>(
        persistent_key(1, {0}), ephemeral_key(0x20001, link), builder));
    ASSERT_FALSE(apart);
    EXPECT_EQ(apart.error().variant(), LoginError::Variant::Provider);

    auto secret = run(internal.secret_send_to_any_connection_crypto_session<LoginError>(
        [](ConnectionPtr)
            -> boost::asio::awaitable<
                std::expected<orvo_marshaling::common::SecretHsmRequest, LoginError>> {
            co_return orvo_marshaling::common::SecretHsmRequest{};
        }));
    ASSERT_TRUE(secret);
    // A secret request must leave by the connection's secure send and not by the ordinary one, so
    // the fake counts the two separately. The casts here and below hold because every connection
    // in the cluster is a FakeHsm.
    EXPECT_EQ(static_cast<FakeHsm&>(*secret->second).secure_sends, 1);

    // The configuration's timeout has to arrive at the connection. It is given in seconds and
    // recorded by the fake in nanoseconds.
    auto configured =
        run(internal.send_to_any_connection_crypto_session_with_operation_configuration<LoginError>(
            builder, {std::chrono::seconds(5)}));
    ASSERT_TRUE(configured);
    EXPECT_EQ(static_cast<FakeHsm&>(*configured->second).last_timeout,
              std::chrono::nanoseconds(std::chrono::seconds(5)));
}

// The key keeps its handle as bytes 01 to 08, highest first. The record is written lowest byte
// first, so the number put into it has to be byte-swapped, 0x0807060504030201, for the same bytes
// to come out. The loop does that writing by shifts, which makes the test independent of the
// host's own byte order.
TEST(KeyCache, TheRecordHoldsTheHandleBytesInBigEndianOrder) {
    const auto key = persistent_key(0x0102030405060708, {});
    const std::uint64_t handle = server_key_cache::big_endian_record_handle(key);
    // The record's first 8 bytes, host (little-endian) order, as the key-cache message lays them.
    std::array<std::uint8_t, 8> record{};
    for (std::size_t i = 0; i < 8; ++i) record[i] = static_cast<std::uint8_t>(handle >> (8 * i));
    EXPECT_EQ(record, key.hsm_handle());
}

// ---------------------------------------------------------------- ephemeral keys of a session

TEST(EphemeralKeys, CloseDeletesEachLiveKeyOnItsHsmAndEmptiesTheTracker) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto internal = session->internal();
    const auto first = connection_to(*cluster->hsms[0]);
    const auto second = connection_to(*cluster->hsms[1]);
    // These two keys are held in variables because the tracker does not keep a key alive. The
    // connections above are held for the same reason, since a deletion needs the HSM that its key
    // is bound to.
    const auto kept = ephemeral_key(0x20001, first);
    const auto refused = ephemeral_key(0x20002, second);
    run(internal->track_ephemeral_key(kept));
    run(internal->track_ephemeral_key(refused));
    run(internal->track_ephemeral_key(ephemeral_key(0x20003, first)));  // dropped at once
    run(internal->track_ephemeral_key(persistent_key(5, {0})));         // not tracked
    // The count covers entries, not live keys: the two held keys and the one already destroyed
    // make three. The persistent key adds nothing, because it must outlive the session.
    EXPECT_EQ(run(internal->tracked_ephemeral_keys()), 3u);

    std::vector<std::pair<std::uint64_t, std::string>> deletions;
    // Stands in for the real deletion: it notes the handle with the HSM that was asked and refuses
    // one of the keys. The lambda captures `deletions` by reference, so that vector has to outlive
    // each close.
    const EphemeralKeyDeleter deleter =
        [&](std::shared_ptr<EphemeralHsmKey> key,
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<void, std::string>> {
        const auto handle = object::key::handle_of(key->hsm_handle());
        deletions.emplace_back(handle, connection->address());
        // One refused deletion must neither stop the others nor make the close fail; the close
        // below still succeeds.
        if (handle == 0x20002) co_return std::unexpected("refused");
        co_return std::expected<void, std::string>{};
    };
    ASSERT_TRUE(run(session->close_session(deleter)));
    // Sorted first, so that the test does not depend on the order in which the keys are deleted.
    // The destroyed key 0x20003 does not appear, and each of the others went to its own HSM.
    std::sort(deletions.begin(), deletions.end());
    EXPECT_EQ(deletions, (std::vector<std::pair<std::uint64_t, std::string>>{
                             {0x20001, "10.0.0.1"}, {0x20002, "10.0.0.2"}}));
    // The refused key is dropped from the tracker as well, so a later close does not try it again.
    EXPECT_EQ(run(internal->tracked_ephemeral_keys()), 0u);

    deletions.clear();
    // Closing twice is allowed: the second call succeeds and finds no key to delete.
    ASSERT_TRUE(run(session->close_session(deleter)));
    EXPECT_TRUE(deletions.empty());
}

// Runs a clean-up and notes when it finishes. It is a separate coroutine whose arguments are
// copied into its frame, so the session stays alive across the wait; the event list is a plain
// pointer and must outlive the call. The deleter is empty because the earlier clean-up should
// leave no key to delete.
boost::asio::awaitable<void> clean_up_and_note(std::shared_ptr<RirazuSessionInternal> session,
                                               std::vector<std::string>* events) {
    co_await session->clean_up_ephemeral_keys({});
    events->push_back("second clean-up done");
}

TEST(EphemeralKeys, ACleanUpWaitsUntilAnEarlierOneHasDeletedItsKeys) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cluster = cluster_of(1);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto internal = session->internal();
    const auto link = connection_to(*cluster->hsms[0]);
    const auto key = ephemeral_key(0x20001, link);
    run(internal->track_ephemeral_key(key));

    std::vector<std::string> events;
    // Notes its start and end with a pause between them, so the order of the events shows whether
    // another clean-up got through meanwhile. It also takes the session's debug text while the
    // tracker is held: the text must report the lock instead of waiting for it, as waiting here
    // would never end.
    const EphemeralKeyDeleter slow =
        [&](std::shared_ptr<EphemeralHsmKey>,
            ConnectionPtr) -> boost::asio::awaitable<std::expected<void, std::string>> {
        events.push_back("deleting");
        // A log line during the clean-up does not wait for the tracker.
        events.push_back(
            internal->debug().contains("ephemeral_key_tracker: Mutex { data: <locked> }")
                ? "tracker locked"
                : internal->debug());
        // The wait gives control back to the io_context, so the second clean-up gets its chance to
        // run. Without a suspension the events could come out in the right order even if no lock
        // were held.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
        events.push_back("deleted");
        co_return std::expected<void, std::string>{};
    };
    // The operator starts both clean-ups and waits for both. The second one has to finish after
    // "deleted", which shows that the tracker stays locked during the deletions and not only while
    // the keys are taken out.
    run(internal->clean_up_ephemeral_keys(slow) && clean_up_and_note(internal, &events));
    EXPECT_EQ(events, (std::vector<std::string>{"deleting", "tracker locked", "deleted",
                                                "second clean-up done"}));
}

TEST(EphemeralKeys, ALostHsmUnbindsOnlyTheKeysThatLivedOnIt) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto internal = session->internal();
    const auto lost = connection_to(*cluster->hsms[0]);
    const auto kept = connection_to(*cluster->hsms[1]);
    const auto on_lost = ephemeral_key(0x20001, lost);
    const auto on_kept = ephemeral_key(0x20002, kept);
    run(internal->track_ephemeral_key(on_lost));
    run(internal->track_ephemeral_key(on_kept));

    // The clean-up is given a new connection object to the same server, as after a reconnect, so
    // keys have to be matched by server and not by object.
    run(internal->clean_up_ephemeral_keys_for_hsm_connection(connection_to(*cluster->hsms[0])));
    EXPECT_FALSE(on_lost.ephemeral()->hsm_connection());
    // An unbound key cannot be moved to another HSM, because the key existed only on the lost one.
    // The choice therefore reports that no HSM matches, while the other key still resolves to its
    // own.
    EXPECT_EQ(run(internal->get_hsm_connection_for_key(on_lost)).error().variant(),
              GetHsmConnectionError::Variant::NoMatchingHsmFound);
    EXPECT_EQ((*run(internal->get_hsm_connection_for_key(on_kept)))->address(), "10.0.0.2");
    EXPECT_EQ(run(internal->tracked_ephemeral_keys()), 2u);  // forgotten, not untracked
}

TEST(DebugForms, KeysPrintTheirConnectionRecordButNotTheConnection) {
    auto link = connection_to(FakeHsm("10.0.0.9", 0));
    const auto key = ephemeral_key(0x20001, link);
    // The handle 0x20001 prints as eight bytes with the highest first. The connection shows only
    // as a weak reference, so its address does not appear in the text.
    const std::string bound =
        "Ephemeral(EphemeralHsmKey { hsm_handle: [0, 0, 0, 0, 0, 2, 0, 1], hsm_connection: "
        "RwLock { data: Some((Weak)) } })";
    EXPECT_EQ(key.debug(), bound);
    key.ephemeral()->cleanup_hsm_connection_if_present(*link);
    EXPECT_EQ(key.debug(),
              "Ephemeral(EphemeralHsmKey { hsm_handle: [0, 0, 0, 0, 0, 2, 0, 1], hsm_connection: "
              "RwLock { data: None } })");
    // A record whose connection has gone still names it.
    const auto orphan = ephemeral_key(0x20001, connection_to(FakeHsm("10.0.0.9", 0)));
    EXPECT_EQ(orphan.debug(), bound);

    // The nodes are given as 3, 1 and print as 1, 3, so the text does not depend on the order in
    // which they were added. 0x1234 ends in the bytes 18 and 52.
    EXPECT_EQ(persistent_key(0x1234, {3, 1}).debug(),
              "Persistent(PersistentHsmKey { hsm_handle: [0, 0, 0, 0, 0, 0, 18, 52], "
              "available_nodes: {1: (), 3: ()} })");
}

// ---------------------------------------------------------------- masked users

TEST(MaskedUser, AnHsmRecordMatchesTheExportedUserOnlyInEveryPoint) {
    // The baseline export, on which the variants below are built. Each variant changes one
    // property, so a row that fails points at one comparison.
    ClusterUser exported;
    exported.username = "alice";
    exported.role = Role::crypto_user();
    // Builds one HSM's record of a user. The two flags default to unset, which agrees with the
    // baseline export, so a row names only what differs.
    const auto record = [](std::string name, orvo_api_sys::UserType type, std::uint32_t count,
                           bool mfa = false, bool quorum = false) {
        UserInfo info;
        info.username = *orvo_api_sys::Username::try_from(name);
        info.user_type = type;
        info.status_value = count;
        info.status_bit30 = mfa;
        info.status_high = quorum;
        return info;
    };
    using orvo_api_sys::UserType;
    // An exported user, one HSM's record, and whether the two count as the same user. `what`
    // labels the failure message.
    struct Case {
        const char* what;
        ClusterUser user;
        UserInfo record;
        bool consistent;
    };
    auto at_limit = exported;
    at_limit.count_at_limit = Agreement::Yes;
    auto partial = exported;
    partial.partial_coverage = true;
    auto differs = exported;
    differs.mfa = Agreement::Differs;
    auto no_role = exported;
    no_role.role.reset();
    // The failure count itself is not compared, only whether it has reached 5: a record with 4
    // matches an export below the limit and not one at the limit, and with 5 it is the other way
    // round. An export on which the HSMs disagreed, in role, MFA or coverage, matches none of the
    // records here, since there is no agreed value to compare with.
    const Case cases[] = {
        {"same", exported, record("alice", UserType::CN_CRYPTO_USER, 4), true},
        {"other name", exported, record("alicia", UserType::CN_CRYPTO_USER, 0), false},
        {"other role", exported, record("alice", UserType::CN_CRYPTO_OFFICER, 0), false},
        {"count reached 5", exported, record("alice", UserType::CN_CRYPTO_USER, 5), false},
        {"count at limit on both", at_limit, record("alice", UserType::CN_CRYPTO_USER, 5), true},
        {"count below 5 against at limit", at_limit, record("alice", UserType::CN_CRYPTO_USER, 4),
         false},
        {"mfa set on the HSM only", exported, record("alice", UserType::CN_CRYPTO_USER, 0, true),
         false},
        {"quorum key on the HSM only", exported,
         record("alice", UserType::CN_CRYPTO_USER, 0, false, true), false},
        {"mfa differed at export", differs, record("alice", UserType::CN_CRYPTO_USER, 0), false},
        {"missing on some HSMs at export", partial, record("alice", UserType::CN_CRYPTO_USER, 0),
         false},
        {"roles differed at export", no_role, record("alice", UserType::CN_CRYPTO_USER, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_user::is_user_and_user_info_consistent(c.user, c.record), c.consistent)
            << c.what;
    }
}

TEST(MaskedUser, HsmRefusalsMapToTheOperationsErrors) {
    using kestrion_core::session::user_management::ExtractMaskedUserError;
    using kestrion_core::session::user_management::InsertMaskedUserError;
    using orvo_marshaling::object_extraction::ProcessExtractMaskedObjectResponseError;
    // A firmware refusal and the text that both the extraction and the insertion must give for it.
    struct Case {
        FirmwareError firmware;
        const char* text;  // what both operations report
    };
    const Case cases[] = {
        {FirmwareError(FwVariant::FunctionFailed, 1),
         "The requested function could not be performed."},
        {FirmwareError(FwVariant::DeviceFailure, 2), "A problem has occurred with the device."},
        {FirmwareError(FwVariant::UserNotLoggedIn),
         "The desired action cannot be performed because an appropriate user is not logged in."},
    };
    for (const auto& c : cases) {
        const FirmwareError& firmware = c.firmware;
        // The extraction gets its refusal wrapped in the error of the reply parser, while the
        // insertion gets the bare firmware error. The two take different paths and still have to
        // end in the same text.
        const auto extract =
            masked_user::process_extract_masked_object_response_error_to_extract_masked_user_error(
                ProcessExtractMaskedObjectResponseError(
                    ProcessExtractMaskedObjectResponseError::Variant::FirmwareError, firmware));
        const auto insert = masked_user::map_firmware_error_to_insert_masked_user_error(firmware);
        EXPECT_EQ(extract.message(), insert.message()) << firmware.debug();
        EXPECT_EQ(insert.message(), c.text) << firmware.debug();
    }
    // Any other refusal, a user that already exists included, is an internal error holding it.
    const FirmwareError exists(FwVariant::BadArguments, 0xA6);
    const auto insert = masked_user::map_firmware_error_to_insert_masked_user_error(exists);
    EXPECT_EQ(insert.variant(), InsertMaskedUserError::Variant::Provider);
    EXPECT_EQ(insert.message(), exists.message());
    // A reply that is not a refusal but cannot be read is the extraction's own failure.
    const auto unreadable =
        masked_user::process_extract_masked_object_response_error_to_extract_masked_user_error(
            ProcessExtractMaskedObjectResponseError(
                ProcessExtractMaskedObjectResponseError::Variant::InvalidObjectLen));
    EXPECT_EQ(unreadable.variant(), ExtractMaskedUserError::Variant::Extraction);
}

// The data points feed the choice of HSM, so an error caused by the user, such as a locked
// account, must not count against the connection. A reply that the HSM failed to process does
// count.
TEST(Metrics, OnlyHsmSideErrorsCount) {
    auto hsm = std::make_shared<FakeHsm>("h", 0);
    run(update_connection_metrics_from_kestrion_inner_error(
        LoginError(LoginError::Variant::UserLocked), hsm));
    EXPECT_EQ(hsm->error_metrics, 0);
    run(update_connection_metrics_from_kestrion_inner_error(
        FirmwareError(FwVariant::HsmResponseProcessing), hsm));
    EXPECT_EQ(hsm->error_metrics, 1);
}

TEST(SessionState, IdsTypesQuorumTokensAndInfo) {
    auto cluster = cluster_of(1);
    auto a = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto b = RirazuSession::open(cluster, SessionType::ReadOnly);
    // Ids come from one running counter shared by all sessions, so two sessions opened one after
    // the other differ by one. This holds only while no other session is opened in between.
    EXPECT_EQ(b->internal()->session_id(), a->internal()->session_id() + 1);
    EXPECT_EQ(a->session_type(), 0);
    EXPECT_EQ(b->session_type(), 1);
    EXPECT_TRUE(b->internal()->debug().starts_with("ReadOnly"));
    // The approval is stored under the number 3 and holds a token and a list of signatures, here
    // empty. The debug text below shows it under that key.
    b->internal()->set_last_approved_token(3, {{1, 2}, {}});
    EXPECT_EQ(b->internal()->debug(),
              fmt::format("ReadOnly(RirazuSessionInternal {{ provider_connection: (Weak), "
                          "session_id: ProviderSessionId {{ inner: {} }}, ephemeral_key_tracker: "
                          "Mutex {{ data: [] }}, approved_quorum_token_tracker: Mutex {{ data: "
                          "{{3: QuorumApproval {{ token: [1, 2], signatures: [] }}}} }}, "
                          "retry_strategy: None }})",
                          b->internal()->session_id()));

    kestrion_core::session::quorum::QuorumApproval first{{1}, {}};
    a->internal()->set_last_approved_token(3, first);
    // Each number keeps only its latest approval, so this one replaces `first`.
    a->internal()->set_last_approved_token(3, {{2}, {}});
    EXPECT_EQ(a->internal()->get_last_approved_token(3)->token, Bytes{2});
    // Clearing a number that has no approval is accepted and does nothing visible; the next line
    // removes the one that exists.
    a->internal()->clear_last_approved_token(4);
    a->internal()->clear_last_approved_token(3);
    EXPECT_FALSE(a->internal()->get_last_approved_token(3));

    // The state is worked out at each call from the credential stored in the cluster, which all
    // its sessions share. The credential is set directly here, with no login, and the same
    // read-write session goes from 2 to 4. The read-only session sees that credential too and
    // reports an error, as an officer is not allowed there.
    EXPECT_EQ(run(a->get_session_info())->state, 2u);
    cluster->stored.credential = credential("co", "pw", 2);
    EXPECT_EQ(run(a->get_session_info())->state, 4u);
    EXPECT_EQ(run(b->get_session_info()).error().variant(),
              errors::SessionInfoError::Variant::CryptoOfficerOnReadOnlySession);

    // The number decides and the name is used only in the text. The check looks at the cluster's
    // current features, so the same session passes as soon as 5 is added.
    auto refused = a->internal()->validate_feature<LoginError>(5, "insert masked user");
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: insert masked user.");
    cluster->features = {5};
    EXPECT_TRUE(a->internal()->validate_feature<LoginError>(5, "insert masked user"));
}

// ---------------------------------------------------------------- login and logout

TEST(Login, OneAcceptingHsmIsEnoughAndRefusersAreMarked) {
    auto cluster = cluster_of(3);
    // One HSM accepts and the other two refuse for different reasons. One acceptance is enough for
    // login to succeed, but each refusing HSM must leave the Ready state so that it is not used as
    // if it were logged in.
    cluster->hsms[1]->status[kLogin] = kLoginFailure;
    cluster->hsms[2]->status[kLogin] = kUserAlreadyLoggedIn;
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    ASSERT_TRUE(run(session->login(credential("Alice", "secret"))));
    EXPECT_EQ(cluster->hsms[0]->state, "Ready");
    EXPECT_EQ(cluster->hsms[1]->state, "FailedAuthentication");
    EXPECT_EQ(cluster->hsms[2]->state, "Disconnected");
    // The name was given as "Alice" and is kept in lower case.
    EXPECT_EQ(std::string(run(session->last_logged_in_username())->view()), "alice");
    EXPECT_EQ(*run(session->last_logged_in_role()), kestrion_core::Role::crypto_user());

    // The login request carries the ciphertext bound to this HSM's handle and bytes 4-7 value.
    const auto& payload = cluster->hsms[0]->last_login_payload;
    ASSERT_GE(payload.size(), 32u);
    // The password takes 6 bytes and the trailer 8, so 14 are known and 2 pad bytes fill the
    // block. IV and ciphertext therefore take 16 + 16 = 32 bytes, the window that the loop below
    // moves over the payload.
    const Bytes expected_plain{'s', 'e', 'c', 'r', 'e', 't', 0, 0, 1, 2, 0x0A, 0x0B, 0x0C, 0x0D};
    bool found = false;
    // The test does not fix where in the payload the ciphertext lies, so every offset is tried as
    // the start of an IV. The bound at + 32 keeps both the IV and the block inside the payload.
    for (std::size_t at = 0; at + 32 <= payload.size() && !found; ++at) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, cluster->hsms[0]->key.data(),
                           payload.data() + at);
        // With padding on, OpenSSL holds back the last block until the final call, and `plain`
        // would stay empty. With it off the single block comes out at once, also for the wrong
        // offsets, where it is just noise.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        Bytes plain(16);
        int n = 0;
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, payload.data() + at + 16, 16);
        found = Bytes(plain.begin(), plain.begin() + 14) == expected_plain;
    }
    EXPECT_TRUE(found)
        << "no IV || ciphertext bound to handle 258 and value 0x0A0B0C0D in the login";

    // The stricter form of login fails as soon as any HSM refuses, though the cluster is set up as
    // before. It reports 2 failures of 3, and the error it carries is the second HSM's wrong
    // credentials and not the third's "already logged in".
    auto any = run(session->login_get_any_error(credential("alice", "secret")));
    ASSERT_FALSE(any);
    const auto& failure = std::get<ClusterLoginFailure>(any.error());
    EXPECT_EQ(failure.failed, 2u);
    EXPECT_EQ(failure.total, 3u);
    EXPECT_EQ(failure.error.variant(), LoginError::Variant::IncorrectAuthenticationCredentials);
}

TEST(Login, EveryRefusalFailsAndChangesNothing) {
    auto cluster = cluster_of(2);
    for (auto& hsm : cluster->hsms) hsm->status[kLogin] = kLoginFailure;
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    auto refused = run(session->login(credential("alice", "secret")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Incorrect authentication credentials");
    // When every HSM refuses, the credentials are taken to be wrong and not the HSMs. They stay
    // Ready, unlike the single refuser in the test above, and no credential is stored.
    EXPECT_EQ(cluster->hsms[0]->state, "Ready");
    EXPECT_FALSE(cluster->stored.credential);

    UserCredential no_password = credential("alice", "x");
    no_password.password.reset();
    // The HSMs would now accept a login, so the refusal of a credential without a password can
    // only come from the client. The count of one below confirms that no second request was sent.
    for (auto& hsm : cluster->hsms) hsm->status.clear();
    EXPECT_EQ(run(session->login(std::move(no_password))).error().variant(),
              LoginError::Variant::IncorrectAuthenticationCredentials);
    EXPECT_EQ(cluster->hsms[0]->seen[kLogin], 1);  // only the first attempt reached the HSM
}

TEST(Login, FirmwareErrorsMapToLoginErrors) {
    using LV = LoginError::Variant;
    // Two different firmware errors, with codes 163 and 129, both end as incorrect credentials.
    // "Already logged in" stays split in two, since the same user and another user call for
    // different action by the caller.
    const std::pair<FirmwareError, LV> cases[] = {
        {FirmwareError(FwVariant::InvalidUserType, 1), LV::InvalidRole},
        {FirmwareError(FwVariant::AnotherUserAlreadyLoggedIn), LV::AnotherUserAlreadyLoggedIn},
        {FirmwareError(FwVariant::UserAlreadyLoggedIn), LV::AlreadyLoggedIn},
        {FirmwareError(FwVariant::LoginFailure, 163), LV::IncorrectAuthenticationCredentials},
        {FirmwareError(FwVariant::InvalidInputData, 129), LV::IncorrectAuthenticationCredentials},
        {FirmwareError(FwVariant::UserLocked), LV::UserLocked},
        {FirmwareError(FwVariant::HsmResponseProcessing), LV::InternalError},
    };
    for (const auto& [firmware, expected] : cases) {
        EXPECT_EQ(map_firmware_error_to_login_error(firmware, kestrion_core::Role::crypto_user())
                      .variant(),
                  expected)
            << firmware.debug();
    }
    // The role passed to the mapping is there for this message, which names the role the HSM did
    // not accept.
    EXPECT_EQ(map_firmware_error_to_login_error(FirmwareError(FwVariant::InvalidUserType, 1),
                                                kestrion_core::Role::crypto_user())
                  .message(),
              "Invalid Role CryptoUser");
}

TEST(Logout, NeedsALoginThenClearsAndReconnects) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    // Without a stored login the call ends in the client, and no HSM receives a logout.
    EXPECT_EQ(run(session->logout()).error().message(), "No valid login found to logout");
    EXPECT_EQ(cluster->hsms[0]->seen[kLogout], 0);

    ASSERT_TRUE(run(session->login(credential("alice", "secret"))));
    // The second HSM answers 0x90 without mutual TLS, which does not count as logged out, but the
    // first HSM accepts and that is enough. The credential is cleared and both connections are set
    // up anew, the refusing one included.
    cluster->hsms[1]->status[kLogout] = 0x90;
    cluster->hsms[1]->mutual_tls = false;
    ASSERT_TRUE(run(session->logout()));
    EXPECT_FALSE(cluster->stored.credential);
    EXPECT_EQ(cluster->hsms[0]->reconnects, 1);
    EXPECT_EQ(cluster->hsms[1]->reconnects, 1);

    ASSERT_TRUE(run(session->login(credential("alice", "secret"))));
    // When every HSM refuses, the logout fails and the credential stays, so the caller can try
    // again.
    for (auto& hsm : cluster->hsms) hsm->status[kLogout] = kLoginFailure;
    ASSERT_FALSE(run(session->logout()));
    EXPECT_TRUE(cluster->stored.credential);
}

// The end-to-end layer reports a refused request as a server response error, not as a reply.
TEST(Logout, MutualTlsInvalidSessionCountsAsLoggedOut) {
    const FirmwareError invalid_session(FwVariant::InvalidSession, 0x90);
    // How one HSM answers the logout. A refusal is reported by the channel in place of a reply;
    // without one, `status` is the status of an ordinary reply.
    struct Hsm {
        bool mutual_tls;
        std::optional<FirmwareError> refusal;  // the channel's answer to the logout
        std::uint32_t status = 0;              // else the reply's status
    };
    struct Case {
        const char* what;
        Hsm first, second;
        bool logged_out;
    };
    // An HSM counts as logged out only if it uses mutual TLS and the code is exactly 0x90. The
    // same code without mutual TLS fails, and so does 0x91, although it has the same
    // InvalidSession variant. The last row shows that one such HSM is enough even when the other
    // refuses.
    const Case cases[] = {
        {"both mTLS answer 0x90", {true, invalid_session}, {true, invalid_session}, true},
        {"0x90 without mTLS fails", {false, invalid_session}, {false, invalid_session}, false},
        {"another InvalidSession code fails",
         {true, FirmwareError(FwVariant::InvalidSession, 0x91)},
         {true, FirmwareError(FwVariant::InvalidSession, 0x91)},
         false},
        {"the mTLS 0x90 alone carries the logout",
         {false, std::nullopt, kLoginFailure},
         {true, invalid_session},
         true},
    };
    for (const auto& c : cases) {
        auto cluster = cluster_of(2);
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        // The login comes before the faults are set up. Without a stored login the logout would
        // stop in the client and no HSM would be asked.
        ASSERT_TRUE(run(session->login(credential("alice", "secret"))));
        for (std::size_t i = 0; i < 2; ++i) {
            const Hsm& setup = i == 0 ? c.first : c.second;
            auto& hsm = *cluster->hsms[i];
            hsm.mutual_tls = setup.mutual_tls;
            if (setup.refusal)
                hsm.send_failures.emplace(kLogout,
                                          HsmConnectionError::server_response(*setup.refusal));
            hsm.status[kLogout] = setup.status;
        }
        auto result = run(session->logout());
        // The second HSM is asked in every row, so a failure on the first must not end the round.
        EXPECT_EQ(cluster->hsms[1]->seen[kLogout], 1) << c.what;
        if (c.logged_out) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().message();
            EXPECT_FALSE(cluster->stored.credential) << c.what;
            EXPECT_EQ(cluster->hsms[0]->reconnects + cluster->hsms[1]->reconnects, 2) << c.what;
        } else {
            // The first HSM's converted channel error; the login stays.
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().variant(), LogoutError::Variant::Provider) << c.what;
            // Reading the refusal here relies on each failing row giving one for the first HSM. A
            // new failing row that uses only `status` would have nothing to read.
            EXPECT_EQ(result.error().message(),
                      HsmConnectionError::server_response(*c.first.refusal).message())
                << c.what;
            EXPECT_TRUE(cluster->stored.credential) << c.what;
            EXPECT_EQ(cluster->hsms[0]->reconnects, 0) << c.what;
        }
    }
}

// ---------------------------------------------------------------- users

TEST(Users, ListingFollowsPagesAndMergesHsms) {
    auto cluster = cluster_of(2);
    std::vector<Record> first_page;
    for (std::uint32_t i = 1; i <= 200; ++i) first_page.push_back({i, 1, "u" + std::to_string(i)});
    // The first HSM reports 201 users but delivers 200 in its first page, so a second request is
    // needed for the admin. The second HSM knows two of these names, under other details: its
    // admin has type 6 instead of 2 and has status bit 30 set.
    cluster->hsms[0]->pages = {first_page, {{300, 2, "admin"}}};
    cluster->hsms[0]->page_count = 201;
    cluster->hsms[1]->set_users({{1, 1, "u1"}, {2, 6, "admin", (1u << 30)}});
    auto session = RirazuSession::open(cluster, SessionType::ReadOnly);
    auto users = run(session->list_users());
    ASSERT_TRUE(users);
    EXPECT_EQ(cluster->hsms[0]->seen[kList], 2);
    // Users are merged by name and not by id: the admin has id 300 on one HSM and 2 on the other
    // and still counts once. So 201 from the first HSM and 2 from the second make 201.
    EXPECT_EQ(users->size(), 201u);
    for (const auto& user : *users) {
        if (user.username == "u1") {
            EXPECT_FALSE(user.partial_coverage);
        }
        if (user.username == "u2") {
            EXPECT_TRUE(user.partial_coverage);
        }
        if (user.username == "admin") {
            // The HSMs disagree about the admin, so the merged entry has no role at all instead of
            // one side's value, and MFA is marked as differing. Code that reads the role must be
            // ready for it to be empty.
            EXPECT_FALSE(user.role.has_value());
            EXPECT_EQ(user.mfa, Agreement::Differs);
        }
    }

    // A table that never completes is asked 1025 times.
    cluster->hsms[1]->pages = {};
    cluster->hsms[1]->page_count = 5;
    cluster->hsms[1]->list_page_index = 0;
    // The HSM claims five users and never delivers one, so the total is never reached. This goes
    // straight to the listing of one HSM, and the bound on the requests turns an endless loop into
    // an error.
    auto endless = run(list_users(cluster->hsms[1], 1));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), "The requested function could not be performed.");
}

TEST(Users, CreateDeleteAndChangeAcrossHsms) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    // Nobody is logged in yet, and the call reports that an admin is needed.
    EXPECT_EQ(
        run(session->create_user("bob", SecretString("pw"), kestrion_core::Role::crypto_user()))
            .error()
            .message(),
        "An Admin must be logged in to create a user");
    ASSERT_TRUE(run(session->login(credential("admin", "pw", 2))));

    // Gives each HSM a new user table and sets the request counters to zero, so that the counts
    // after a step belong to that step alone. The login made above stays in place.
    const auto reset = [&](std::vector<Record> a, std::vector<Record> b) {
        cluster->hsms[0]->set_users(std::move(a));
        cluster->hsms[1]->set_users(std::move(b));
        for (auto& hsm : cluster->hsms) hsm->seen.clear();
    };
    // Present on one HSM: created on the other; on both: duplicate; other role: mismatch.
    reset({{1, 1, "bob"}}, {});
    // The name is folded to lower case before the comparison, so "Bob" is found as "bob" on the
    // first HSM. Only the second HSM, which lacks the user, gets a create.
    ASSERT_TRUE(
        run(session->create_user("Bob", SecretString("pw"), kestrion_core::Role::crypto_user())));
    EXPECT_EQ(cluster->hsms[0]->seen[kCreate], 0);
    EXPECT_EQ(cluster->hsms[1]->seen[kCreate], 1);
    reset({{1, 1, "bob"}}, {{1, 1, "bob"}});
    EXPECT_EQ(
        run(session->create_user("bob", SecretString("pw"), kestrion_core::Role::crypto_user()))
            .error()
            .message(),
        "This user already exists");
    // A user of the same name with another role on any HSM blocks the create, even though the
    // first HSM has no such user. Going ahead would leave one name with two roles in the cluster.
    reset({}, {{1, 2, "bob"}});
    EXPECT_EQ(
        run(session->create_user("bob", SecretString("pw"), kestrion_core::Role::crypto_user()))
            .error()
            .message(),
        "This user already exists with a different role");
    reset({}, {});
    cluster->hsms[0]->status[kCreate] = kUserExists;  // counts like an HSM that had the user
    ASSERT_TRUE(
        run(session->create_user("bob", SecretString("pw"), kestrion_core::Role::crypto_user())));
    EXPECT_EQ(
        run(session->create_user("bob", SecretString("a:b"), kestrion_core::Role::crypto_user()))
            .error()
            .message(),
        "Invalid password. Invalid character ':'");
    // The longest name allowed has 31 characters, so 32 is the first length refused.
    EXPECT_EQ(run(session->create_user(std::string(32, 'a'), SecretString("pw"),
                                       kestrion_core::Role::crypto_user()))
                  .error()
                  .message(),
              "Invalid username length: 32. Maximum allowed length is: 31.");

    reset({}, {});
    EXPECT_EQ(
        run(session->delete_user("bob", kestrion_core::Role::crypto_user())).error().message(),
        "Specified user does not exist");
    // The stated role agrees with the listed type 6, so this is not a role mismatch: an admin that
    // has not been activated cannot be deleted at all.
    reset({{1, 6, "admin2"}}, {});
    EXPECT_EQ(run(session->delete_user("admin2", kestrion_core::Role::unactivated_admin()))
                  .error()
                  .message(),
              "Specified user cannot be deleted");
    reset({{1, 1, "bob"}}, {{1, 1, "bob"}});
    ASSERT_TRUE(run(session->delete_user("bob", kestrion_core::Role::crypto_user())));
    EXPECT_EQ(cluster->hsms[1]->seen[kDelete], 1);

    // Status bit 30 marks MFA. One HSM with the bit set is enough to refuse the change, even in
    // Confirmed mode.
    reset({{1, 1, "bob", 1u << 30}}, {{1, 1, "bob"}});
    EXPECT_EQ(run(session->change_user_password("bob", SecretString("new"), 1,
                                                PasswordChangeMode::Confirmed))
                  .error()
                  .variant(),
              ModifyUserError::Variant::MfaEnabled);
    // Status bit 31 stops an unconfirmed change with QuorumChange. The same tables pass in the
    // next step once the mode is Confirmed, so this is a question to the caller and not a final
    // refusal, unlike the MFA bit above.
    reset({{1, 1, "bob", 1u << 31}}, {{1, 1, "bob"}});
    EXPECT_EQ(run(session->change_user_password("bob", SecretString("new"), 1,
                                                PasswordChangeMode::Unconfirmed))
                  .error()
                  .variant(),
              ModifyUserError::Variant::QuorumChange);
    reset({{1, 1, "bob", 1u << 31}}, {{1, 1, "bob"}});
    ASSERT_TRUE(run(session->change_user_password("bob", SecretString("new"), 1,
                                                  PasswordChangeMode::Confirmed)));
    EXPECT_EQ(cluster->hsms[0]->seen[kChange], 1);
    EXPECT_EQ(cluster->hsms[1]->seen[kChange], 1);
    // The table lists this user as type 3 while the call asks for type 2, and the change is
    // accepted, so the two types count as the same kind of user here.
    reset({{1, 3, "co"}}, {{1, 3, "co"}});
    EXPECT_TRUE(run(session->change_user_password("co", SecretString("new"), 2,
                                                  PasswordChangeMode::Unconfirmed)));

    // Quorum minimum 2: another user's password needs approval; one's own does not.
    session->set_quorum_minimum([]() -> boost::asio::awaitable<std::uint8_t> { co_return 2; });
    reset({{1, 1, "bob"}}, {{1, 1, "bob"}});
    EXPECT_EQ(run(session->change_user_password("bob", SecretString("new"), 1,
                                                PasswordChangeMode::Confirmed))
                  .error()
                  .message(),
              "Quorum approval is required for this operation");
    reset({{1, 2, "admin"}}, {{1, 2, "admin"}});
    EXPECT_TRUE(run(session->change_user_password("admin", SecretString("new"), 2,
                                                  PasswordChangeMode::Confirmed)));
}

TEST(Users, CreateRefusalsMapToCreateErrors) {
    using CV = CreateUserError::Variant;
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    ASSERT_TRUE(run(session->login(credential("admin", "pw", 2))));
    // The first HSM accepts the create in each row and the second gives `status`. `creates_sent`
    // counts both HSMs together.
    struct Case {
        const char* name;
        std::uint32_t status;  // the second HSM's answer to the create
        CV expected;
        std::string text;
        int creates_sent;
    };
    // The code decides and not only the firmware variant: 129 is reported as a password length
    // problem, while 0xAC, also InvalidInputData, stays a provider error with the firmware's text.
    // 0xA1 reports a lost admin login although the client still has its credential stored.
    const Case cases[] = {
        {"bob", 255, CV::Credentials, "Invalid password length", 2},
        {"bob", 129, CV::Credentials, "Invalid password length", 2},
        {"bob", 0xAC, CV::Provider, FirmwareError(FwVariant::InvalidInputData, 0xAC).message(), 2},
        {"bob", 199, CV::Provider, FirmwareError(FwVariant::BadArguments, 199).message(), 2},
        {"bob", 0xA1, CV::AdminNotLoggedIn, "An Admin must be logged in to create a user", 2},
        // Passes the client's name checks and the listing, refused by the request builder.
        {"bob-1", 0, CV::Credentials, "Invalid username. Allowed characters are: a-z, A-Z, 0-9, _",
         0},
    };
    for (const auto& c : cases) {
        // The tables are emptied for each row. Otherwise a user left over from the row before
        // could be reported as a duplicate before any create is sent.
        for (auto& hsm : cluster->hsms) {
            hsm->set_users({});
            hsm->seen.clear();
        }
        cluster->hsms[1]->status[kCreate] = c.status;
        auto result = run(session->create_user(c.name, SecretString("pw"), Role::crypto_user()));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().variant(), c.expected) << c.status;
        EXPECT_EQ(result.error().message(), c.text) << c.status;
        // Both HSMs are asked although the result is a failure. Unlike a login, where one
        // acceptance is enough, one refused create makes the whole call fail.
        EXPECT_EQ(cluster->hsms[0]->seen[kCreate] + cluster->hsms[1]->seen[kCreate], c.creates_sent)
            << c.status;
        // The table was listed in each row, including the one whose name the request builder
        // refuses. That refusal therefore comes after the listing and before any create.
        EXPECT_EQ(cluster->hsms[1]->seen[kList], 1) << c.status;
    }
}

TEST(Users, DeleteRefusalsMapByTheUsersType) {
    using DV = DeleteUserError::Variant;
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    ASSERT_TRUE(run(session->login(credential("admin", "pw", 2))));
    // One delete with bob listed on both HSMs. The listed type is what the HSMs hold and `stated`
    // is what the caller claims; the last row sets them at odds.
    struct Case {
        std::uint32_t listed_type;  // bob's type on both HSMs
        Role stated;
        std::uint32_t status;        // the answer to the delete
        bool both;                   // both HSMs answer it, else only the second
        std::optional<DV> expected;  // none: success
        std::string text;
        int deletes_sent;
    };
    // Code 199 depends on the user's type: for a crypto user it means mapped keys, for an admin it
    // stays a provider error with the firmware's text. Code 200 means the same for both. A 206
    // from one HSM still counts as success, and only from both does it become "does not exist".
    // The role mismatch is found from the listing, so no delete is sent.
    const Case cases[] = {
        {1, Role::crypto_user(), 199, false, DV::UserHasMappedKeys,
         "Cannot delete a user with mapped keys", 2},
        {2, Role::admin(), 199, false, DV::Provider,
         FirmwareError(FwVariant::BadArguments, 199).message(), 2},
        {1, Role::crypto_user(), 200, false, DV::UserLoggedIn,
         "Specified user is currently logged in", 2},
        {2, Role::admin(), 200, false, DV::UserLoggedIn, "Specified user is currently logged in",
         2},
        // An HSM that answers the user does not exist counts like one without the user.
        {1, Role::crypto_user(), 206, false, std::nullopt, "", 2},
        {1, Role::crypto_user(), 206, true, DV::UserDoesNotExist, "Specified user does not exist",
         2},
        {2, Role::crypto_user(), 0, false, DV::RoleMismatch,
         "Existing user role does not the match the role provided to this command", 0},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 2; ++i) {
            auto& hsm = *cluster->hsms[i];
            hsm.set_users({{1, c.listed_type, "bob"}});
            hsm.seen.clear();
            // Reads as (both or second HSM) ? status : 0, so the first HSM accepts the delete
            // unless the row wants the answer from both.
            hsm.status[kDelete] = c.both || i == 1 ? c.status : 0;
        }
        const auto row = fmt::format("type {} status {}", c.listed_type, c.status);
        auto result = run(session->delete_user("bob", c.stated));
        if (c.expected) {
            ASSERT_FALSE(result) << row;
            EXPECT_EQ(result.error().variant(), *c.expected) << row;
            EXPECT_EQ(result.error().message(), c.text) << row;
        } else {
            EXPECT_TRUE(result) << row << ": " << result.error().message();
        }
        EXPECT_EQ(cluster->hsms[0]->seen[kDelete] + cluster->hsms[1]->seen[kDelete], c.deletes_sent)
            << row;
    }
}

TEST(Users, PasswordChangeRefusalsMapToModifyErrors) {
    using MV = ModifyUserError::Variant;
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    ASSERT_TRUE(run(session->login(credential("admin", "pw", 2))));
    const std::string invalid = "Either Username, Password, Public Key, or Signature was invalid";
    // The first HSM accepts the new password in each row and only the second gives `status`.
    struct Case {
        std::uint32_t status;  // the second HSM's answer to the change
        MV expected;
        std::string text;
    };
    // Here 0xAC is reported as invalid credentials, while the create above leaves it a provider
    // error, so the mapping belongs to the operation. Code 163 and 0x96 are both treated apart as
    // well: each is a login failure in the firmware's terms, but only 163 means that the input was
    // wrong.
    const Case cases[] = {
        {163, MV::Credentials, invalid},
        {206, MV::UserDoesNotExist, "Specified user does not exist"},
        {255, MV::Credentials, "Invalid password length"},
        {200, MV::UserLoggedIn, "Specified user is currently logged in"},
        {0xAC, MV::Credentials, invalid},
        {0x96, MV::Provider, FirmwareError(FwVariant::LoginFailure, 0x96).message()},
        {166, MV::Provider, FirmwareError(FwVariant::BadArguments, 166).message()},
    };
    for (const auto& c : cases) {
        for (auto& hsm : cluster->hsms) {
            hsm->set_users({{1, 1, "bob"}});
            hsm->seen.clear();
        }
        cluster->hsms[1]->status[kChange] = c.status;
        auto result = run(session->change_user_password("bob", SecretString("new"), 1,
                                                        PasswordChangeMode::Confirmed));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().variant(), c.expected) << c.status;
        EXPECT_EQ(result.error().message(), c.text) << c.status;
        // The first HSM keeps its change: nothing is undone.
        EXPECT_EQ(cluster->hsms[0]->seen[kChange], 1) << c.status;
    }
}

TEST(Users, ListingFailsWhenAnyHsmFails) {
    using LV = ListUsersError::Variant;
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadOnly);
    struct Case {
        std::uint32_t first, second;  // list statuses, 0 answering the table
        LV expected;
        std::string text;
    };
    // One failing HSM fails the whole listing, since a merged table without it would show its
    // users as partly covered. When both fail, as in the last row, the first HSM's error is the
    // one reported: 0xC0 and not 0x98.
    const Case cases[] = {
        {0, 0x98, LV::Device, "A problem has occurred with the device."},
        {0, 0xC0, LV::Provider, "The requested function could not be performed."},
        {0, 0xA6, LV::Provider, FirmwareError(FwVariant::BadArguments, 0xA6).message()},
        {0xC0, 0x98, LV::Provider, "The requested function could not be performed."},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 2; ++i) {
            auto& hsm = *cluster->hsms[i];
            hsm.set_users({{1, 1, "bob"}});
            const std::uint32_t status = i == 0 ? c.first : c.second;
            // A zero removes the entry left by an earlier row, so that the HSM answers with its
            // table again.
            if (status == 0)
                hsm.status.erase(kList);
            else
                hsm.status[kList] = status;
        }
        auto users = run(session->list_users());
        ASSERT_FALSE(users) << c.second;
        EXPECT_EQ(users.error().variant(), c.expected) << c.second;
        EXPECT_EQ(users.error().message(), c.text) << c.second;
    }
}

TEST(Users, ActivationUsesTheGivenInitialPasswordAndLogsOutOnFailure) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    cluster->hsms[0]->set_users({{1, 2, "admin"}});
    cluster->hsms[1]->set_users({{1, 2, "admin"}});
    // The admin has type 2 on both HSMs, which means it is already activated. The call ends after
    // the listing, and neither password is used.
    EXPECT_EQ(run(session->activate_cluster(SecretString("initial"), SecretString("new")))
                  .error()
                  .message(),
              "Cluster has already been activated");

    // The change fails (new password refused): the session is logged out again, not left as admin.
    for (auto& hsm : cluster->hsms) hsm->set_users({{1, 6, "admin"}});
    auto refused = run(session->activate_cluster(SecretString("initial"), SecretString("a:b")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid password. Invalid character ':'");
    EXPECT_FALSE(cluster->stored.credential);

    // The initial password refused everywhere: the login error is reported and the session stays
    // logged out (the login in place before was ended by the first logout).
    ASSERT_TRUE(run(session->login(credential("officer", "pw", 2))));
    for (auto& hsm : cluster->hsms) {
        hsm->set_users({{1, 6, "admin"}});
        // Each HSM refuses just one login. That one is used up by the attempt with "wrong", so the
        // last activation in this test can log in.
        hsm->login_failures_left = 1;
    }
    auto login_refused = run(session->activate_cluster(SecretString("wrong"), SecretString("new")));
    ASSERT_FALSE(login_refused);
    EXPECT_EQ(login_refused.error().message(), "Incorrect authentication credentials");
    EXPECT_FALSE(cluster->stored.credential);

    for (auto& hsm : cluster->hsms) {
        hsm->status.clear();
        hsm->set_users({{1, 6, "admin"}});
        hsm->pages.push_back({{1, 6, "admin"}});  // the change lists the table again
    }
    ASSERT_TRUE(run(session->activate_cluster(SecretString("initial"), SecretString("new"))));
    // The counters were not cleared in this test, so one means that neither failed activation
    // above ever sent a password change.
    EXPECT_EQ(cluster->hsms[0]->seen[kChange], 1);
    EXPECT_FALSE(cluster->stored.credential);
}

TEST(Users, ActivationOfAnActivatedClusterTouchesNoLogin) {
    auto cluster = cluster_of(2);
    auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
    ASSERT_TRUE(run(session->login(credential("officer", "pw", 2))));
    struct Case {
        const char* what;
        std::vector<Record> first, second;
    };
    // Activation goes ahead only if a user named "admin" has type 6 on every HSM. Each other
    // picture is reported as already activated, also when the name is absent or when the HSMs
    // disagree and the merged user therefore has no role.
    const Case cases[] = {
        {"admin activated", {{1, 2, "admin"}}, {{1, 2, "admin"}}},
        {"no admin", {{1, 2, "officer"}}, {{1, 2, "officer"}}},
        {"unactivated under another name", {{1, 6, "admin2"}}, {{1, 6, "admin2"}}},
        {"roles differ across HSMs", {{1, 6, "admin"}}, {{1, 2, "admin"}}},
    };
    for (const auto& c : cases) {
        cluster->hsms[0]->set_users(c.first);
        cluster->hsms[1]->set_users(c.second);
        // Cleared after the officer's login, so the zero counts below cover only what the
        // activation itself sent.
        for (auto& hsm : cluster->hsms) hsm->seen.clear();
        auto result = run(session->activate_cluster(SecretString("initial"), SecretString("new")));
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().variant(), ActivateClusterError::Variant::AlreadyActivated)
            << c.what;
        for (auto& hsm : cluster->hsms) {
            EXPECT_EQ(hsm->seen[kLogout] + hsm->seen[kLogin] + hsm->seen[kChange], 0) << c.what;
        }
        // The check comes before the first logout, so a refused activation must leave the officer
        // logged in.
        ASSERT_TRUE(cluster->stored.credential) << c.what;
        EXPECT_EQ(std::string(cluster->stored.credential->username->view()), "officer") << c.what;
    }
}

TEST(Users, ActivationReturnsTheFinalLogoutsError) {
    using AV = ActivateClusterError::Variant;
    // One fault for the last logout. With `link_lost` set the channel fails before any status is
    // given, so the status of 0 in that row is not used.
    struct Case {
        std::uint32_t status;  // every HSM's reply to the logout
        bool link_lost;        // the link is lost in place of that reply
        AV expected;
        std::string text;
    };
    const Case cases[] = {
        {kLoginFailure, false, AV::Provider,
         FirmwareError(FwVariant::LoginFailure, kLoginFailure).message()},
        {0xA0, false, AV::Provider, "No valid login found to logout"},
        {0, true, AV::Device,
         kestrion_core::CommonDeviceError(kestrion_core::CommonDeviceError::Variant::Disconnected)
             .message()},
    };
    for (const auto& c : cases) {
        // Nobody logged in: the first logout sends nothing, so only the final one meets the fault.
        auto cluster = cluster_of(2);
        auto session = RirazuSession::open(cluster, SessionType::ReadWrite);
        for (auto& hsm : cluster->hsms) {
            hsm->set_users({{1, 6, "admin"}});
            hsm->pages.push_back({{1, 6, "admin"}});  // the change lists the table again
            hsm->status[kLogout] = c.status;
            if (c.link_lost)
                hsm->send_failures.emplace(
                    kLogout, HsmConnectionError(HsmConnectionError::Variant::Disconnected));
        }
        // The login and the password change succeed and only the closing logout fails, and its
        // error becomes the result. An error from this call does not mean that the password is
        // unchanged: the counts below show one change on each HSM.
        auto result = run(session->activate_cluster(SecretString("initial"), SecretString("new")));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().variant(), c.expected) << c.status;
        EXPECT_EQ(result.error().message(), c.text) << c.status;
        for (auto& hsm : cluster->hsms) {
            EXPECT_EQ(hsm->seen[kChange], 1) << c.status;  // every HSM has the new password
            EXPECT_EQ(hsm->seen[kLogout], 1) << c.status;
        }
    }
}

// With no HSM to ask, each single-HSM service answers the connection choice by its own rule:
// random generation keeps the choice error whole, the one-HSM attribute read reports the key as
// not found; neither sends anything.
TEST(SingleHsmServices, NoConnectionToChoose) {
    auto cluster = cluster_of(1);
    cluster->hsms[0]->healthy = false;
    auto session = RirazuSessionInternal::new_(cluster, SessionType::ReadWrite);
    // The only HSM is unhealthy, so no connection can be chosen and no random bytes are requested.
    auto random = run(object_services::generate_random(session, 16));
    ASSERT_FALSE(random);
    EXPECT_EQ(random.error().variant(),
              kestrion_core::session::random::RandomGenerationError::Variant::Internal);

    // A session key whose HSM has been cleaned up: no HSM matches it.
    auto healthy = cluster_of(1);
    auto other = RirazuSessionInternal::new_(healthy, SessionType::ReadWrite);
    auto link = connection_to(*healthy->hsms[0]);
    auto unbound = ephemeral_key(0x51, link);
    // The clean-up returns whether it unbound the key. The check makes sure that the read below
    // really starts from an unbound key; `link` itself is still alive.
    ASSERT_TRUE(unbound.ephemeral()->cleanup_hsm_connection_if_present(*link));
    auto read = run(object_services::get_all_key_attributes_weak(other, unbound));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Key with matching criteria not found");
    // Counts both clusters: the failed random request belongs to the first and the failed
    // attribute read to the second.
    EXPECT_EQ(cluster->hsms[0]->crypto_sends + healthy->hsms[0]->crypto_sends, 0);
}

// Cleaning up one HSM's connection unbinds the session keys that lived there and drops their
// operation trackers; a key of another HSM keeps both.
TEST(EphemeralKeys, ConnectionCleanUpUnbindsItsKeysAndTheirTrackers) {
    auto cluster = cluster_of(2);
    auto session = RirazuSessionInternal::new_(cluster, SessionType::ReadWrite);
    auto first = connection_to(*cluster->hsms[0]);
    auto second = connection_to(*cluster->hsms[1]);
    auto gone = ephemeral_key(0x61, first);
    auto kept = ephemeral_key(0x62, second);
    run(session->track_ephemeral_key(gone));
    run(session->track_ephemeral_key(kept));
    // A reference to the map shared through the cluster, so the later counts see what the clean-up
    // did to it. It is keyed by the key's handle, and tracking the two keys above has already
    // added their entries.
    const auto& trackers = cluster->shared_operations()->operation_trackers;
    ASSERT_EQ(trackers.count(0x61) + trackers.count(0x62), 2u);
    // The trackers have to go together with the binding: an operation in progress lived on the
    // lost HSM and cannot be carried on elsewhere. The key on the second HSM keeps both its
    // binding and its entry.
    run(session->clean_up_ephemeral_keys_for_hsm_connection(first));
    EXPECT_FALSE(gone.ephemeral()->hsm_connection());
    EXPECT_TRUE(kept.ephemeral()->hsm_connection());
    EXPECT_EQ(trackers.count(0x61), 0u);
    EXPECT_EQ(trackers.count(0x62), 1u);
}

}  // namespace
}  // namespace provider_orvo::session
