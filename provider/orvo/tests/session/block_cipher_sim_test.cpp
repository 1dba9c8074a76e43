// AES and Triple-DES contexts in ECB and CBC mode against a private simulated cluster, with keys
// imported through the session so that OpenSSL can compute the same operation: every mode, key
// size and padding at the sizes around the block and the per-request limit, cut into chunks at
// the boundaries that matter; refusals with nothing sent; a failed call failing the context for
// good; a dropped context sending nothing more.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <set>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace ks = kestrion_core::session;
namespace session = provider_orvo::session;
using kestrion_core::Bytes;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyRef;
using kestrion_core::objects::attributes::Kind;

// The failed-call test below injects its fault by this same opcode written in decimal, 1550, so
// the two must change together.
constexpr int kOpAes = 0x060E;  // CBC and ECB, encryption
constexpr int kOpAesDecrypt = 0x070E;
constexpr int kOpDes3 = 0x040E;  // CBC and ECB, encryption

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd the values
// repeat only after 256 bytes. Neighbouring blocks therefore differ, and a lost or swapped block
// shows up even in ECB, where equal blocks would encrypt alike.
Bytes pattern(std::size_t length, std::uint8_t seed = 1) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// OpenSSL's answer for the same key, IV and padding.
Bytes evp(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
          bool encrypt, bool pkcs7) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block, 16 bytes for AES, so 32 spare bytes cover it. The vector is
    // cut to the real length at the end.
    Bytes out(data.size() + 32);
    int n = 0;
    int m = 0;
    // ECB callers pass an empty IV, which becomes a null pointer here.
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr),
              1);
    // OpenSSL pads by default, so the unpadded case has to switch it off, and after the init call.
    // With padding off the final call fails on a partial block, so callers that pass `pkcs7` as
    // false must give whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, pkcs7 ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    // The final call writes behind the `n` bytes the update gave. `m` is what it adds, such as the
    // padded last block.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// How the caller hands its data over: update calls of these sizes (the rest in the last), then
// finalize; or everything through finalize_with_data.
struct Feed {
    std::vector<std::size_t> updates;
    bool with_data = false;
};

// Runs one context from its first byte to its final step and joins the output pieces, so that
// callers can compare the result with a one-shot answer whatever the chunking. The first call that
// fails ends the run with its error. The context is finalized on the way, so each run needs a
// newly opened one.
template <class E>
std::expected<Bytes, E> drive(ks::MultipartContext<E>& context, const Bytes& data,
                              const Feed& feed) {
    Bytes out;
    std::size_t at = 0;
    // Cuts the next chunk and moves `at` past it. The size is limited to what is left, so a feed
    // may name more bytes than there are: 16 bytes fed as 1, 15, 17 become chunks of 1, 15 and 0.
    auto take = [&](std::size_t n) {
        n = std::min(n, data.size() - at);
        Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return chunk;
    };
    if (!feed.with_data) {
        for (std::size_t size : feed.updates) {
            // The length has to be asked for before the update, which changes what the context
            // holds, and before `take` moves `at`. The limit used here is the same one `take`
            // applies.
            auto expected = run(context.expected_update_length(std::min(size, data.size() - at)));
            auto part = run(context.update(take(size)));
            if (!part) return std::unexpected(part.error());
            // The announced length is exactly what the update gives.
            EXPECT_TRUE(expected && *expected == part->size());
            out.insert(out.end(), part->begin(), part->end());
        }
        // Skipped when the listed sizes used up the data, so no empty update is added at the end.
        if (at < data.size()) {
            auto part = run(context.update(take(data.size() - at)));
            if (!part) return std::unexpected(part.error());
            out.insert(out.end(), part->begin(), part->end());
        }
    }
    // With `with_data` no chunk was taken before, so `at` is still 0 and this call hands over the
    // complete input.
    auto last = feed.with_data ? run(context.finalize_with_data(take(data.size())))
                               : run(context.finalize());
    if (!last) return std::unexpected(last.error());
    out.insert(out.end(), last->begin(), last->end());
    return out;
}

// Text for assertion messages. It can be called on a success too, where reading the error would
// not be allowed.
template <class E>
std::string failure(const std::expected<Bytes, E>& answer) {
    return answer ? std::string("ok") : answer.error().message();
}

const std::string kBadLength = "The input data to a cryptographic operation has a bad length.";
const std::string kInvalid = "The input data to the cryptographic operation was invalid.";

