// AES-CTR, AES-GCM, CMAC and HMAC streams against a private simulated cluster, each checked
// against OpenSSL computing the same operation with the same key value: single-shot and in many
// updates (empty, odd and block-boundary sizes), the limits, a failed update failing the stream
// for good, and a stream whose caller has gone sending no final request.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::md_of;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace ks = kestrion_core::session;
namespace session = provider_orvo::session;
using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using ks::OptionalBytes;

// The three request codes whose counts the tests assert through sent(). They index the map that
// opcodes_sent() returns, so a wrong value here would quietly read as zero requests.
constexpr int kOpAesCtrEncrypt = 0x0018;
constexpr int kOpAesGcmEncrypt = 0x080E;
constexpr int kOpMac = 0x0607;

// Deterministic test data: byte i is seed + 7 * i, cut to eight bits, so pattern(3) is 1, 8, 15.
// As 7 is odd the sequence repeats only after 256 bytes, which lets a swapped or shifted block
// show up. For one seed a shorter pattern is a prefix of a longer one, and some tests rebuild the
// same message by calling it again.
Bytes pattern(std::size_t length, std::uint8_t seed = 1) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Lower-case hex, high nibble first, so 0xA0 gives "a0". It has two uses: make_key passes key
// values to the simulator in this form, and comparisons of hex strings print readable differences
// when they fail.
std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// ---- OpenSSL as the oracle

Bytes evp_aes_ctr(const Bytes& key, const Bytes& iv, const Bytes& data) {
    // One spare block above the input size keeps the buffer non-empty for an empty message; the
    // resize at the end cuts it to what OpenSSL reports as written.
    Bytes out(data.size() + 16);
    int n = 0;
    int m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key must be 32 bytes and the IV 16. OpenSSL increments the whole 16-byte block as one
    // big-endian counter, while the stream under test stops at the end of the last four bytes. The
    // two are therefore comparable only while those four bytes do not wrap.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// Ciphertext followed by the first `tag_length` bytes of the tag.
Bytes evp_gcm_seal(const Bytes& key, const Bytes& iv, const OptionalBytes& aad, const Bytes& data,
                   std::size_t tag_length) {
    Bytes out(data.size() + 16);
    int n = 0;
    int m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    // A null output pointer marks the input as AAD. An absent AAD and an empty one are treated
    // alike, since both authenticate nothing.
    if (aad && !aad->empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad->data(), static_cast<int>(aad->size()));
    // The AAD call leaves its own length in n. Without this reset, 13 bytes of AAD and an empty
    // message would make the final call write at offset 13 and the result 13 bytes too long.
    n = 0;
    if (!data.empty())
        EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    // Closes the message; the tag can be fetched only after this call, so the order of the two
    // must stay.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<std::size_t>(n + m));
    // The full 16-byte tag is fetched and then cut, because a shorter GCM tag is the leading part
    // of the full one: a 96-bit tag is its first 12 bytes. tag_length is in bytes and must not
    // exceed 16.
    Bytes tag(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(tag_length));
    return out;
}

// OpenSSL takes the block cipher of a CMAC as a named parameter, here the 256-bit one, so the key
// has to be 32 bytes. The result is one AES block, 16 bytes.
Bytes evp_cmac(const Bytes& key, const Bytes& message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed with it tells OpenSSL to measure the string itself. Both the array and
    // params must outlive EVP_MAC_init.
    char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t length = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, message.data(), message.size());
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(length);
    return out;
}

// The buffer is sized for the largest digest OpenSSL knows and then cut to the length HMAC
// reports, for example 20 bytes for SHA-1 and 32 for SHA-256.
Bytes evp_hmac(HashAlgorithm hash, const Bytes& key, const Bytes& message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(md_of(hash), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         out.data(), &length);
    out.resize(length);
    return out;
}

// ---- driving a stream

// Every item sent and answered in turn, then the input dropped and the final answer read.
template <class In, class Out, class E>
boost::asio::awaitable<std::vector<std::expected<Out, E>>> drive(
    kestrion_core::ChannelStreams<In, Out, E> streams, std::vector<In> items) {
    // One answer per item plus one for the final, so a stream that runs to its end gives
    // items.size() + 1 entries. The tests assert that count before they index into the vector. An
    // update that fails does not stop the loop: its error is stored and the next item is still
    // sent, which is how the tests see that a failed stream stays failed.
    std::vector<std::expected<Out, E>> answers;
    for (auto& item : items) {
        (void)streams.input.send(std::move(item));
        // Waiting here before the next send keeps items and answers in step, so answers[i] belongs
        // to items[i].
        auto answer = co_await streams.output.receive();
        // An empty receive means the output channel has ended without an answer. What was
        // collected so far is returned, and the short vector then fails the caller's size check.
        if (!answer) co_return answers;
        answers.push_back(std::move(*answer));
    }
    { auto input = std::move(streams.input); }
    // The block above moved the sender into a local and destroyed it. The end of the input is what
    // makes the stream produce its final answer, so waiting here with the sender still alive would
    // leave both sides waiting for each other.
    auto last = co_await streams.output.receive();
    if (last) answers.push_back(std::move(*last));
    co_return answers;
}

// Awaits the opening, then hands the channels to drive. A refused opening is recorded as a test
// failure and gives an empty vector; tests that expect a refusal call refused() instead.
template <class In, class Out, class E, class OE>
boost::asio::awaitable<std::vector<std::expected<Out, E>>> open_and_drive(
    kestrion_core::Pending<kestrion_core::ChannelStreams<In, Out, E>, OE> opening,
    std::vector<In> items) {
    auto streams = co_await std::move(opening);
    if (!streams) {
        // ADD_FAILURE is used because the ASSERT macros leave with a plain return, which a
        // coroutine may not contain.
        ADD_FAILURE() << "opening failed: " << streams.error().message();
        co_return std::vector<std::expected<Out, E>>{};
    }
    co_return co_await drive<In, Out, E>(std::move(*streams), std::move(items));
}

