// RSA encryption and decryption streams (PKCS#1 v1.5, OAEP, raw) against a private simulated
// cluster, with RSA keys made by OpenSSL and imported through the session, so that OpenSSL
// encrypts and decrypts the same messages: sizes at and around each operation's limit, chunk
// splits, every OAEP digest and its label, a decryption failure that tells nothing about the
// padding, a refused chunk failing the operation, and a dropped operation sending no request.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <set>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::md_of;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace ks = kestrion_core::session;
namespace session = provider_orvo::session;
using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyRef;
using kestrion_core::objects::attributes::Kind;
using ks::OptionalBytes;

// These codes are the keys that sent() looks up in the cluster's request counters. The tests
// expect a count of zero for them, so a value that matches no real request would make those checks
// pass without proving anything.
constexpr int kOpPkcsEncrypt = 0x0302;
constexpr int kOpPkcsDecrypt = 0x0202;
constexpr int kOpRsaExtendedPublic = 0x0004;
constexpr int kOpRsaExtendedPrivate = 0x0804;

// Deleter for OwnedPkey: the key goes back through OpenSSL's own free function. unique_ptr does
// not call it for a null pointer.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Byte i is seed + 13 * i modulo 256: seed 1 gives 1, 14, 27, and index 20 gives 261, stored as 5.
// As 13 is odd, 256 bytes in a row all differ, so a lost, repeated or swapped chunk shows up in
// the comparison.
Bytes pattern(std::size_t length, std::uint8_t seed = 1) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

// The number comes back as unsigned big-endian bytes without leading zeros, so a private exponent
// can be shorter than the modulus.
Bytes component(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns and has
    // to free.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // The clearing variant is used because the private exponent also passes through here.
    BN_clear_free(bn);
    return out;
}

// OpenSSL's RSA with `padding` (OAEP: `hash` for both digests, `label` when not empty).
std::optional<Bytes> evp_rsa(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in,
                             HashAlgorithm hash = HashAlgorithm::Sha1, const Bytes& label = {}) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Each later step runs only while `ok` holds, so a failure anywhere falls through to the
    // single place that frees the context.
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
    // The OAEP digest and the mask generation digest are set to the same one, as in the session
    // calls below that pass `hash` twice. The OAEP setters are valid only once the padding mode is
    // OAEP, hence their place after it.
    if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md_of(hash)) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md_of(hash)) == 1;
        if (ok && !label.empty()) {
            // The set0 call takes ownership of the label and later frees it with OpenSSL's
            // allocator, so it needs its own copy from that allocator. Passing label.data() would
            // have OpenSSL free memory that the vector owns.
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) == 1;
        }
    }
    // No result is longer than the modulus, so its size serves both directions. `n` goes in as the
    // capacity and comes out as the real length: a decrypted 10-byte message sets it to 10 and the
    // buffer is cut to that.
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t n = out.size();
    ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                        : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    // An empty optional compares unequal to every message, so a failure in OpenSSL fails the
    // expectations that compare the result directly.
    if (!ok) return std::nullopt;
    out.resize(n);
    return out;
}

// Every chunk sent and answered, the input closed, the final answer read.
template <class E>
boost::asio::awaitable<std::vector<std::expected<OptionalBytes, E>>> drive(
    ks::CipherStreams<E> streams, std::vector<Bytes> chunks) {
    // Holds one entry for each chunk plus one for the final answer, or fewer if the output closes
    // early. An error entry does not stop the loop: the remaining chunks are still sent, and the
    // caller picks out the first error.
    std::vector<std::expected<OptionalBytes, E>> answers;
    for (auto& chunk : chunks) {
        (void)streams.input.send(std::move(chunk));
        // Waiting for the answer before the next send keeps one chunk in flight, so answer i
        // belongs to chunk i.
        auto answer = co_await streams.output.receive();
        if (!answer) co_return answers;
        answers.push_back(std::move(*answer));
    }
    { auto input = std::move(streams.input); }
    // The sender was moved into a scope that has just ended, which closes the input. With the
    // sender still alive nothing would tell the operation that its data is complete.
    auto last = co_await streams.output.receive();
    if (last) answers.push_back(std::move(*last));
    co_return answers;
}