// The cluster, session and keys are static, so they are set up once and shared by the tests of
// this suite. What a test changes on them, namely faults and the key reuse setting, is put back in
// `TearDown`.
class BlockCipherSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_BLOCK_CIPHER_SIM_DIR");
        using namespace std::chrono_literals;
        // The pool wakes persistent-key mitigations through the tracker the sessions wait on,
        // as the cluster connection wires them.
        tracker_ = std::make_shared<
            provider_orvo::hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>();
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            nullptr, {}, tracker_);
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        // The imports below go through this session, so the login comes first. A failed login
        // leaves the function here, with no keys made.
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // The order fixes the indexes the tests use: `aes_keys_[0]` is AES-128, `[1]` AES-192 and
        // `[2]` AES-256. The size also serves as the seed, so the three values differ from their
        // first byte on.
        for (std::size_t size : {16u, 24u, 32u}) {
            aes_values_.push_back(pattern(size, static_cast<std::uint8_t>(size)));
            aes_keys_.push_back(
                import(&ks::key_import::ImportKeyBuilder::create_import_aes_key_builder,
                       aes_values_.back()));
        }
        des3_value_ = pattern(24, 0x31);
        des3_key_ = sim_key("des3", "block_des3", des3_value_);
        // Imported with `rights` false, so neither Encrypt nor Decrypt is asked for. The opening
        // test uses it as a key of the wrong type.
        other_key_ =
            import(&ks::key_import::ImportKeyBuilder::create_import_generic_secret_key_builder,
                   pattern(32, 0x77), false);
    }
    // Releases in the reverse order of use: keys, then the session, then the pool and the tracker
    // it was given, and the cluster of the base class last. Being static, these objects would
    // otherwise live until the program exits.
    static void TearDownTestSuite() {
        aes_keys_.clear();
        other_key_.reset();
        des3_key_.reset();
        core_.reset();
        session_.reset();
        cluster_.reset();
        tracker_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // Runs even when an assertion ended the test early, so a fault or a reuse setting left behind
    // cannot reach the next test.
    void TearDown() override {
        ctl(R"({"cmd":"clear_faults"})");
        cluster_->set_triple_des_key_reuse(false);
    }

    // A key the simulator makes with a known value, on every HSM.
    static KeyRef sim_key(const std::string& type, const std::string& name, const Bytes& value) {
        std::string hex;
        // Each byte takes exactly two digits. Without the zero fill 0x05 would give one digit and
        // shift the rest of the value.
        for (auto b : value) hex += fmt::format("{:02x}", b);
        const auto answer = ctl_json(R"({"cmd":"create_secret_key","type":")" + type +
                                     R"(","name":")" + name + R"(","value":")" + hex + R"("})");
        // An EXPECT, because ASSERT macros cannot be used in a function that returns a value.
        // After a failure the key is still built, with handle 0 if the answer holds none.
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        // The key is recorded as present on the nodes found through the pool. The set folds
        // connections to the same node into one entry, and a connection without a node id is
        // passed over.
        std::set<std::uint32_t> nodes;
        for (const auto& connection : run(cluster_->get_hsm_connections()))
            if (auto node = connection->get_node_id()) nodes.insert(*node);
        return std::make_shared<session::HsmKey>(std::make_shared<session::PersistentHsmKey>(
            answer.value("handle", std::uint64_t{0}), std::nullopt, nodes));
    }

    // `rights` adds the permission to encrypt and decrypt. `token` chooses between a persistent
    // key and, when false, one that belongs to the session; the mitigation test needs both kinds.
    static KeyRef import(provider_orvo::test_support::ImportBuilder which, const Bytes& value,
                         bool rights = true, bool token = true) {
        std::vector<Attribute> attributes = {Attribute(Kind::Value, value),
                                             Attribute(Kind::Token, token)};
        if (rights) {
            attributes.emplace_back(Kind::Encrypt, true);
            attributes.emplace_back(Kind::Decrypt, true);
        }
        return provider_orvo::test_support::import_key(*core_, which, attributes);
    }
    // Persistent-key mitigation requests the HSMs received for `handle`, by HSM.
    static std::map<int, int> mitigation_requests(std::uint64_t handle) {
        // An HSM with no record for the handle is absent from the map, not present with 0, so
        // callers that compare two results must read a missing entry as zero.
        std::map<int, int> out;
        const auto answer = ctl_json(R"({"cmd":"mitigations"})");
        for (const auto& record : answer.value("records", nlohmann::json::array()))
            if (record.value("key_handle", std::uint64_t{0}) == handle)
                ++out[record.value("hsm", -1)];
        return out;
    }
    // Requests counted for one opcode. Tests send `stats_reset` just before the step they measure,
    // so that requests from opening a context or from earlier steps are not included. An opcode
    // missing from the counts was not sent.
    static int sent(int opcode) {
        const auto counts = opcodes_sent();
        const auto it = counts.find(opcode);
        return it == counts.end() ? 0 : it->second;
    }

    static inline std::shared_ptr<
        provider_orvo::hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>
        tracker_;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::vector<Bytes> aes_values_;
    static inline std::vector<KeyRef> aes_keys_;
    static inline Bytes des3_value_;
    static inline KeyRef des3_key_;
    static inline KeyRef other_key_;
};