// Blocking form for the test bodies: runs opening, updates and final to completion and returns the
// collected answers. The caller names In, Out and E; the opening's error type OE is deduced from
// the argument.
template <class In, class Out, class E, class OE>
std::vector<std::expected<Out, E>> run_stream(
    kestrion_core::Pending<kestrion_core::ChannelStreams<In, Out, E>, OE> opening,
    std::vector<In> items) {
    return run(open_and_drive<In, Out, E, OE>(std::move(opening), std::move(items)));
}

// The opening's refusal ("ok" when it opens).
template <class T, class E>
boost::asio::awaitable<std::pair<std::string, int>> refusal_of(
    kestrion_core::Pending<T, E> opening) {
    // Only success or failure is looked at, not the value, so the same helper serves openings that
    // give streams and validations that give void. A stream that does open is destroyed when this
    // coroutine ends, with nothing sent into it.
    auto opened = co_await std::move(opening);
    if (opened) co_return std::pair<std::string, int>("ok", -1);
    co_return std::pair<std::string, int>(opened.error().message(),
                                          static_cast<int>(opened.error().variant()));
}
// Blocking form of refusal_of. Tests compare .first where the wording matters and .second, the
// error variant as an int, where only the kind of error does.
template <class T, class E>
std::pair<std::string, int> refused(kestrion_core::Pending<T, E> opening) {
    return run(refusal_of(std::move(opening)));
}

// Cuts data into consecutive pieces of the given sizes; a size of 0 gives an empty chunk, which is
// how empty updates are made. The sizes must not add up to more than data holds, since the
// iterators are not checked. Bytes beyond their sum are left out.
std::vector<Bytes> chunks_of(const Bytes& data, const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return out;
}

// Message length for a list of update sizes, so that pattern(total(sizes)) fits chunks_of exactly:
// {0, 31, 1, 17} gives 49.
std::size_t total(const std::vector<std::size_t>& sizes) {
    std::size_t sum = 0;
    for (auto size : sizes) sum += size;
    return sum;
}

// Turns an answer into text that can be compared in one EXPECT_EQ: a success reads "ok" instead of
// touching error(), which must not be called on a value.
template <class T>
std::string failure(const T& answer) {
    return answer ? std::string("ok") : answer.error().message();
}

// Expected text for length errors in the GCM, CMAC and HMAC tests and in the output length
// queries, so a change of wording is made in one place.
const std::string kBadLength = "The input data to a cryptographic operation has a bad length.";

// The simulated cluster, the logged-in session and the two keys are created once and shared by the
// tests of the suite. Request counts build up in the simulator as well, so a test that asserts
// counts first sends stats_reset, and a test that changes a cluster setting must put it back.
class SymmetricStreamSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        // Has to come first: the pool and the login below both work from dir_, the directory of
        // the running cluster.
        start_cluster("KESTRION_SYMMETRIC_SIM_DIR");
        using namespace std::chrono_literals;
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4));
        // One read-write session is opened on the pool and wrapped as the core session the tests
        // call. The login comes before any key is used.
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // Collects the node ids that make_key attaches to its keys, so this loop must run before
        // the keys are made. Connections that report no id are skipped.
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            if (auto node = connection->get_node_id()) nodes_.insert(*node);
        }
        // Both values are 32 bytes, as the AES-256 oracles require. Different seeds keep the two
        // keys apart, so an operation run under the wrong one cannot match.
        aes_value_ = pattern(32, 0x11);
        hmac_value_ = pattern(32, 0x5A);
        aes_key_ = make_key("aes256", "stream_aes", aes_value_);
        hmac_key_ = make_key("generic-secret", "stream_hmac", hmac_value_);
    }
    // Releases the objects in the reverse of their setup order, users before what they use, and
    // stops the cluster last through the base class so that nothing outlives its connections.
    static void TearDownTestSuite() {
        aes_key_.reset();
        hmac_key_.reset();
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }

    // Creates the key through the simulator's control channel with a value the test chooses, which
    // is what lets OpenSSL compute the same operation. The answer's handle is then wrapped as a
    // persistent HSM key present on nodes_. Type and name go into the JSON unescaped, so they must
    // not contain quotes or backslashes.
    static kestrion_core::objects::KeyRef make_key(const std::string& type, const std::string& name,
                                                   const Bytes& value) {
        const auto answer =
            ctl_json(R"({"cmd":"create_secret_key","type":")" + type + R"(","name":")" + name +
                     R"(","value":")" + hex(value) + R"("})");
        // EXPECT instead of ASSERT, since a function that returns a value cannot use the latter.
        // After a failure the handle falls back to 0 and the tests that use the key fail in turn.
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        const auto handle = answer.value("handle", std::uint64_t{0});
        return std::make_shared<session::HsmKey>(
            std::make_shared<session::PersistentHsmKey>(handle, std::nullopt, nodes_));
    }
    // Number of requests with this opcode since the last stats_reset. An opcode that was not sent
    // has no entry in the map and counts as 0.
    static int sent(int opcode) {
        const auto counts = opcodes_sent();
        const auto it = counts.find(opcode);
        return it == counts.end() ? 0 : it->second;
    }

    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::set<std::uint32_t> nodes_;
    static inline Bytes aes_value_;
    static inline Bytes hmac_value_;
    static inline kestrion_core::objects::KeyRef aes_key_;
    static inline kestrion_core::objects::KeyRef hmac_key_;
};

// ---- AES-CTR