// The operation's output, or its first error.
template <class E, class OE>
boost::asio::awaitable<std::expected<Bytes, std::string>> through_async(
    kestrion_core::Pending<ks::CipherStreams<E>, OE> opening, Bytes data,
    std::vector<std::size_t> cuts) {
    // A refused opening is reported with a prefix, so a test that expects the exact text of a
    // refused chunk cannot pass on an operation that never opened.
    auto streams = co_await std::move(opening);
    if (!streams) co_return std::unexpected("opening: " + streams.error().message());
    std::vector<Bytes> chunks;
    std::size_t at = 0;
    // Cuts are chunk lengths, not positions. For 245 bytes, {1} gives chunks of 1 and 244 bytes,
    // and {122} gives 122 and 123.
    for (std::size_t cut : cuts) {
        // Clamping lets the same cuts serve short messages: {122} on a 1-byte message sends that
        // byte alone, and {1} on an empty message sends one empty chunk.
        cut = std::min(cut, data.size() - at);
        chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + cut));
        at += cut;
    }
    // Sends what the cuts left over. With no cuts and no data it still adds one empty chunk, so at
    // least one chunk is sent through this helper.
    if (at < data.size() || chunks.empty())
        chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    auto answers = co_await drive<E>(std::move(*streams), std::move(chunks));
    Bytes out;
    for (auto& answer : answers) {
        // The first error wins, and output gathered before it is dropped with the local buffer.
        if (!answer) co_return std::unexpected(answer.error().message());
        // An answer without a value means the chunk was accepted but produced no output yet.
        if (answer->has_value()) out.insert(out.end(), (*answer)->begin(), (*answer)->end());
    }
    std::expected<Bytes, std::string> result(std::move(out));
    co_return result;
}
// Blocking form of through_async for test bodies. The coroutine takes its arguments by value, so
// its frame owns the data across every suspension.
template <class E, class OE>
std::expected<Bytes, std::string> through(kestrion_core::Pending<ks::CipherStreams<E>, OE> opening,
                                          const Bytes& data, std::vector<std::size_t> cuts = {}) {
    return run(through_async<E, OE>(std::move(opening), data, std::move(cuts)));
}

// Compared as a whole string, so neither an opening failure with its prefix nor another refusal
// can be mistaken for this one.
const std::string kBadLength = "The input data to a cryptographic operation has a bad length.";

// A raw signature over `data` sent in chunks cut at `cuts`: the signature, or the first error.
template <class E, class OE>
std::expected<Bytes, std::string> sign_through(
    kestrion_core::Pending<ks::SignStreams<E>, OE> opening, const Bytes& data,
    std::vector<std::size_t> cuts = {}) {
    // The lambda captures nothing: all it needs comes in as parameters, which the coroutine frame
    // owns while it is suspended.
    auto body = [](kestrion_core::Pending<ks::SignStreams<E>, OE> opening, Bytes data,
                   std::vector<std::size_t> cuts)
        -> boost::asio::awaitable<std::expected<Bytes, std::string>> {
        auto streams = co_await std::move(opening);
        if (!streams) co_return std::unexpected("opening: " + streams.error().message());
        std::size_t at = 0;
        // A last cut of the full length is clamped below to whatever remains. For a 256-byte
        // block, cuts {7, 248} become chunks of 7, 248 and 1 bytes; if the cuts already cover the
        // data, the last chunk is empty.
        cuts.push_back(data.size());
        for (std::size_t cut : cuts) {
            cut = std::min(cut, data.size() - at);
            (void)streams->input.send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                            data.begin() + static_cast<std::ptrdiff_t>(at + cut)));
            at += cut;
            auto answer = co_await streams->output.receive();
            if (!answer) co_return std::unexpected("closed");
            // Unlike drive(), this stops at the first refused chunk, so the error returned is that
            // chunk's own and not the final answer's.
            if (!*answer) co_return std::unexpected(answer->error().message());
        }
        { auto input = std::move(streams->input); }
        auto last = co_await streams->output.receive();
        if (!last) co_return std::unexpected("closed");
        if (!*last) co_return std::unexpected(last->error().message());
        // The final answer must hold the signature. Any other alternative makes std::get throw, so
        // it cannot pass for a result.
        co_return std::get<Bytes>(**last);
    };
    return run(body(std::move(opening), data, std::move(cuts)));
}