// One family under test: how to open it and how OpenSSL names the same cipher.
struct Family {
    std::string name;
    std::size_t block;
    // The most data bytes one request carries, a multiple of `block`. The CBC limit of 16272 is 16
    // below the ECB limit of 16288, since a CBC request also holds the IV.
    std::size_t max_chunk;
    bool chained;
    // Takes the key size in bytes, while OpenSSL names AES by bits: 32 gives AES-256-ECB. The
    // Triple-DES families ignore the argument.
    std::function<std::string(std::size_t key_size)> evp_name;
};

// Encrypts through the context and compares with OpenSSL, then decrypts that output and compares
// with the plaintext. A mistake made the same way in both directions is thus still caught by the
// first comparison. `open(encrypt, pkcs7)` must open a new context on each call. `E` cannot be
// deduced from the arguments, so callers name it.
template <class E, class Open>
void round_trip(const Family& family, const Bytes& key_value, const Bytes& iv, Open open) {
    for (bool pkcs7 : {false, true}) {
        const std::size_t b = family.block;
        const std::size_t max = family.max_chunk;
        // Whole blocks only, valid with and without padding. For AES-ECB these are 0, 16, 32,
        // 16272, 16288, 16304 and 32624 bytes: around one block, around one full request, and two
        // full requests with three blocks over.
        std::vector<std::size_t> sizes = {0, b, 2 * b, max - b, max, max + b, 2 * max + 3 * b};
        if (pkcs7) {
            // Sizes that are not whole blocks, for AES-ECB 1, 15, 17, 16287 and 16289. Without
            // padding they would be refused, so they are added only here.
            for (std::size_t extra : {std::size_t{1}, b - 1, b + 1, max - 1, max + 1})
                sizes.push_back(extra);
        }
        for (std::size_t size : sizes) {
            const Bytes plaintext = pattern(size, static_cast<std::uint8_t>(size));
            // Computed once for each size, because the way the data is cut must not change the
            // ciphertext.
            const Bytes expected =
                evp(family.evp_name(key_value.size()), key_value, iv, plaintext, true, pkcs7);
            // The first feed gives everything in one update, the second in the final step. The
            // third holds back one byte, completes the block with b - 1 and then passes a block by
            // one byte. The fourth does the same around the request limit: one byte short of it,
            // exactly full, one byte over.
            const std::vector<Feed> feeds = {
                {{}, false},
                {{}, true},
                {{1, b - 1, b + 1}, false},
                {{max - 1, 1, max + 1}, false},
            };
            for (const Feed& feed : feeds) {
                SCOPED_TRACE(family.name + " key " + std::to_string(key_value.size()) +
                             (pkcs7 ? " pkcs7" : "") + " size " + std::to_string(size) + " feed " +
                             ::testing::PrintToString(feed.updates) +
                             (feed.with_data ? " with data" : ""));
                auto encryptor = run(open(true, pkcs7));
                ASSERT_TRUE(encryptor) << encryptor.error().message();
                auto ciphertext = drive<E>(**encryptor, plaintext, feed);
                ASSERT_TRUE(ciphertext) << failure(ciphertext);
                EXPECT_EQ(*ciphertext, expected);
                // Decryption is cut the same way, though padded ciphertext is up to one block
                // longer than the plaintext. An empty plaintext gives 16 bytes with AES. What the
                // listed sizes don't cover goes into the last update that `drive` makes.
                auto decryptor = run(open(false, pkcs7));
                ASSERT_TRUE(decryptor) << decryptor.error().message();
                auto recovered = drive<E>(**decryptor, *ciphertext, feed);
                ASSERT_TRUE(recovered) << failure(recovered);
                EXPECT_EQ(*recovered, plaintext);
            }
        }
    }
}