TEST_F(SymmetricStreamSim, AesCtrMatchesSoftwareInEveryChunking) {
    using E = ks::aes_ctr::StreamError;
    // The last four bytes are the block counter, here 0x00001234. The longest message below is
    // 40000 bytes, or 2500 blocks, so no case comes near the end of the counter's range.
    Bytes iv = pattern(16, 0xA0);
    iv[12] = 0;
    iv[13] = 0;
    iv[14] = 0x12;
    iv[15] = 0x34;
    // The sizes aim at the edges: no update at all, one byte short of a block, a full block, a
    // block completed by the second update, an empty update, and one update larger than a single
    // request. 16256 is 1016 whole blocks, and 5 + 16251 reaches that same size from an unaligned
    // start.
    const std::vector<std::vector<std::size_t>> chunkings = {
        {}, {15}, {16}, {10, 10}, {0, 31, 1, 17}, {40000}, {16256, 16256, 1}, {5, 16251, 33}};
    for (const auto& sizes : chunkings) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        const Bytes plaintext = pattern(total(sizes), 3);
        ctl(R"({"cmd":"stats_reset"})");
        auto answers = run_stream<Bytes, OptionalBytes, E>(core_->aes_ctr_encrypt(aes_key_, iv),
                                                           chunks_of(plaintext, sizes));
        ASSERT_EQ(answers.size(), sizes.size() + 1);
        Bytes ciphertext;
        std::size_t fed = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            ASSERT_TRUE(answers[i]) << answers[i].error().message();
            const bool final = i == sizes.size();
            if (!final) {
                // Each update answers every block it completes, at once.
                ASSERT_TRUE(answers[i]->has_value());
                // Rounds the bytes fed so far down to whole blocks; the update must return the
                // difference. For {0, 31, 1, 17} the running totals are 0, 31, 32 and 49, so the
                // updates return 0, 16, 16 and 16 bytes and the final returns the last one.
                const std::size_t before = fed / 16 * 16;
                fed += sizes[i];
                EXPECT_EQ((*answers[i])->size(), fed / 16 * 16 - before);
            } else {
                // The final carries only the unfinished block: {10, 10} leaves 4 bytes for it,
                // while {16} and {} leave nothing and the answer is then an empty optional, not an
                // empty byte string.
                EXPECT_EQ(answers[i]->has_value(), plaintext.size() % 16 != 0);
            }
            if (answers[i]->has_value())
                ciphertext.insert(ciphertext.end(), (*answers[i])->begin(), (*answers[i])->end());
        }
        EXPECT_EQ(hex(ciphertext), hex(evp_aes_ctr(aes_value_, iv, plaintext)));
        // One update of 40000 bytes has to be split into requests. An exact count also shows that
        // the opening's probe is not sent under this opcode.
        if (sizes == std::vector<std::size_t>{40000}) {
            EXPECT_EQ(sent(kOpAesCtrEncrypt), 3);  // 16256, 16256 and 7488 bytes
        }
        // The ciphertext decrypts on the HSMs in one update.
        auto back =
            run_stream<Bytes, OptionalBytes, E>(core_->aes_ctr_decrypt(aes_key_, iv), {ciphertext});
        // One answer for the single update and one for the final. The empty chunking also gets
        // here with two, as its empty ciphertext is still sent as one update.
        ASSERT_EQ(back.size(), 2u);
        ASSERT_TRUE(back[0] && back[1]);
        Bytes recovered = back[0]->value_or(Bytes{});
        if (back[1]->has_value())
            recovered.insert(recovered.end(), (*back[1])->begin(), (*back[1])->end());
        EXPECT_EQ(recovered, plaintext);
    }
}

TEST_F(SymmetricStreamSim, AesCtrOpeningRefusesAKeyTheHsmRefuses) {
    // A generic secret is no AES key: the probe at opening refuses it, in both directions.
    using OE = ks::aes_ctr::OperationError;
    // Sixteen bytes is a valid counter block size, so the refusal can come only from the key.
    EXPECT_EQ(refused(core_->aes_ctr_encrypt(hmac_key_, Bytes(16, 0))).second,
              static_cast<int>(OE::Variant::KeyUsage));
    EXPECT_EQ(refused(core_->aes_ctr_decrypt(hmac_key_, Bytes(16, 0))).second,
              static_cast<int>(OE::Variant::KeyUsage));
}

TEST_F(SymmetricStreamSim, AesCtrCounterStopsAtTheEndOfItsRange) {
    using E = ks::aes_ctr::StreamError;
    Bytes iv = pattern(16, 0x40);
    // Sets the 32-bit counter to 0xFFFFFFFF, which leaves exactly one usable block.
    iv[12] = iv[13] = iv[14] = iv[15] = 0xFF;
    const Bytes data = pattern(32, 9);
    ctl(R"({"cmd":"stats_reset"})");
    // The last counter value is used once; the next block would repeat the first one's stream.
    auto answers = run_stream<Bytes, OptionalBytes, E>(core_->aes_ctr_encrypt(aes_key_, iv),
                                                       chunks_of(data, {16, 16}));
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0]);
    // Only the first block is compared. OpenSSL would carry into the upper twelve bytes and go on,
    // so it has no matching answer for the second.
    EXPECT_EQ(hex(**answers[0]),
              hex(evp_aes_ctr(aes_value_, iv, Bytes(data.begin(), data.begin() + 16))));
    const std::string maxed =
        "Counter for AES CTR operation overflowed. Error: Counter has overflowed during the "
        "AES-CTR "
        "operation.";
    EXPECT_EQ(failure(answers[1]), maxed);
    // The stream is failed for good: the final repeats the error and sends nothing.
    EXPECT_EQ(failure(answers[2]), maxed);
    // The one request is the first block; neither the refused update nor the final added another.
    EXPECT_EQ(sent(kOpAesCtrEncrypt), 1);

    // With the counter at 0xFFFFFFFE two blocks remain, but 48 bytes need three. The whole update
    // is refused ahead of time and not after the two that fit, hence "will overflow" in place of
    // "has overflowed".
    iv[15] = 0xFE;
    answers =
        run_stream<Bytes, OptionalBytes, E>(core_->aes_ctr_encrypt(aes_key_, iv), {pattern(48)});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(failure(answers[0]),
              "Counter for AES CTR operation overflowed. Error: Counter will overflow during "
              "AES-CTR operation.");

    // A counter block of another size is refused before anything is sent.
    EXPECT_EQ(refused(core_->aes_ctr_encrypt(aes_key_, pattern(12))).second,
              static_cast<int>(ks::aes_ctr::OperationError::Variant::InvalidIv));
}

// ---- AES-GCM

struct GcmCase {
    const char* name;
    OptionalBytes aad;
    // In bits, as the session's methods take it; the oracle wants bytes, so 96 here becomes 12
    // there.
    std::size_t tag_bits;
    // Update sizes; their sum is the plaintext length.
    std::vector<std::size_t> chunks;
};