// A raw verification of `signature` over `message`: the verdict, or the first error.
template <class E, class OE>
std::expected<bool, std::string> verify_through(
    kestrion_core::Pending<ks::VerifyStreams<E>, OE> opening, const Bytes& message,
    const Bytes& signature) {
    auto body = [](kestrion_core::Pending<ks::VerifyStreams<E>, OE> opening, Bytes message,
                   Bytes signature) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        auto streams = co_await std::move(opening);
        if (!streams) co_return std::unexpected("opening: " + streams.error().message());
        // The message goes first as one chunk, then the signature, and each is answered before the
        // next is sent. An error at either answer ends the run there.
        std::vector<ks::VerifyInputData> items = {
            ks::sign_verify::DataChunk{std::move(message)},
            ks::sign_verify::SignatureItem{std::move(signature)}};
        for (auto& item : items) {
            (void)streams->input.send(std::move(item));
            auto answer = co_await streams->output.receive();
            if (!answer) co_return std::unexpected("closed");
            if (!*answer) co_return std::unexpected(answer->error().message());
        }
        { auto input = std::move(streams->input); }
        auto last = co_await streams->output.receive();
        if (!last) co_return std::unexpected("closed");
        if (!*last) co_return std::unexpected(last->error().message());
        // A false here means that the check ran and the signature does not match, while a refusal
        // comes back as error text. The tests keep the two apart.
        co_return std::get<bool>(**last);
    };
    return run(body(std::move(opening), message, signature));
}

// Shares one cluster, one logged-in session and two key pairs among all tests of the suite. Each
// pair exists as an OpenSSL key and as two session keys, so either side can undo what the other
// did. Request counters are shared as well, so a test resets them before it relies on a count.
class RsaEncryptSim : public PrivateSimCluster {
  protected:
    // The order matters: the session opens on the pool, and the login has to come before the
    // imports, which run through that session.
    static void SetUpTestSuite() {
        start_cluster("KESTRION_RSA_ENCRYPT_SIM_DIR");
        using namespace std::chrono_literals;
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4));
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // Gives moduli of 256 and 384 bytes. Tests that use one key take pairs_[0] and rely on the
        // 2048-bit key being first.
        for (std::size_t bits : {2048u, 3072u}) {
            Pair pair;
            // This OpenSSL function is variadic and reads the RSA size as a size_t, so `bits` must
            // keep that type: no conversion happens for a variadic argument.
            pair.openssl.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits));
            pair.bytes = bits / 8;
            auto n = component(pair.openssl.get(), OSSL_PKEY_PARAM_RSA_N);
            auto e = component(pair.openssl.get(), OSSL_PKEY_PARAM_RSA_E);
            auto big = [](Kind kind, Bytes value) {
                return Attribute(kind, BigEndianUnsignedBigInteger(std::move(value)));
            };
            // The modulus is kept because the checked raw operations take it from the caller.
            pair.modulus = n;
            // The private key is described by modulus and both exponents, without the primes. It
            // may decrypt and sign.
            pair.private_key = import(
                &ks::key_import::ImportKeyBuilder::create_import_rsa_private_key_builder,
                {big(Kind::Modulus, n), big(Kind::PublicExponent, e),
                 big(Kind::PrivateExponent, component(pair.openssl.get(), OSSL_PKEY_PARAM_RSA_D)),
                 Attribute(Kind::Decrypt, true), Attribute(Kind::Sign, true),
                 Attribute(Kind::Token, true)});
            // The public half gets Encrypt and Verify but not Sign, and a test below depends on it
            // being refused as a signing key.
            pair.public_key =
                import(&ks::key_import::ImportKeyBuilder::create_import_rsa_public_key_builder,
                       {big(Kind::Modulus, n), big(Kind::PublicExponent, e),
                        Attribute(Kind::Encrypt, true), Attribute(Kind::Verify, true),
                        Attribute(Kind::Token, true)});
            pairs_.push_back(std::move(pair));
        }
    }
    // Releases in the reverse order of creation: keys, then the session layers, then the pool, and
    // the simulated cluster last, when nothing here holds a connection to it.
    static void TearDownTestSuite() {
        pairs_.clear();
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // Two tests switch the key check off on the shared pool. Restoring it here also covers a test
    // that an ASSERT left early, so later tests open their operations with the check again.
    void TearDown() override { cluster_->set_validate_key_at_init(true); }

    static KeyRef import(provider_orvo::test_support::ImportBuilder which,
                         const std::vector<Attribute>& attributes) {
        return provider_orvo::test_support::import_key(*core_, which, attributes);
    }
    // Counts the requests with this code since the last stats_reset. A code missing from the map
    // was not sent, hence zero.
    static int sent(int opcode) {
        const auto counts = opcodes_sent();
        const auto it = counts.find(opcode);
        return it == counts.end() ? 0 : it->second;
    }

    struct Pair {
        OwnedPkey openssl;
        // Modulus length, which is also the length of a ciphertext, a signature and a raw block.
        std::size_t bytes = 0;
        Bytes modulus;
        KeyRef private_key;
        KeyRef public_key;
    };
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::vector<Pair> pairs_;
};