TEST_F(BlockCipherSim, AesMatchesSoftwareForEveryModeKeySizeAndChunking) {
    const Bytes iv = pattern(16, 0xC0);
    for (std::size_t k = 0; k < aes_keys_.size(); ++k) {
        const KeyRef key = aes_keys_[k];
        round_trip<ks::aes_ecb::StreamError>(
            {"AES-ECB", 16, 16288, false,
             [](std::size_t n) { return "AES-" + std::to_string(n * 8) + "-ECB"; }},
            aes_values_[k], {}, [&](bool encrypt, bool pkcs7) {
                // The four openers share one result type, which the nested conditional needs. It
                // holds because the padded and unpadded contexts of a mode use the same stream
                // error.
                return encrypt ? (pkcs7 ? core_->aes_ecb_pkcs7_encrypt(key)
                                        : core_->aes_ecb_encrypt(key))
                               : (pkcs7 ? core_->aes_ecb_pkcs7_decrypt(key)
                                        : core_->aes_ecb_decrypt(key));
            });
        round_trip<ks::aes_cbc::StreamError>(
            {"AES-CBC", 16, 16272, true,
             [](std::size_t n) { return "AES-" + std::to_string(n * 8) + "-CBC"; }},
            aes_values_[k], iv, [&](bool encrypt, bool pkcs7) {
                return encrypt ? (pkcs7 ? core_->aes_cbc_pkcs7_encrypt(key, iv)
                                        : core_->aes_cbc_encrypt(key, iv))
                               : (pkcs7 ? core_->aes_cbc_pkcs7_decrypt(key, iv)
                                        : core_->aes_cbc_decrypt(key, iv));
            });
    }
}

TEST_F(BlockCipherSim, RequestsCarryAtMostOneRequestsWorthOfBlocks) {
    // 40000 bytes: three encryption requests (16288, 16288, 7424); a padded decryption keeps its
    // last block back for the final step.
    auto encryptor = run(core_->aes_ecb_encrypt(aes_keys_[2]));
    ASSERT_TRUE(encryptor);
    // Reset after opening, since opening sends a probe of its own that must not be counted with
    // the update.
    ctl(R"({"cmd":"stats_reset"})");
    auto out = run((*encryptor)->update(pattern(40000)));
    ASSERT_TRUE(out);
    // 40000 bytes are exactly 2500 blocks, so an unpadded encryption has no remainder to hold
    // back.
    EXPECT_EQ(out->size(), 40000u);
    EXPECT_EQ(sent(kOpAes), 3);
    auto padded = run(core_->aes_ecb_pkcs7_decrypt(aes_keys_[2]));
    ASSERT_TRUE(padded);
    ctl(R"({"cmd":"stats_reset"})");
    auto plain = run((*padded)->update(*out));
    ASSERT_TRUE(plain);
    // 40000 - 16 = 39984. The last block may be the one with the padding, which the context can
    // only tell at the final step. The rest still takes three requests: 16288, 16288 and 7408.
    EXPECT_EQ(plain->size(), 39984u);
    EXPECT_EQ(sent(kOpAesDecrypt), 3);
    // Fewer bytes than the first block needs: nothing is sent.
    auto small = run(core_->aes_cbc_pkcs7_decrypt(aes_keys_[0], Bytes(16, 0)));
    ASSERT_TRUE(small);
    ctl(R"({"cmd":"stats_reset"})");
    auto none = run((*small)->update(Bytes(20, 1)));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(sent(kOpAesDecrypt), 0);
    // Triple-DES: an ECB request carries 16288 bytes, a CBC request (which also holds the IV)
    // 16272.
    auto count_des3 = [](auto opened) {
        auto context = run(std::move(opened));
        EXPECT_TRUE(context);
        // An ASSERT cannot be used in a lambda that returns a number. The -1 matches neither count
        // expected below, so a context that failed to open also fails there.
        if (!context) return -1;
        ctl(R"({"cmd":"stats_reset"})");
        auto blocks = run((*context)->update(pattern(16288)));
        EXPECT_TRUE(blocks && blocks->size() == 16288u);
        return sent(kOpDes3);
    };
    EXPECT_EQ(count_des3(core_->des3_ecb_encrypt(des3_key_)), 1);
    // 16288 bytes are 16 more than a CBC request carries, so two blocks of 8 go in a second
    // request.
    EXPECT_EQ(count_des3(core_->des3_cbc_encrypt(des3_key_, Bytes(8, 0))), 2);
}