TEST_F(SymmetricStreamSim, AesGcmMatchesSoftwareAndChecksTheTag) {
    using E = ks::aes_gcm::StreamError;
    using Pair = std::pair<OptionalBytes, OptionalBytes>;
    const Bytes iv = pattern(12, 0x77);
    const std::vector<GcmCase> cases = {
        {"empty, no AAD", std::nullopt, 128, {}},
        {"chunks with 13 bytes of AAD", pattern(13, 4), 96, {1, 100, 0, 27}},
        // 16264 - 24 (AAD rounded up) - 8 (tag): the largest message.
        {"at the limit, 64-bit tag", pattern(20, 5), 64, {16000, 232}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plaintext = pattern(total(c.chunks), 8);
        auto sealed =
            run_stream<Bytes, Pair, E>(core_->encrypt_aes_gcm(aes_key_, iv, c.aad, c.tag_bits),
                                       chunks_of(plaintext, c.chunks));
        ASSERT_EQ(sealed.size(), c.chunks.size() + 1);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            ASSERT_TRUE(sealed[i]) << sealed[i].error().message();
            // GCM updates hand back neither ciphertext nor IV. The input is held until the final,
            // whose pair carries the ciphertext with its tag first and the IV second.
            EXPECT_FALSE(sealed[i]->first || sealed[i]->second);
        }
        ASSERT_TRUE(sealed.back()) << sealed.back().error().message();
        const Bytes ciphertext = *sealed.back()->first;
        // An IV given by the caller comes back unchanged, so a caller can read it from the result
        // whether it was given or drawn.
        EXPECT_EQ(*sealed.back()->second, iv);
        EXPECT_EQ(hex(ciphertext),
                  hex(evp_gcm_seal(aes_value_, iv, c.aad, plaintext, c.tag_bits / 8)));

        // Splitting off one byte works even for the empty message, whose sealed form is still the
        // 16-byte tag. Two updates and the final make the three answers.
        auto opened = run_stream<Bytes, OptionalBytes, E>(
            core_->decrypt_aes_gcm(aes_key_, iv, c.aad, c.tag_bits),
            chunks_of(ciphertext, {1, ciphertext.size() - 1}));
        ASSERT_EQ(opened.size(), 3u);
        ASSERT_TRUE(opened.back()) << opened.back().error().message();
        // value_or lets an empty plaintext arrive as a missing value or as an empty byte string.
        EXPECT_EQ(opened.back()->value_or(Bytes{}), plaintext);

        // A changed tag byte fails the check: the caller's data, not the device, is at fault.
        Bytes forged = ciphertext;
        // The tag trails the ciphertext, so the last byte belongs to the tag and the encrypted
        // data itself stays intact.
        forged.back() ^= 1;
        auto refused = run_stream<Bytes, OptionalBytes, E>(
            core_->decrypt_aes_gcm(aes_key_, iv, c.aad, c.tag_bits), {forged});
        ASSERT_EQ(refused.size(), 2u);
        EXPECT_EQ(failure(refused[1]),
                  "The input data to the cryptographic operation was invalid.");
        // No underlying cause is attached, which is how the test tells a rejected input apart from
        // an error that wraps a device or connection failure.
        EXPECT_FALSE(refused[1].error().error_cause());
    }
}

TEST_F(SymmetricStreamSim, AesGcmDrawsAFreshIvWhenTheCallerGivesNone) {
    using E = ks::aes_gcm::StreamError;
    using Pair = std::pair<OptionalBytes, OptionalBytes>;
    const Bytes plaintext = pattern(40, 2);
    std::set<Bytes> ivs;
    for (int i = 0; i < 2; ++i) {
        auto sealed = run_stream<Bytes, Pair, E>(
            core_->encrypt_aes_gcm(aes_key_, std::nullopt, std::nullopt, 128), {plaintext});
        ASSERT_EQ(sealed.size(), 2u);
        ASSERT_TRUE(sealed[1]) << sealed[1].error().message();
        // The drawn IV is known only from the result, so it is taken from there and given to the
        // oracle; a match proves that it is the IV really used.
        const Bytes used = *sealed[1]->second;
        ASSERT_EQ(used.size(), 12u);
        EXPECT_EQ(hex(*sealed[1]->first),
                  hex(evp_gcm_seal(aes_value_, used, std::nullopt, plaintext, 16)));
        ivs.insert(used);
    }
    // A set drops duplicates, so two entries mean that the two encryptions used different IVs.
    EXPECT_EQ(ivs.size(), 2u);

    // The product's own form: the IV leads the output and is read back from the input.
    const Bytes aad = pattern(3, 1);
    auto sealed = run_stream<Bytes, OptionalBytes, E>(
        core_->encrypt_kestrion_aes_gcm(aes_key_, aad, 96), chunks_of(plaintext, {7, 33}));
    ASSERT_EQ(sealed.size(), 3u);
    ASSERT_TRUE(sealed[2]) << sealed[2].error().message();
    const Bytes& message = **sealed[2];
    // 12 bytes of IV, 40 of ciphertext and 12 of tag (96 bits), 64 in all.
    ASSERT_EQ(message.size(), 12 + plaintext.size() + 12);
    const Bytes used(message.begin(), message.begin() + 12);
    // The framed form must draw its own IV as well, so it may not equal either of the two above.
    EXPECT_FALSE(ivs.contains(used));
    EXPECT_EQ(hex(Bytes(message.begin() + 12, message.end())),
              hex(evp_gcm_seal(aes_value_, used, aad, plaintext, 12)));
    // The first update ends after 5 of the 12 IV bytes, so the stream has to gather the IV across
    // updates before it can decrypt the rest.
    auto opened =
        run_stream<Bytes, OptionalBytes, E>(core_->decrypt_kestrion_aes_gcm(aes_key_, aad, 96),
                                            chunks_of(message, {5, message.size() - 5}));
    ASSERT_EQ(opened.size(), 3u);
    ASSERT_TRUE(opened[2]) << opened[2].error().message();
    EXPECT_EQ(opened[2]->value_or(Bytes{}), plaintext);
    // Shorter than the IV: refused without a request.
    auto short_input = run_stream<Bytes, OptionalBytes, E>(
        core_->decrypt_kestrion_aes_gcm(aes_key_, aad, 96), {pattern(11)});
    // The update and the final. The error is asserted on the final, because until the input ends
    // more IV bytes could still arrive.
    ASSERT_EQ(short_input.size(), 2u);
    EXPECT_EQ(failure(short_input[1]), kBadLength);
}