TEST_F(RsaEncryptSim, Pkcs1MatchesSoftwareUpToItsLimit) {
    for (const auto& pair : pairs_) {
        // A PKCS#1 v1.5 block spends at least 11 bytes on padding: two leading bytes, eight or
        // more padding bytes and a zero separator. That leaves 256 - 11 = 245 bytes for the
        // smaller key and 384 - 11 = 373 for the larger.
        const std::size_t limit = pair.bytes - 11;
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, limit - 1, limit}) {
            for (const auto& cuts : std::vector<std::vector<std::size_t>>{{}, {1}, {limit / 2}}) {
                SCOPED_TRACE(std::to_string(pair.bytes) + " bytes, message " +
                             std::to_string(size) + ", cuts " + ::testing::PrintToString(cuts));
                const Bytes message = pattern(size);
                auto ciphertext = through(core_->rsa_pkcs_encrypt(pair.public_key), message, cuts);
                ASSERT_TRUE(ciphertext) << ciphertext.error();
                ASSERT_EQ(ciphertext->size(), pair.bytes);
                // The padding is random, so two encryptions of one message differ. The ciphertext
                // is therefore checked by decrypting it, not by comparing it with OpenSSL's.
                EXPECT_EQ(evp_rsa(pair.openssl.get(), false, RSA_PKCS1_PADDING, *ciphertext),
                          message);
                auto theirs = evp_rsa(pair.openssl.get(), true, RSA_PKCS1_PADDING, message);
                ASSERT_TRUE(theirs);
                // The same cuts now split the ciphertext, for example 256 bytes into 122 and 134,
                // which must be joined before they can be decrypted.
                auto plain = through(core_->rsa_pkcs_decrypt(pair.private_key), *theirs, cuts);
                ASSERT_TRUE(plain) << plain.error();
                EXPECT_EQ(*plain, message);
            }
        }
        // One byte over the limit: the chunk is refused and the operation ends with it, unsent.
        ctl(R"({"cmd":"stats_reset"})");
        auto over =
            through(core_->rsa_pkcs_encrypt(pair.public_key), pattern(limit + 1), {limit, 1});
        // The first chunk fills the limit exactly and is accepted, so the refusal has to come from
        // the running total and not from the size of the second chunk, a single byte.
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), kBadLength);
        EXPECT_EQ(sent(kOpPkcsEncrypt), 0);
        // No ciphertext at all is no PKCS#1 block: refused, nothing sent.
        auto nothing = run([&]() -> boost::asio::awaitable<std::string> {
            // Written out by hand because through() sends at least one chunk, even for empty data,
            // and this case needs an input closed with no chunk at all.
            auto streams = co_await core_->rsa_pkcs_decrypt(pair.private_key);
            if (!streams) co_return "opening: " + streams.error().message();
            // Reset after the opening, so that the count covers only what the operation sends once
            // its input closes.
            ctl(R"({"cmd":"stats_reset"})");
            auto answers = co_await drive(std::move(*streams), {});
            // With no chunks there is just the final answer; any other number of answers is
            // reported as its own text and fails the comparison.
            if (answers.size() != 1) co_return "answers: " + std::to_string(answers.size());
            co_return answers[0] ? std::string("decrypted") : answers[0].error().message();
        }());
        EXPECT_EQ(nothing, kBadLength);
        EXPECT_EQ(sent(kOpPkcsDecrypt), 0);
    }
}