TEST_F(BlockCipherSim, LengthAndPaddingFaultsAreRefusedOnTheClient) {
    using E = ks::aes_ecb::StreamError;
    struct Case {
        std::string name;
        std::function<kestrion_core::Pending<ks::BoxedContext<E>, ks::aes_ecb::OperationError>()>
            open;
        Bytes data;
        std::string error;
        int requests;  // sent by the whole operation
    };
    // Encrypted without padding, so the padded decryption gets pattern(16) back. Its last byte is
    // 1 + 15 * 7 = 106, while valid padding for a 16-byte block ends in a value from 1 to 16.
    Bytes bad_padding = evp("AES-256-ECB", aes_values_[2], {}, pattern(16), true, false);
    const std::vector<Case> cases = {
        {"unpadded encryption of 10 bytes", [] { return core_->aes_ecb_encrypt(aes_keys_[2]); },
         pattern(10), kBadLength, 0},
        // The whole first block goes at once; the stray byte is refused at the end.
        {"decryption of 17 bytes", [] { return core_->aes_ecb_decrypt(aes_keys_[2]); }, pattern(17),
         kBadLength, 1},
        {"padded decryption of a block without valid padding",
         [] { return core_->aes_ecb_pkcs7_decrypt(aes_keys_[2]); }, bad_padding, kInvalid, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = run(c.open());
        ASSERT_TRUE(context);
        ctl(R"({"cmd":"stats_reset"})");
        // The data goes in as one update, followed by finalize. `drive` returns the error of
        // whichever call refuses, so the table need not say which one it is.
        auto out = drive<E>(**context, c.data, {{c.data.size()}, false});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.error);
        // The cases mix encryption and decryption, so both opcodes are added up; the one a case
        // does not use counts 0.
        EXPECT_EQ(sent(kOpAes) + sent(kOpAesDecrypt), c.requests);
    }
    // The final length is announced before the data is given.
    auto context = run(core_->aes_cbc_pkcs7_encrypt(aes_keys_[0], Bytes(16, 0)));
    ASSERT_TRUE(context);
    // Padding adds at least one byte, so a whole number of blocks grows by a full block: 0 gives
    // 16 and 32 gives 48. 33 bytes are filled up to 48.
    for (auto [input, length] : {std::pair{0, 16}, {32, 48}, {33, 48}}) {
        auto expected = run((*context)->expected_final_length(static_cast<std::size_t>(input)));
        ASSERT_TRUE(expected);
        EXPECT_EQ(*expected, static_cast<std::size_t>(length));
    }
    // Adding padding to the largest possible size would wrap round to a small number. The context
    // has to answer with an error, not with that length.
    auto overflow = run((*context)->expected_final_length(std::numeric_limits<std::size_t>::max()));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), kBadLength);
}

TEST_F(BlockCipherSim, OpeningRefusesKeysTheHsmRefuses) {
    // A generic secret is not an AES key: the probe at opening refuses it.
    EXPECT_FALSE(run(core_->aes_ecb_encrypt(other_key_)));
    // The other mode and direction, with an IV of the right size, so that the key is the only
    // reason left to refuse.
    EXPECT_FALSE(run(core_->aes_cbc_decrypt(other_key_, Bytes(16, 0))));
    // An IV of the wrong size never reaches an HSM.
    auto short_iv = run(core_->aes_cbc_encrypt(aes_keys_[0], Bytes(15, 0)));
    ASSERT_FALSE(short_iv);
    // The variant tells this refusal apart from one caused by the key.
    EXPECT_EQ(short_iv.error().variant(), ks::aes_cbc::OperationError::Variant::InvalidIv);
}