TEST_F(SymmetricStreamSim, AesGcmRefusesBadParametersAndFailsForGoodPastTheLimit) {
    using E = ks::aes_gcm::StreamError;
    using OE = ks::aes_gcm::OperationError;
    using Pair = std::pair<OptionalBytes, OptionalBytes>;
    // 100 lies between 64 and 128 but is no multiple of 32, so it tests the step and not the
    // range.
    EXPECT_EQ(refused(core_->encrypt_aes_gcm(aes_key_, std::nullopt, std::nullopt, 100)).first,
              "Tag length 100 should be a multiple of 32 between 64 bits and 128 bits");
    EXPECT_EQ(refused(core_->decrypt_aes_gcm(aes_key_, pattern(11), std::nullopt, 128)).first,
              "The IV provided was 11 bytes, but AES GCM only accepts 12 bytes.");
    // Encryption may draw a missing IV, but decryption has no way to find it, so the opening is
    // refused.
    EXPECT_EQ(refused(core_->decrypt_aes_gcm(aes_key_, std::nullopt, std::nullopt, 128)).second,
              static_cast<int>(OE::Variant::InvalidIv));

    // 16264 - 16 (tag) = 16248 bytes fit; one more fails the stream, final included, and
    // nothing is sent.
    ctl(R"({"cmd":"stats_reset"})");
    // The first chunk fills the message to its limit exactly and must be accepted; the single byte
    // after it is what breaks the stream.
    auto answers =
        run_stream<Bytes, Pair, E>(core_->encrypt_aes_gcm(aes_key_, pattern(12), std::nullopt, 128),
                                   {pattern(16248), pattern(1)});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0]);
    EXPECT_EQ(failure(answers[1]), kBadLength);
    EXPECT_EQ(failure(answers[2]), kBadLength);
    // Zero even for the accepted 16248 bytes, as GCM sends its request only at the final and the
    // failed stream never gets that far.
    EXPECT_EQ(sent(kOpAesGcmEncrypt), 0);
    // Decryption with nothing streamed is shorter than the tag.
    auto empty = run_stream<Bytes, OptionalBytes, E>(
        core_->decrypt_aes_gcm(aes_key_, pattern(12), std::nullopt, 128), {});
    // No items were sent, so the one answer is the final's.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(failure(empty[0]), kBadLength);
}

// The validations an application may run before it opens: the arguments in order (IV, then tag
// length, then the key), and the key's right probed on an HSM unless the cluster skips that.
TEST_F(SymmetricStreamSim, AesGcmValidationChecksArgumentsThenTheKey) {
    using OE = ks::aes_gcm::OperationError;
    const std::string ok = "ok";
    const std::string tag_100 =
        "Tag length 100 should be a multiple of 32 between 64 bits and 128 bits";
    const std::string iv_16 = "The IV provided was 16 bytes, but AES GCM only accepts 12 bytes.";
    const std::string iv_0 = "The IV provided was 0 bytes, but AES GCM only accepts 12 bytes.";
    const std::string not_zero = "Expect IV to be all 0";
    const std::string no_iv = "An IV is required for AES GCM decryption.";
    // A 12-byte IV that is not all zero: encryption must refuse it, while decryption accepts it.
    Bytes one_set(12, 0);
    one_set[11] = 1;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below may capture nothing. They can still use
        // aes_key_ because it is a static member of the fixture.
        kestrion_core::Pending<void, OE> (*call)(ks::Session&, const OptionalBytes&,
                                                 std::optional<std::size_t>);
        OptionalBytes iv;
        std::optional<std::size_t> tag_bits;
        std::string expected;
    };
    auto enc = [](ks::Session& s, const OptionalBytes& iv, std::optional<std::size_t> tag) {
        return s.validate_encrypt_aes_gcm(aes_key_, iv, tag);
    };
    // The framed methods take no IV, as theirs travels in the message. The table's IV is ignored,
    // and the "tag 64" case passes one_set to show that it makes no difference.
    auto enc_framed = [](ks::Session& s, const OptionalBytes&, std::optional<std::size_t> tag) {
        return s.validate_encrypt_kestrion_aes_gcm(aes_key_, tag);
    };
    auto dec = [](ks::Session& s, const OptionalBytes& iv, std::optional<std::size_t> tag) {
        return s.validate_decrypt_aes_gcm(aes_key_, iv, tag);
    };
    auto dec_framed = [](ks::Session& s, const OptionalBytes&, std::optional<std::size_t> tag) {
        return s.validate_decrypt_kestrion_aes_gcm(aes_key_, tag);
    };
    // The cases named "IV before tag" break both arguments at once, and the expected text shows
    // which check comes first. An empty IV counts as given with the wrong length, not as missing.
    const std::vector<Case> cases = {
        {"encrypt, no IV", enc, std::nullopt, 96, ok},
        {"encrypt, zero IV", enc, Bytes(12, 0), 128, ok},
        {"encrypt, IV with a byte set", enc, one_set, 128, not_zero},
        {"encrypt, empty IV", enc, Bytes{}, 128, iv_0},
        {"encrypt, IV before tag", enc, Bytes(16, 0), std::nullopt, iv_16},
        {"encrypt, tag 100", enc, std::nullopt, 100, tag_100},
        {"encrypt framed, tag 64", enc_framed, one_set, 64, ok},
        {"encrypt framed, tag 100", enc_framed, std::nullopt, 100, tag_100},
        {"decrypt, any 12-byte IV", dec, one_set, 128, ok},
        {"decrypt, no IV", dec, std::nullopt, 128, no_iv},
        {"decrypt, IV before tag", dec, Bytes(16, 0), 120, iv_16},
        {"decrypt, tag 100", dec, Bytes(12, 0), 100, tag_100},
        {"decrypt framed, tag 96", dec_framed, std::nullopt, 96, ok},
    };
    ctl(R"({"cmd":"stats_reset"})");
    int probes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(refused(c.call(*core_, c.iv, c.tag_bits)).first, c.expected) << c.what;
        // Only a case whose arguments pass reaches the key check. Five of the thirteen cases do,
        // so five probes are expected.
        if (c.expected == ok) ++probes;
    }
    // A missing tag length is the caller's bad argument.
    EXPECT_EQ(refused(core_->validate_decrypt_kestrion_aes_gcm(aes_key_, std::nullopt)).second,
              static_cast<int>(OE::Variant::ArgumentsBad));
    // Each passing case probed the key once (encrypt or decrypt initialisation); argument errors
    // sent nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Adds up the requests of every opcode except the GCM operation and the MAC, so a probe for
    // encryption and one for decryption both count. The pause before it gives a request sent late
    // the time to be counted.
    int sent_probes = 0;
    for (const auto& [opcode, count] : opcodes_sent()) {
        if (opcode != kOpAesGcmEncrypt && opcode != kOpMac) sent_probes += count;
    }
    EXPECT_EQ(sent_probes, probes);
}