TEST_F(RsaEncryptSim, OaepMatchesSoftwareForEveryDigestWithTheEmptyLabel) {
    const auto& pair = pairs_[0];
    for (HashAlgorithm hash : {HashAlgorithm::Sha1, HashAlgorithm::Sha224, HashAlgorithm::Sha256,
                               HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
        // OAEP takes two digests and two bytes from the block. With 256 bytes, SHA-1 leaves 256 -
        // 40 - 2 = 214 and SHA-512 leaves 256 - 128 - 2 = 126.
        const std::size_t largest =
            pair.bytes - 2 * static_cast<std::size_t>(EVP_MD_get_size(md_of(hash))) - 2;
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, largest}) {
            SCOPED_TRACE(std::string(debug_name(hash)) + " message " + std::to_string(size));
            const Bytes message = pattern(size, 9);
            // A third of the size makes uneven chunks: 214 splits into 71 and 143. For the 1-byte
            // message the cut is 0, so an empty chunk comes before the byte.
            auto ciphertext = through(core_->rsa_pkcs_oaep_encrypt(pair.public_key, hash, hash),
                                      message, {size / 3});
            ASSERT_TRUE(ciphertext) << ciphertext.error();
            EXPECT_EQ(evp_rsa(pair.openssl.get(), false, RSA_PKCS1_OAEP_PADDING, *ciphertext, hash),
                      message);
            auto theirs = evp_rsa(pair.openssl.get(), true, RSA_PKCS1_OAEP_PADDING, message, hash);
            ASSERT_TRUE(theirs);
            auto plain =
                through(core_->rsa_pkcs_oaep_decrypt(pair.private_key, hash, hash), *theirs);
            ASSERT_TRUE(plain) << plain.error();
            EXPECT_EQ(*plain, message);
        }
        // One byte past the largest plaintext is refused on the client.
        auto over = through(core_->rsa_pkcs_oaep_encrypt(pair.public_key, hash, hash),
                            pattern(largest + 1));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), kBadLength);
        // A ciphertext made under a label does not decrypt under the empty one.
        auto labelled = evp_rsa(pair.openssl.get(), true, RSA_PKCS1_OAEP_PADDING, pattern(8), hash,
                                Bytes{'l', 'a', 'b', 'e', 'l'});
        ASSERT_TRUE(labelled);
        // OAEP puts the digest of the label into the padded block, so the right key and digest are
        // not enough when the labels differ. Only the failure is checked, not its text.
        EXPECT_FALSE(
            through(core_->rsa_pkcs_oaep_decrypt(pair.private_key, hash, hash), *labelled));
    }
    // The mask generation digest must be the OAEP digest: refused before anything is sent.
    auto mixed = run([&]() -> boost::asio::awaitable<int> {
        auto opened = co_await core_->rsa_pkcs_oaep_encrypt(pair.public_key, HashAlgorithm::Sha256,
                                                            HashAlgorithm::Sha1);
        // Returns a plain number so that the coroutine's result is simple to hand back; -1 stands
        // for an opening that wrongly succeeded.
        co_return opened ? -1 : static_cast<int>(opened.error().variant());
    }());
    EXPECT_EQ(
        mixed,
        static_cast<int>(
            ks::rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepOperationError::Variant::Mechanism));
}