TEST_F(BlockCipherSim, AFailedCallFailsTheContextForGood) {
    using E = ks::aes_cbc::StreamError;
    auto context = run(core_->aes_cbc_encrypt(aes_keys_[1], Bytes(16, 0)));
    ASSERT_TRUE(context);
    // The HSM refuses the next encryption for good reason (operation failed) on every HSM.
    ctl(R"({"cmd":"fail","opcode":1550,"code":173,"layer":"inner","count":1})");
    // 32 bytes are two whole blocks, so the update sends them at once and meets the fault. A
    // partial block would only have been held back.
    auto first = run((*context)->update(pattern(32)));
    ASSERT_FALSE(first);
    // With the fault gone an HSM would accept the next request, so the errors below can only come
    // from the state the context keeps.
    ctl(R"({"cmd":"clear_faults"})");
    ctl(R"({"cmd":"stats_reset"})");
    // The chunk that failed is gone: later calls answer the same error and send nothing.
    auto second = run((*context)->update(pattern(32)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
    auto last = run((*context)->finalize());
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message(), first.error().message());
    EXPECT_EQ(sent(kOpAes), 0);
    // Pins the error type of the update to the CBC stream error.
    static_assert(std::is_same_v<decltype(first), std::expected<Bytes, E>>);
}

TEST_F(BlockCipherSim, DroppedContextsSendNoFinalRequest) {
    for (bool pkcs7 : {false, true}) {
        auto context = run(pkcs7 ? core_->aes_cbc_pkcs7_encrypt(aes_keys_[0], Bytes(16, 0))
                                 : core_->aes_cbc_encrypt(aes_keys_[0], Bytes(16, 0)));
        ASSERT_TRUE(context);
        // 12 bytes are less than a block, so they stay in the context. It is dropped while it
        // still holds data that a final step would have had to deal with.
        ASSERT_TRUE(run((*context)->update(pattern(12))));
        ctl(R"({"cmd":"stats_reset"})");
        // `reset` here is that of the owning pointer. It destroys the context without finalizing
        // it.
        context->reset();
        EXPECT_EQ(sent(kOpAes), 0);
    }
}

TEST_F(BlockCipherSim, TripleDesMatchesSoftwareInBothModes) {
    // Triple-DES works on blocks of 8 bytes, so its IV is 8 bytes long, not 16 as for AES.
    const Bytes iv = pattern(8, 0xD0);
    const KeyRef key = des3_key_;
    round_trip<ks::des3_ecb::StreamError>(
        {"DES3-ECB", 8, 16288, false, [](std::size_t) { return std::string("DES-EDE3-ECB"); }},
        des3_value_, {}, [&](bool encrypt, bool pkcs7) {
            return encrypt
                       ? (pkcs7 ? core_->des3_ecb_pkcs7_encrypt(key) : core_->des3_ecb_encrypt(key))
                       : (pkcs7 ? core_->des3_ecb_pkcs7_decrypt(key)
                                : core_->des3_ecb_decrypt(key));
        });
    round_trip<ks::des3_cbc::StreamError>(
        {"DES3-CBC", 8, 16272, true, [](std::size_t) { return std::string("DES-EDE3-CBC"); }},
        des3_value_, iv, [&](bool encrypt, bool pkcs7) {
            return encrypt ? (pkcs7 ? core_->des3_cbc_pkcs7_encrypt(key, iv)
                                    : core_->des3_cbc_encrypt(key, iv))
                           : (pkcs7 ? core_->des3_cbc_pkcs7_decrypt(key, iv)
                                    : core_->des3_cbc_decrypt(key, iv));
        });
}

// A whole operation through one context, its data given to the final step.
template <class E, class Opened>
std::expected<Bytes, std::string> through(Opened opened, const Bytes& data) {
    auto context = run(std::move(opened));
    // Opening and streaming fail with different error types. Both are reduced to their message, so
    // a caller can check a refusal without knowing at which of the two stages it came.
    if (!context) return std::unexpected(context.error().message());
    auto out = drive<E>(**context, data, {{}, true});
    if (!out) return std::unexpected(out.error().message());
    return *out;
}

// An HSM that demands a Triple-DES key's mitigation refuses it with TooManyRecords until the key
// is mitigated there. With key reuse on, the session mitigates the key on the HSM that refused
// (a persistent key by asking that HSM's server, a session key by copying it back) and the same
// request then succeeds; with reuse off the refusal is the caller's error and nothing is asked.
TEST_F(BlockCipherSim, TripleDesKeyMitigationClearsTheHsmsDemand) {
    const Bytes iv = pattern(8, 0xD0);
    const Bytes plaintext = pattern(40, 3);
    const Bytes session_value = pattern(24, 0x55);
    // The last argument makes this a session key, the kind that is mitigated by copying it back
    // and not by asking a server.
    const KeyRef session_key =
        import(&ks::key_import::ImportKeyBuilder::create_import_triple_des_key_builder,
               session_value, true, false);
    ASSERT_TRUE(session_key);
    struct Keyed {
        std::string name;
        KeyRef key;
        Bytes value;
    };
    using EcbE = ks::des3_ecb::StreamError;
    using CbcE = ks::des3_cbc::StreamError;
    for (const Keyed& k : {Keyed{"persistent", des3_key_, des3_value_},
                           Keyed{"session", session_key, session_value}}) {
        // The simulator knows the key by this handle: it goes into the demand below and picks out
        // the key's records in the mitigation log.
        const std::uint64_t handle =
            std::dynamic_pointer_cast<const session::HsmKey>(k.key)->handle();
        // The ciphertexts come from OpenSSL, so the decryption cases don't depend on the session's
        // own encryption. The 40 bytes of plaintext pad to 48.
        const Bytes ecb = evp("DES-EDE3-ECB", k.value, {}, plaintext, true, true);
        const Bytes cbc = evp("DES-EDE3-CBC", k.value, iv, plaintext, true, true);
        struct Case {
            std::string name;
            // A function and not a finished result, because each case runs twice, with key reuse
            // and without, and each run needs a context of its own.
            std::function<std::expected<Bytes, std::string>()> run;
            Bytes expected;
            std::string refusal;  // without key reuse
        };
        const std::string exhausted = "Too many operations requested for the current key.";
        const std::vector<Case> cases = {
            {"ECB encryption",
             [&] { return through<EcbE>(core_->des3_ecb_pkcs7_encrypt(k.key), plaintext); }, ecb,
             exhausted},
            {"ECB decryption",
             [&] { return through<EcbE>(core_->des3_ecb_pkcs7_decrypt(k.key), ecb); }, plaintext,
             exhausted},
            {"CBC encryption",
             [&] { return through<CbcE>(core_->des3_cbc_pkcs7_encrypt(k.key, iv), plaintext); },
             cbc, exhausted},
            {"CBC decryption",
             [&] { return through<CbcE>(core_->des3_cbc_pkcs7_decrypt(k.key, iv), cbc); },
             plaintext, exhausted},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(k.name + " key, " + c.name);
            const std::string demand =
                R"({"cmd":"demand_mitigation","handle":)" + std::to_string(handle) + "}";
            cluster_->set_triple_des_key_reuse(true);
            ctl(demand);
            // The log may already hold requests from earlier cases on the same handle, so the test
            // compares counts from before and after the operation and does not expect fixed
            // numbers.
            const auto before = mitigation_requests(handle);
            ctl(R"({"cmd":"stats_reset"})");
            auto done = c.run();
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(*done, c.expected);
            const auto after = mitigation_requests(handle);
            if (k.name == "persistent") {
                // The HSM that refused was asked, and only that one.
                int asked = 0;
                // An HSM that is missing from `before` had no requests yet and counts as 0.
                for (const auto& [hsm, n] : after)
                    if (n != (before.count(hsm) ? before.at(hsm) : 0)) ++asked;
                EXPECT_EQ(asked, 1);
            } else {
                // Copied back (extracted then inserted) on its one HSM; no server is asked.
                EXPECT_EQ(after, before);
                EXPECT_GE(sent(0xF1), 1);
            }
            // Without key reuse the demand stands and reaches the caller.
            ctl(R"({"cmd":"clear_faults"})");
            // The demand is made a second time because the first was cleared, and with reuse off
            // there is nothing to answer it.
            cluster_->set_triple_des_key_reuse(false);
            ctl(demand);
            auto refused = c.run();
            ASSERT_FALSE(refused);
            // Looks for the refusal inside the message, so text around it does not matter.
            EXPECT_NE(refused.error().find(c.refusal), std::string::npos) << refused.error();
            // Compared with `after`, not `before`: the request of the successful run is already in
            // the log, and the refused run must add none.
            EXPECT_EQ(mitigation_requests(handle), after);
            // Here the demand was never met and still stands. It has to go before the next case
            // uses the same key.
            ctl(R"({"cmd":"clear_faults"})");
        }
    }
}

}  // namespace