TEST_F(SymmetricStreamSim, AesGcmValidationRefusesKeysTheHsmRefusesUnlessSkipped) {
    using OE = ks::aes_gcm::OperationError;
    const auto key_usage = static_cast<int>(OE::Variant::KeyUsage);
    // A key that is no HSM key, and an HSM key that may not encrypt (a generic secret).
    const kestrion_core::objects::KeyRef none;
    // The arguments here are valid, so the null key is what gets refused, with its own message and
    // not as a key usage error.
    EXPECT_EQ(refused(core_->validate_encrypt_aes_gcm(none, std::nullopt, 128)).first,
              "Key type is not supported by this provider");
    // The same HSM key goes through all four validations, plain and framed in both directions,
    // with arguments that pass. The key usage error can then only come from the probe.
    for (const auto& answer :
         {refused(core_->validate_encrypt_aes_gcm(hmac_key_, std::nullopt, 128)),
          refused(core_->validate_decrypt_aes_gcm(hmac_key_, Bytes(12, 0), 128)),
          refused(core_->validate_encrypt_kestrion_aes_gcm(hmac_key_, 128)),
          refused(core_->validate_decrypt_kestrion_aes_gcm(hmac_key_, 128))}) {
        EXPECT_EQ(answer.second, key_usage) << answer.first;
    }
    // With the cluster's key check at opening off, only the arguments are checked: no probe.
    cluster_->set_validate_key_at_init(false);
    ctl(R"({"cmd":"stats_reset"})");
    // The three results are stored and the setting is restored before anything is asserted,
    // because cluster_ is shared and later tests rely on the key check being on.
    const auto skipped = refused(core_->validate_encrypt_aes_gcm(none, std::nullopt, 128));
    const auto skipped_hsm = refused(core_->validate_decrypt_kestrion_aes_gcm(hmac_key_, 128));
    const auto still_checked = refused(core_->validate_decrypt_aes_gcm(none, std::nullopt, 128));
    cluster_->set_validate_key_at_init(true);
    EXPECT_EQ(skipped.first, "ok");
    EXPECT_EQ(skipped_hsm.first, "ok");
    // Switching off the key check leaves the argument checks in force: the missing IV is still
    // reported, even with a null key.
    EXPECT_EQ(still_checked.first, "An IV is required for AES GCM decryption.");
    // The whole map must be empty, which is stricter than asking for single opcodes: none of the
    // three calls sent any request.
    EXPECT_TRUE(opcodes_sent().empty());
}

// ---- CMAC

TEST_F(SymmetricStreamSim, CmacMatchesSoftwareAndVerifiesOnTheHsm) {
    using E = ks::cmac::CmacSignStreamError;
    using VE = ks::cmac::CmacVerifyStreamError;
    // Empty message, less than a block, exactly one block, a block completed by the second update
    // and then overrun, and 16000 bytes, the longest message a CMAC stream accepts.
    const std::vector<std::vector<std::size_t>> chunkings = {
        {}, {1}, {16}, {15, 1, 33}, {8000, 8000}};
    for (const auto& sizes : chunkings) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        const Bytes message = pattern(total(sizes), 6);
        auto answers = run_stream<Bytes, ks::SignStatus<>, E>(core_->cmac_sign(aes_key_),
                                                              chunks_of(message, sizes));
        ASSERT_EQ(answers.size(), sizes.size() + 1);
        ASSERT_TRUE(answers.back()) << answers.back().error().message();
        const Bytes mac = std::get<Bytes>(*answers.back());
        EXPECT_EQ(hex(mac), hex(evp_cmac(aes_value_, message)));

        // Data and MAC chunks in any order; the MAC joined in arrival order.
        std::vector<ks::VerifyInputData> items;
        // The first 5 MAC bytes go ahead of the message and the other 11 after it, so the stream
        // has to keep the two kinds of input apart and join each in its own order.
        items.emplace_back(ks::sign_verify::SignatureItem{Bytes(mac.begin(), mac.begin() + 5)});
        for (auto& chunk : chunks_of(message, sizes))
            items.emplace_back(ks::sign_verify::DataChunk{chunk});
        items.emplace_back(ks::sign_verify::SignatureItem{Bytes(mac.begin() + 5, mac.end())});
        auto verified = run_stream<ks::VerifyInputData, ks::VerifyStatus, VE>(
            core_->cmac_verify(aes_key_), items);
        ASSERT_TRUE(verified.back()) << verified.back().error().message();
        EXPECT_EQ(*verified.back(), ks::VerifyStatus(true));
    }
    // A rejected MAC is an error answer; a 17th MAC byte and a 16001st message byte are refused.
    Bytes wrong = evp_cmac(aes_value_, pattern(3));
    // Flips a single bit of a correct MAC, so the length is right and only the comparison can
    // reject it.
    wrong[0] ^= 0x80;
    auto rejected = run_stream<ks::VerifyInputData, ks::VerifyStatus, VE>(
        core_->cmac_verify(aes_key_),
        {ks::sign_verify::DataChunk{pattern(3)}, ks::sign_verify::SignatureItem{wrong}});
    ASSERT_EQ(rejected.size(), 3u);
    // The wrong MAC is reported as an error and not as VerifyStatus(false), unlike in the HMAC
    // tests below.
    EXPECT_EQ(failure(rejected[2]), "The supplied signature is invalid.");
    auto long_mac = run_stream<ks::VerifyInputData, ks::VerifyStatus, VE>(
        core_->cmac_verify(aes_key_),
        {ks::sign_verify::SignatureItem{pattern(16)}, ks::sign_verify::SignatureItem{pattern(1)}});
    ASSERT_EQ(long_mac.size(), 3u);
    // Sixteen bytes are a full MAC and pass, whatever their value; only the next byte is refused,
    // at the update that brings it.
    EXPECT_TRUE(long_mac[0]);
    EXPECT_EQ(failure(long_mac[1]), "Length of signature provided is invalid.");
    auto long_message = run_stream<Bytes, ks::SignStatus<>, E>(core_->cmac_sign(aes_key_),
                                                               {pattern(16000), pattern(1)});
    ASSERT_EQ(long_message.size(), 3u);
    EXPECT_TRUE(long_message[0]);
    EXPECT_EQ(failure(long_message[1]), kBadLength);
}