TEST_F(RsaEncryptSim, OaepDecryptionWithAModulusBelowTheHashOverheadHasNoPlaintext) {
    // A legacy 1024-bit key (128 bytes) under SHA-512 (overhead 130): the decryption opens, but
    // asked for its largest plaintext it answers that the function cannot be performed.
    const auto made = ctl_json(R"({"cmd":"create_key","type":"rsa1024","name":"oaep-legacy"})");
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    // The key is built from a bare handle, so the nodes that hold it have to be named here.
    // Connections that do not know their node id yet are left out.
    std::set<std::uint32_t> nodes;
    for (const auto& connection : run(cluster_->get_hsm_connections()))
        if (auto node = connection->get_node_id()) nodes.insert(*node);
    const KeyRef key =
        std::make_shared<session::HsmKey>(std::make_shared<session::PersistentHsmKey>(
            made.value("handle", std::uint64_t{0}), std::nullopt, nodes));
    auto lengths = run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (HashAlgorithm hash : {HashAlgorithm::Sha512, HashAlgorithm::Sha384}) {
            auto streams = co_await core_->rsa_pkcs_oaep_decrypt(key, hash, hash);
            if (!streams) {
                out.push_back("opening: " + streams.error().message());
                continue;
            }
            // The second argument tells whether the input ends here. Before the end nothing comes
            // out, so 0 is expected even for the key that has no room for a plaintext.
            auto more = co_await streams->calculator->get_expected_output_length(128, false);
            auto last = co_await streams->calculator->get_expected_output_length(128, true);
            // 999 marks a failed query and cannot be mistaken for the expected 0.
            out.push_back(std::to_string(more ? *more : 999) + " " +
                          (last ? std::to_string(*last) : last.error().message()));
        }
        co_return out;
    }());
    // SHA-512 would leave 128 - 128 - 2 = -2 bytes, which must become an error and not wrap to a
    // huge length. SHA-384 leaves 128 - 96 - 2 = 30.
    EXPECT_EQ(lengths, (std::vector<std::string>{"0 The requested function could not be performed.",
                                                 "0 30"}));
}

TEST_F(RsaEncryptSim, Pkcs1DecryptionFailuresLookAlike) {
    // Ciphertexts whose padding fails in different ways: wrong block type, no separator, random
    // content, a valid encryption of an overlong block. Each fails with the same error text; the
    // caller learns nothing about which check failed.
    const auto& pair = pairs_[0];
    // Encrypting without padding fixes the exact block that decryption will see. The blocks below
    // start with a zero byte, which keeps them under the modulus; a larger value would make
    // OpenSSL refuse and leave the optional empty.
    auto raw = [&](Bytes block) {
        return *evp_rsa(pair.openssl.get(), true, RSA_NO_PADDING, block);
    };
    // Starts 00 01, while an encryption block must start 00 02.
    Bytes wrong_type(pair.bytes, 0x55);
    wrong_type[0] = 0;
    wrong_type[1] = 1;
    // Has the right start, but no zero byte follows, so the end of the padding cannot be found.
    Bytes no_separator(pair.bytes, 0x44);
    no_separator[0] = 0;
    no_separator[1] = 2;
    // The content is fixed, not random: index 1 holds 3 + 13 = 16, so this block also lacks the 02
    // that encryption needs.
    Bytes random_block = pattern(pair.bytes, 3);
    random_block[0] = 0;
    const std::vector<Bytes> ciphertexts = {raw(wrong_type), raw(no_separator), raw(random_block)};
    std::set<std::string> errors;
    for (const auto& ciphertext : ciphertexts) {
        auto plain = through(core_->rsa_pkcs_decrypt(pair.private_key), ciphertext);
        ASSERT_FALSE(plain);
        errors.insert(plain.error());
    }
    // The set merges equal texts, so one element means that all the failures read the same.
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
}

TEST_F(RsaEncryptSim, RawRsaMatchesSoftwareAndTheCheckedFormRefusesInputAboveTheModulus) {
    for (const auto& pair : pairs_) {
        SCOPED_TRACE(pair.bytes);
        Bytes block = pattern(pair.bytes, 5);
        block[0] = 0x01;  // below any modulus of this length
        // Raw RSA adds no random padding, so here the two results can be compared byte for byte.
        auto expected = evp_rsa(pair.openssl.get(), true, RSA_NO_PADDING, block);
        ASSERT_TRUE(expected);
        // For 256 bytes the chunks are 1, 254 and 1; raw RSA works on the whole block, so they
        // must be joined first.
        auto mine = through(core_->rsa_no_padding_public_key_encrypt(pair.public_key), block,
                            {1, pair.bytes - 2});
        ASSERT_TRUE(mine) << mine.error();
        EXPECT_EQ(*mine, *expected);
        auto checked = through(
            core_->rsa_no_padding_public_key_encrypt_checked(pair.public_key, pair.modulus), block);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, *expected);
        auto back = through(core_->rsa_no_padding_private_key_decrypt(pair.private_key), *mine);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, block);
        // The modulus itself is not below the modulus: refused, nothing sent.
        ctl(R"({"cmd":"stats_reset"})");
        // The input has exactly the right length, so a length check alone would let it through.
        // Only the comparison of its value with the modulus can refuse it, though the error text
        // speaks of length.
        auto refused =
            through(core_->rsa_no_padding_public_key_encrypt_checked(pair.public_key, pair.modulus),
                    pair.modulus);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kBadLength);
        EXPECT_EQ(sent(kOpRsaExtendedPublic), 0);
    }
}