// ---- HMAC

TEST_F(SymmetricStreamSim, HmacMatchesSoftwareForEveryDigest) {
    using E = ks::hmac::HmacSignStreamError;
    using VE = ks::hmac::HmacVerifyStreamError;
    using ks::hmac::hmac_verify::ExpectedMac;
    using ks::hmac::hmac_verify::HmacVerifyInputData;
    for (auto hash : {HashAlgorithm::Sha1, HashAlgorithm::Sha224, HashAlgorithm::Sha256,
                      HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
        SCOPED_TRACE(static_cast<int>(hash));
        // Running totals of 0, 64, 65 and 192 bytes: an empty update, then exactly one SHA-256
        // block, one byte past it, and an end on a block boundary.
        for (const auto& sizes : std::vector<std::vector<std::size_t>>{{}, {0, 64, 1, 127}}) {
            const Bytes message = pattern(total(sizes), 12);
            auto answers = run_stream<Bytes, ks::SignStatus<>, E>(core_->hmac_sign(hmac_key_, hash),
                                                                  chunks_of(message, sizes));
            ASSERT_EQ(answers.size(), sizes.size() + 1);
            ASSERT_TRUE(answers.back()) << answers.back().error().message();
            const Bytes expected = evp_hmac(hash, hmac_value_, message);
            EXPECT_EQ(hex(std::get<Bytes>(*answers.back())), hex(expected));

            // Verified on the client: the right MAC is valid, one changed last byte invalid.
            for (bool tamper : {false, true}) {
                Bytes mac = expected;
                // The last byte is changed, so a comparison that stopped early would miss it.
                if (tamper) mac.back() ^= 1;
                std::vector<HmacVerifyInputData> items;
                items.emplace_back(ExpectedMac{Bytes(mac.begin(), mac.begin() + 10)});
                for (auto& chunk : chunks_of(message, sizes))
                    items.emplace_back(ks::sign_verify::DataChunk{chunk});
                // The shortest MAC here is SHA-1's 20 bytes, so the cut after 10 leaves a part on
                // both sides of the message for each digest.
                items.emplace_back(ExpectedMac{Bytes(mac.begin() + 10, mac.end())});
                auto verified = run_stream<HmacVerifyInputData, ks::VerifyStatus, VE>(
                    core_->hmac_verify(hmac_key_, hash), items);
                ASSERT_TRUE(verified.back()) << verified.back().error().message();
                // A mismatch is a successful answer holding false, which is why the check above
                // asserts success for the tampered MAC too.
                EXPECT_EQ(*verified.back(), ks::VerifyStatus(!tamper));
            }
        }
    }
}

TEST_F(SymmetricStreamSim, HmacLimitsAreCheckedOnTheClient) {
    using E = ks::hmac::HmacSignStreamError;
    using VE = ks::hmac::HmacVerifyStreamError;
    using ks::hmac::hmac_verify::ExpectedMac;
    using ks::hmac::hmac_verify::HmacVerifyInputData;
    ctl(R"({"cmd":"stats_reset"})");
    // 16000 + 288 is SHA-256's limit exactly; a further byte fails the stream for good.
    auto answers =
        run_stream<Bytes, ks::SignStatus<>, E>(core_->hmac_sign(hmac_key_, HashAlgorithm::Sha256),
                                               {pattern(16000), pattern(288), pattern(1)});
    ASSERT_EQ(answers.size(), 4u);
    // Both updates up to the limit are accepted; the third fails, and the final repeats its error.
    EXPECT_TRUE(answers[0] && answers[1]);
    EXPECT_EQ(failure(answers[2]), kBadLength);
    EXPECT_EQ(failure(answers[3]), kBadLength);
    auto at_limit = run_stream<Bytes, ks::SignStatus<>, E>(
        core_->hmac_sign(hmac_key_, HashAlgorithm::Sha384), {pattern(16224)});
    ASSERT_TRUE(at_limit.back()) << at_limit.back().error().message();
    EXPECT_EQ(hex(std::get<Bytes>(*at_limit.back())),
              hex(evp_hmac(HashAlgorithm::Sha384, hmac_value_, pattern(16224))));
    // The single request belongs to the SHA-384 stream that completed. The failed SHA-256 stream
    // sent none, although it had accepted 16288 bytes.
    EXPECT_EQ(sent(kOpMac), 1);

    // An expected MAC too long is refused at its 21st byte, and nothing is sent; a short one (the
    // true MAC truncated, or none at all) is sent for and does not verify.
    auto too_long = run_stream<HmacVerifyInputData, ks::VerifyStatus, VE>(
        core_->hmac_verify(hmac_key_, HashAlgorithm::Sha1),
        {ExpectedMac{pattern(10)}, ExpectedMac{pattern(10)}, ExpectedMac{pattern(1)}});
    ASSERT_EQ(too_long.size(), 4u);
    // The second update completes SHA-1's 20 bytes and is still accepted.
    EXPECT_TRUE(too_long[1]);
    EXPECT_EQ(failure(too_long[2]), "Length of signature provided is invalid.");
    // Still the one request from before: a refused expected MAC ends the stream without asking the
    // HSM.
    EXPECT_EQ(sent(kOpMac), 1);
    const Bytes mac = evp_hmac(HashAlgorithm::Sha1, hmac_value_, pattern(5));
    for (std::size_t length : {std::size_t{19}, std::size_t{0}}) {
        SCOPED_TRACE(length);
        std::vector<HmacVerifyInputData> items = {ks::sign_verify::DataChunk{pattern(5)}};
        // For length 0 no MAC item is added at all, so the stream ends with a message but nothing
        // to compare.
        if (length > 0) items.emplace_back(ExpectedMac{Bytes(mac.begin(), mac.begin() + 19)});
        auto too_short = run_stream<HmacVerifyInputData, ks::VerifyStatus, VE>(
            core_->hmac_verify(hmac_key_, HashAlgorithm::Sha1), items);
        ASSERT_EQ(too_short.size(), items.size() + 1);
        ASSERT_TRUE(too_short.back()) << too_short.back().error().message();
        EXPECT_EQ(*too_short.back(), ks::VerifyStatus(false));
    }
    // One from the SHA-384 signature and one for each of the two short MACs, which are compared
    // only after the real MAC has been fetched.
    EXPECT_EQ(sent(kOpMac), 3);
}

// ---- expected output lengths

TEST_F(SymmetricStreamSim, ExpectedOutputLengthsFollowTheBufferedInput) {
    std::vector<std::string> seen;
    // The lambda captures by reference and its coroutine runs inside run(), while the closure
    // object is still alive. Storing the awaitable and running it in a later statement would leave
    // it with a dangling closure.
    run([&]() -> boost::asio::awaitable<void> {
        // Keeps a length or an error message as text, so one comparison at the end checks all the
        // answers in the order they were asked for.
        auto note = [&](const auto& length) {
            seen.push_back(length ? std::to_string(*length) : length.error().message());
        };
        auto ctr = co_await core_->aes_ctr_encrypt(aes_key_, pattern(16));
        auto gcm = co_await core_->encrypt_aes_gcm(aes_key_, pattern(12), std::nullopt, 128);
        auto hmac = co_await core_->hmac_sign(hmac_key_, HashAlgorithm::Sha1);
        if (!ctr || !gcm || !hmac) {
            ADD_FAILURE() << "a stream did not open";
            co_return;
        }
        (void)ctr->input.send(pattern(10));
        (void)co_await ctr->output.receive();
        // Asks about input not yet sent: 10 bytes are already buffered and 10 more would make 20,
        // of which an update could return one block, 16.
        note(co_await ctr->get_expected_output_length(10, false));  // whole blocks of 20
        // Counted as the final, the unfinished block comes out as well, giving all 20.
        note(co_await ctr->get_expected_output_length(10, true));
        // 2 to the power 36 bytes is 2 to the power 32 blocks; the query answers with the bad
        // length error and no number.
        note(co_await ctr->get_expected_output_length(std::size_t{1} << 36, false));
        (void)gcm->input.send(pattern(40));
        (void)co_await gcm->output.receive();
        // Updates of a GCM stream return nothing, so the expected length is 0 however much is
        // buffered.
        note(co_await gcm->get_expected_output_length(5, false));
        note(co_await gcm->get_expected_output_length(0, true));  // 40 and the tag
        // One byte more than the 16288 that the SHA-256 stream accepts is refused here for SHA-1.
        // The query does not harm the stream: the next one still answers with SHA-1's 20 bytes.
        note(co_await hmac->get_expected_output_length(16289, false));
        note(co_await hmac->get_expected_output_length(0, true));
    }());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"16", "20", kBadLength, "0", "56", kBadLength, "20"}));
}

// ---- a caller that has gone

TEST_F(SymmetricStreamSim, DroppedStreamsSendNoFinalRequest) {
    ctl(R"({"cmd":"stats_reset"})");
    // Each stream takes one chunk, then nobody reads the results any more: the receivers go
    // first, then the senders.
    run([&]() -> boost::asio::awaitable<void> {
        auto hmac = co_await core_->hmac_sign(hmac_key_, HashAlgorithm::Sha256);
        auto gcm = co_await core_->encrypt_aes_gcm(aes_key_, pattern(12), std::nullopt, 128);
        auto ctr = co_await core_->aes_ctr_encrypt(aes_key_, pattern(16));
        if (!hmac || !gcm || !ctr) {
            ADD_FAILURE() << "a stream did not open";
            co_return;
        }
        (void)hmac->input.send(pattern(40));
        // Waiting for the answer makes sure the stream has taken the chunk before its receiver is
        // closed; otherwise the test could pass without any buffered input.
        EXPECT_TRUE(co_await hmac->output.receive());
        (void)gcm->input.send(pattern(40));
        EXPECT_TRUE(co_await gcm->output.receive());
        (void)ctr->input.send(pattern(7));
        // Seven bytes are less than a block, so CTR has nothing to send yet. A full block would be
        // encrypted at once and spoil the zero count below.
        EXPECT_TRUE(co_await ctr->output.receive());
        // The senders are still alive here and go when the coroutine's locals are destroyed. A
        // dropped sender alone would ask for the final, as in drive; it is the closed receiver
        // that tells the stream nobody wants it.
        hmac->output.close();
        gcm->output.close();
        ctr->output.close();
    }());
    // With the receivers closed there is nothing left to wait on, so the test allows a fixed time
    // in which an unwanted final request would reach the simulator and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sent(kOpMac), 0);
    EXPECT_EQ(sent(kOpAesGcmEncrypt), 0);
    EXPECT_EQ(sent(kOpAesCtrEncrypt), 0);
}

}  // namespace