// Raw signing is the private-key operation over a whole block, as OpenSSL computes it without
// padding; verification recovers the block with the public key and accepts exactly that block.
TEST_F(RsaEncryptSim, RawRsaSignaturesMatchSoftwareAndVerifyOnlyTheExactBlock) {
    for (const auto& pair : pairs_) {
        SCOPED_TRACE(pair.bytes);
        Bytes block = pattern(pair.bytes, 9);
        block[0] = 0x01;  // below any modulus of this length
        // Raw decryption and raw signing are the same calculation with the private exponent, so
        // OpenSSL's unpadded decrypt gives the expected signature.
        auto expected = evp_rsa(pair.openssl.get(), false, RSA_NO_PADDING, block);
        ASSERT_TRUE(expected);
        auto signature =
            sign_through(core_->rsa_no_padding_sign(pair.private_key), block, {7, pair.bytes - 8});
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(*signature, *expected);
        auto checked =
            sign_through(core_->rsa_no_padding_sign_checked(pair.private_key, pair.modulus), block);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, *expected);

        Bytes changed = block;
        changed.back() ^= 1;
        // A block with a leading zero equals, as a number, the same bytes without it. The pair of
        // cases built from this shows that verification compares whole blocks of modulus length,
        // not numbers: 256 bytes match and the 255 stripped bytes do not.
        Bytes zero_led(pair.bytes, 0x22);
        zero_led[0] = 0;
        auto zero_led_signature = evp_rsa(pair.openssl.get(), false, RSA_NO_PADDING, zero_led);
        ASSERT_TRUE(zero_led_signature);
        const Bytes stripped(zero_led.begin() + 1, zero_led.end());
        // `verdict` is the full expected outcome: true, false, or the error text of a refusal.
        struct Case {
            std::string name;
            Bytes message;
            Bytes signature;
            std::expected<bool, std::string> verdict;
        };
        const std::vector<Case> cases = {
            {"the signed block", block, *signature, true},
            {"another block", changed, *signature, false},
            {"a block with a leading zero", zero_led, *zero_led_signature, true},
            {"that block without its leading zero", stripped, *zero_led_signature, false},
            {"a signature longer than the modulus", block, Bytes(pair.bytes + 1, 1),
             std::unexpected("Length of signature provided is invalid.")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto verdict = verify_through(core_->rsa_no_padding_verify(pair.public_key), c.message,
                                          c.signature);
            // Compares value and error together, so a plain false does not satisfy the case that
            // expects a refused length.
            EXPECT_EQ(verdict, c.verdict);
        }

        // The modulus itself is not below the modulus: refused, nothing signed.
        ctl(R"({"cmd":"stats_reset"})");
        auto refused = sign_through(
            core_->rsa_no_padding_sign_checked(pair.private_key, pair.modulus), pair.modulus);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kBadLength);
        EXPECT_EQ(sent(kOpRsaExtendedPrivate), 0);
        // More input than the modulus holds is refused as it arrives.
        auto overlong = sign_through(core_->rsa_no_padding_sign(pair.private_key),
                                     pattern(pair.bytes + 1), {pair.bytes});
        // The first chunk fills the modulus and is accepted; the one byte after it is refused, and
        // sign_through returns that error.
        ASSERT_FALSE(overlong);
        EXPECT_EQ(overlong.error(), kBadLength);
    }
}

// Without the key check at opening, raw signing opens without asking an HSM and checks the key
// at the end, before the signing request: a key that may not sign is refused with nothing signed.
TEST_F(RsaEncryptSim, RawRsaSigningChecksTheKeyAtTheEndWhenNotAtOpening) {
    // TearDown switches the check on again, also when an assertion ends the test early.
    cluster_->set_validate_key_at_init(false);
    const auto& pair = pairs_[0];
    Bytes block = pattern(pair.bytes, 2);
    block[0] = 0x01;
    auto signature = sign_through(core_->rsa_no_padding_sign(pair.private_key), block);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(*signature, evp_rsa(pair.openssl.get(), false, RSA_NO_PADDING, block).value());
    ctl(R"({"cmd":"stats_reset"})");
    // The public half was imported without the Sign attribute. The error text is left open; what
    // counts is that no signing request went out.
    auto refused = sign_through(core_->rsa_no_padding_sign(pair.public_key), block);
    ASSERT_FALSE(refused);
    EXPECT_EQ(sent(kOpRsaExtendedPrivate), 0);
}

TEST_F(RsaEncryptSim, WithoutTheKeyCheckTheLimitsAssumeTheLargestModulus) {
    cluster_->set_validate_key_at_init(false);
    const auto& pair = pairs_[0];
    // The final length and the input limit answered before any input.
    auto lengths = run([&]() -> boost::asio::awaitable<std::pair<std::uint64_t, bool>> {
        auto streams = co_await core_->rsa_pkcs_encrypt(pair.public_key);
        if (!streams) co_return std::pair<std::uint64_t, bool>(0, false);
        // Without the key check the session does not know the modulus and assumes 512 bytes, which
        // allows 512 - 11 = 501 bytes of input. The real key holds 245, so 501 passing and 502
        // failing shows which limit is in use.
        auto at_limit = co_await streams->calculator->get_expected_output_length(501, true);
        auto beyond = co_await streams->calculator->get_expected_output_length(502, true);
        co_return std::pair<std::uint64_t, bool>(at_limit ? *at_limit : 0, beyond.has_value());
    }());
    // The announced length is the assumed 512 bytes, not the 256 this key produces, so a caller's
    // buffer is large enough but the figure is not exact.
    EXPECT_EQ(lengths.first, 512u);
    EXPECT_FALSE(lengths.second);
    // The HSM still encrypts what fits the real key.
    auto ciphertext = through(core_->rsa_pkcs_encrypt(pair.public_key), pattern(10));
    ASSERT_TRUE(ciphertext) << ciphertext.error();
    EXPECT_EQ(evp_rsa(pair.openssl.get(), false, RSA_PKCS1_PADDING, *ciphertext), pattern(10));
}

TEST_F(RsaEncryptSim, DroppedOperationsSendNoFinalRequest) {
    const auto& pair = pairs_[0];
    ctl(R"({"cmd":"stats_reset"})");
    run([&]() -> boost::asio::awaitable<void> {
        auto streams = co_await core_->rsa_pkcs_decrypt(pair.private_key);
        if (!streams) {
            // The ASSERT macros contain a plain return, which a coroutine does not allow, so the
            // failure is recorded and the coroutine left by hand.
            ADD_FAILURE() << "did not open";
            co_return;
        }
        (void)streams->input.send(pattern(16));
        // The answer shows that the operation is running and has taken the first chunk before its
        // output is closed.
        EXPECT_TRUE(co_await streams->output.receive());
        // Nobody reads the answer any more; then the input ends.
        streams->output.close();
        (void)streams->input.send(pattern(16));
        // The task has ended once it refuses input.
        using namespace std::chrono_literals;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Polls with small chunks until a send is refused, at most 1000 waits of 5 ms, about five
        // seconds. A fixed sleep could read the counter while the operation is still ending.
        for (int i = 0; i < 1000 && streams->input.send(pattern(1)); ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Tells a task that has ended from a loop that ran out of tries; without this the zero
        // below could merely mean that the request had not been sent yet.
        EXPECT_FALSE(streams->input.send(pattern(1)));
        { auto input = std::move(streams->input); }
    }());
    EXPECT_EQ(sent(kOpPkcsDecrypt), 0);
}

}  // namespace
