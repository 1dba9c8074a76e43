// ECDSA, Ed25519ph and pure Ed25519 through the session against a private simulated cluster:
// signatures of keys the simulator made, on every curve and with every digest, checked by stock
// OpenSSL (ECDSA) and libsodium (Ed25519) with the key's public half; the digest-strength rule;
// verification on the HSMs and the local fallback; a dropped operation sends nothing.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/ec/ec_signatures.hpp>
#include <provider_orvo/session/mldsa/mldsa_signatures.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <orvo_api_sys/binding.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::digest_of;
using provider_orvo::test_support::md_of;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;

namespace ks = kestrion_core::session;
namespace fs = std::filesystem;
using kestrion_core::Bytes;
using kestrion_core::Role;
using ks::digest::DigestMechanism;
using provider_orvo::session::HsmKey;
using provider_orvo::session::PersistentHsmKey;
using provider_orvo::session::RirazuSession;
using provider_orvo::session::SessionType;

struct SimKey {
    std::uint64_t handle = 0;
    std::uint64_t public_handle = 0;
    fs::path public_pem;
};

struct Outcome {
    std::optional<Bytes> der;  // the signature, DER
    std::string error;         // or the final error's debug form
    std::string variant;
};

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(const fs::path& pem) {
    FILE* file = std::fopen(pem.c_str(), "r");
    EVP_PKEY* key = file ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    return {key, &EVP_PKEY_free};
}

// Stock OpenSSL's verdict on a DER signature over a digest.
bool openssl_verifies(const fs::path& pem, const Bytes& digest, const Bytes& der) {
    auto key = public_key(pem);
    if (!key) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// Runs an opening call; the streams or the set-up error, behind a pointer (the bridge needs a
// default-constructible result).
template <class T>
boost::asio::awaitable<std::unique_ptr<T>> boxed(
    kestrion_core::Pending<typename T::value_type, typename T::error_type> pending) {
    auto result = co_await std::move(pending);
    auto boxed_result = std::make_unique<T>(std::move(result));
    co_return boxed_result;
}
template <class P>
auto open(P pending) {
    using T = typename P::value_type;
    return std::move(*run(boxed<T>(std::move(pending))));
}

// Opens a verification, sends `items`, closes the input: "verified", or the set-up's or the final
// step's error in its debug form.
template <class P>
std::string verdict(P pending, std::vector<ks::sign_verify::VerifyInputData> items) {
    auto streams = open(std::move(pending));
    if (!streams) return streams.error().debug();
    for (auto& item : items) EXPECT_TRUE(streams->input.send(std::move(item)));
    for (std::size_t i = 0; i < items.size(); ++i) (void)run(streams->output.receive());
    { auto gone = std::move(streams->input); }
    auto final_answer = run(streams->output.receive());
    if (!final_answer) return "no final answer";
    if (!*final_answer) return final_answer->error().debug();
    return std::get<bool>(**final_answer) ? "verified" : "not verified";
}

using ks::sign_verify::DataChunk;
using ks::sign_verify::SignatureItem;

class EcdsaSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_EC_SIM_DIR");
        // Without the curve check (which reads attributes) unless a test asks for it.
        cluster_ = pool_of(dir_, nullptr, nullptr,
                           {provider_orvo::session::ec::kFeatureEcdsaVerify,
                            provider_orvo::session::ec::kFeatureEd25519ph,
                            provider_orvo::session::mldsa::kFeatureAllowMldsa});
        cluster_->set_enable_ecdsa_with_weak_hash(false);
        session_ = RirazuSession::open(cluster_, SessionType::ReadWrite);
        core_ = provider_orvo::session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            if (auto node = connection->get_node_id()) nodes_.insert(*node);
        }
    }
    static void TearDownTestSuite() {
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }

    static SimKey make_key(const std::string& type, const std::string& name) {
        const auto answer =
            ctl_json(R"({"cmd":"create_key","type":")" + type + R"(","name":")" + name + R"("})");
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        return {answer.value("handle", std::uint64_t{0}),
                answer.value("public_handle", std::uint64_t{0}),
                dir_ / "keys" / (name + ".pub.pem")};
    }
    // A logged-in session of a cluster that allows none of the optional features; the session
    // holds its cluster only weakly.
    struct OtherSession {
        std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster;
        std::shared_ptr<RirazuSession> session;
        std::shared_ptr<ks::Session> core;
    };
    static OtherSession featureless_session() {
        OtherSession other;
        other.cluster = pool_of(dir_);
        other.session = RirazuSession::open(other.cluster, SessionType::ReadWrite);
        other.core = provider_orvo::session::make_core_session(other.session);
        auto login = provider_orvo::test_support::login_crypto_user(*other.core, dir_);
        EXPECT_TRUE(login) << login.error().message();
        return other;
    }
    static kestrion_core::objects::KeyRef key_ref(std::uint64_t handle) {
        return std::make_shared<HsmKey>(
            std::make_shared<PersistentHsmKey>(handle, std::nullopt, nodes_));
    }
    static int opcode_count(const std::string& opcode) {
        int total = 0;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) total += hsm["opcodes"].value(opcode, 0);
        return total;
    }

    // Signs `chunks` (the message, or with no digest the digest itself) and reads every answer.
    static Outcome sign(std::uint64_t handle, std::optional<DigestMechanism> digest,
                        const std::vector<Bytes>& chunks) {
        auto streams =
            digest ? open(core_->ecdsa_sign_with_digest(key_ref(handle), *digest, std::nullopt))
                   : open(core_->ecdsa_sign_with_no_digest(key_ref(handle), std::nullopt));
        if (!streams) return {std::nullopt, streams.error().debug(), "open"};
        for (const auto& chunk : chunks) EXPECT_TRUE(streams->input.send(chunk));
        // A key refused in the background answers here with the same error as at the end.
        auto length = run(streams->get_expected_output_length(0, true));
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto answer = run(streams->output.receive());
            EXPECT_TRUE(answer && *answer);
        }
        { auto gone = std::move(streams->input); }
        auto final_answer = run(streams->output.receive());
        if (!final_answer) return {std::nullopt, "no final answer", "none"};
        if (!*final_answer) {
            return {std::nullopt, final_answer->error().debug(),
                    std::string(final_answer->error().variant_name())};
        }
        auto& signature = std::get<1>(**final_answer);
        auto der = signature->into_concatenated_der_encoded_byte_array();
        EXPECT_TRUE(der.has_value());
        if (length) {
            EXPECT_GT(*length, 0u);
        }
        return {der ? std::optional<Bytes>(*der) : std::nullopt, "", ""};
    }

    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::set<std::uint32_t> nodes_;
};

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST_F(EcdsaSim, EveryCurveAndDigestSignsWhatOpenSslVerifies) {
    const std::string message = "the main road: a TLS server signs its handshake";
    struct Case {
        const char* type;
        DigestMechanism digest;
        bool weak;  // passes only with weak digests allowed
    };
    const Case cases[] = {
        {"ec-p224", DigestMechanism::DigestSha224, false},
        {"ec-p224", DigestMechanism::DigestSha512, false},
        {"ec-p224", DigestMechanism::DigestSha1, true},
        {"ec-p256", DigestMechanism::DigestSha256, false},
        {"ec-p256", DigestMechanism::DigestSha512, false},
        {"ec-p256", DigestMechanism::DigestSha384, false},
        {"ec-p256", DigestMechanism::DigestSha1, true},
        {"ec-p256", DigestMechanism::DigestSha224, true},
        {"ec-p384", DigestMechanism::DigestSha384, false},
        {"ec-p384", DigestMechanism::DigestSha512, false},
        {"ec-p384", DigestMechanism::DigestSha256, true},
        {"ec-p521", DigestMechanism::DigestSha512, false},
        {"ec-p521", DigestMechanism::DigestSha384, true},
        {"ec-p521", DigestMechanism::DigestSha256, true},
        {"ec-secp256k1", DigestMechanism::DigestSha256, false},
        {"ec-secp256k1", DigestMechanism::DigestSha512, false},
        {"ec-secp256k1", DigestMechanism::DigestSha224, true},
    };
    std::map<std::string, SimKey> keys;
    for (const auto& c : cases) {
        if (!keys.contains(c.type)) keys[c.type] = make_key(c.type, std::string("sign_") + c.type);
    }
    for (const bool weak_allowed : {false, true}) {
        cluster_->set_enable_ecdsa_with_weak_hash(weak_allowed);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} digest {} weak allowed {}", c.type,
                                     static_cast<int>(c.digest), weak_allowed));
            const SimKey& key = keys[c.type];
            // Streamed in uneven chunks, hashed on the client.
            const Outcome streamed =
                sign(key.handle, c.digest,
                     {bytes_of(message.substr(0, 5)), {}, bytes_of(message.substr(5))});
            // The caller's own digest.
            const Outcome given = sign(key.handle, std::nullopt, {digest_of(c.digest, message)});
            for (const Outcome* outcome : {&streamed, &given}) {
                if (c.weak && !weak_allowed) {
                    EXPECT_FALSE(outcome->der);
                    EXPECT_EQ(outcome->variant, "Mechanism") << outcome->error;
                    continue;
                }
                ASSERT_TRUE(outcome->der) << outcome->error;
                EXPECT_TRUE(
                    openssl_verifies(key.public_pem, digest_of(c.digest, message), *outcome->der));
            }
        }
    }
    cluster_->set_enable_ecdsa_with_weak_hash(false);
}

TEST_F(EcdsaSim, CallerDigestsAreLimitedToSixtyFourBytesAndTheLengthIsAnnounced) {
    const SimKey key = make_key("ec-p384", "limits");
    auto streams = open(core_->ecdsa_sign_with_no_digest(key_ref(key.handle), std::nullopt));
    ASSERT_TRUE(streams) << streams.error().message();
    auto fits = run(streams->get_expected_output_length(64, true));
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, 96u);  // r and s of 48 bytes
    EXPECT_EQ(run(streams->get_expected_output_length(64, false)).value_or(1), 0u);
    auto too_long = run(streams->get_expected_output_length(65, true));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "The input data to a cryptographic operation has a bad length.");
    // A chunk past 64 bytes is refused, and the operation stays failed.
    ASSERT_TRUE(streams->input.send(Bytes(60, 1)));
    ASSERT_TRUE(streams->input.send(Bytes(5, 1)));
    EXPECT_TRUE(*run(streams->output.receive()));
    auto refused = run(streams->output.receive());
    ASSERT_TRUE(refused && !*refused);
    { auto gone = std::move(streams->input); }
    auto final_answer = run(streams->output.receive());
    ASSERT_TRUE(final_answer && !*final_answer);
}

TEST_F(EcdsaSim, ADroppedOperationSendsNoSigningRequest) {
    const SimKey key = make_key("ec-p256", "dropped");
    auto streams = open(core_->ecdsa_sign_with_digest(key_ref(key.handle),
                                                      DigestMechanism::DigestSha256, std::nullopt));
    ASSERT_TRUE(streams) << streams.error().message();
    // The key check ran at set-up; from here on, only the final step would sign.
    ctl(R"({"cmd":"stats_reset"})");
    ASSERT_TRUE(streams->input.send(bytes_of("nobody reads this")));
    streams->output.close();
    { auto gone = std::move(streams->input); }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(opcode_count("0x601e"), 0);
    // The same key signs normally afterwards (a new key object probes it once more).
    const Outcome outcome = sign(key.handle, DigestMechanism::DigestSha256, {bytes_of("x")});
    EXPECT_TRUE(outcome.der) << outcome.error;
    EXPECT_GE(opcode_count("0x601e"), 1);
}

TEST_F(EcdsaSim, AKeyTheHsmRefusesFailsTheOpeningOrTheFinalStep) {
    // A handle no HSM holds: refused at set-up when keys are checked there...
    auto refused = open(core_->ecdsa_sign_with_no_digest(key_ref(0x7FFF01), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant_name(), "KeyUsage") << refused.error().debug();
    // ...and at the final step when they are not.
    cluster_->set_validate_key_at_init(false);
    const Outcome later = sign(0x7FFF01, std::nullopt, {Bytes(32, 7)});
    cluster_->set_validate_key_at_init(true);
    EXPECT_FALSE(later.der);
    EXPECT_EQ(later.variant, "KeyUsage") << later.error;
}

// Verification: on the HSM, and through OpenSSL when the HSM refuses it by policy. Both need the
// key's curve from its attributes.
TEST_F(EcdsaSim, SignaturesVerifyOnTheHsmAndLocallyAfterAPolicyRefusal) {
    const SimKey key = make_key("ec-p256", "verify");
    const std::string message = "verify me";
    const Outcome signed_ = sign(key.handle, DigestMechanism::DigestSha256, {bytes_of(message)});
    ASSERT_TRUE(signed_.der) << signed_.error;
    auto verify = [&](const Bytes& signature, const Bytes& data) {
        return verdict(core_->ecdsa_verify_with_digest(key_ref(key.public_handle),
                                                       DigestMechanism::DigestSha256),
                       {DataChunk{data}, SignatureItem{signature}});
    };
    const std::string on_hsm = verify(*signed_.der, bytes_of(message));
    EXPECT_EQ(on_hsm, "verified");
    EXPECT_NE(verify(*signed_.der, bytes_of("another message")), "verified");
    // The HSM refuses by policy: OpenSSL verifies from the key's public attributes, read in one
    // request.
    const int attribute_reads = opcode_count("0x22");
    ctl(R"({"cmd":"fail","code":178,"layer":"inner","opcode":28702,"count":3})");
    EXPECT_EQ(verify(*signed_.der, bytes_of(message)), "verified");
    EXPECT_GT(opcode_count("0x22"), attribute_reads);
    ctl(R"({"cmd":"fail","code":178,"layer":"inner","opcode":28702,"count":3})");
    EXPECT_NE(verify(*signed_.der, bytes_of("another message")), "verified");
    ctl(R"({"cmd":"clear_faults"})");
}

TEST_F(EcdsaSim, WithoutTheClusterFeatureVerificationIsLocal) {
    const SimKey key = make_key("ec-p384", "verify_local");
    const std::string message = "verified by OpenSSL";
    const Outcome signed_ = sign(key.handle, DigestMechanism::DigestSha384, {bytes_of(message)});
    ASSERT_TRUE(signed_.der) << signed_.error;
    const auto other = featureless_session();
    const auto& core = other.core;
    ctl(R"({"cmd":"stats_reset"})");
    auto verify = [&](const Bytes& data) {
        return verdict(core->ecdsa_verify_with_no_digest(key_ref(key.public_handle)),
                       {DataChunk{data}, SignatureItem{*signed_.der}});
    };
    EXPECT_EQ(verify(digest_of(DigestMechanism::DigestSha384, message)), "verified");
    EXPECT_EQ(verify(digest_of(DigestMechanism::DigestSha384, "another")),
              "Signature(SignatureInvalid)");
    EXPECT_EQ(verify(Bytes(33, 1)), "Data(DataLenRange)");
    EXPECT_EQ(opcode_count("0x701e"), 0);  // no HSM verified anything
}

// ---------------------------------------------------------------- Ed25519ph

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// libsodium's Ed25519ph over `message` (it hashes with SHA-512 itself).
Bytes sodium_ph_sign(const Bytes& seed, const Bytes& message) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, message.data(), message.size());
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_final_create(&state, signature.data(), nullptr, sk.data());
    return signature;
}

bool sodium_ph_verifies(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, message.data(), message.size());
    Bytes copy = signature;
    return crypto_sign_final_verify(&state, copy.data(), public_key.data()) == 0;
}

Bytes raw_key(const fs::path& pem, bool private_part) {
    FILE* file = std::fopen(pem.c_str(), "r");
    if (!file) return {};
    EVP_PKEY* key = private_part ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr)
                                 : PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    Bytes out(32);
    std::size_t n = out.size();
    const int ok = key && (private_part ? EVP_PKEY_get_raw_private_key(key, out.data(), &n)
                                        : EVP_PKEY_get_raw_public_key(key, out.data(), &n));
    EVP_PKEY_free(key);
    if (ok != 1) return {};
    out.resize(n);
    return out;
}

// RFC 8032, 7.3: Ed25519ph of "abc".
constexpr std::string_view kRfcSecret =
    "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42";
constexpr std::string_view kRfcPublic =
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
constexpr std::string_view kRfcSignature =
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

class EddsaSim : public EcdsaSim {
  protected:
    struct EdOutcome {
        Bytes signature;
        std::string error;  // the set-up's or the final step's error, debug form
        std::string message;
    };

    // Signs: with digest the chunks are the message, else the caller's pre-hash.
    static EdOutcome ed_sign(std::uint64_t handle, std::optional<DigestMechanism> digest,
                             const std::vector<Bytes>& chunks) {
        return drain(
            digest ? open(core_->eddsa_sign_with_digest(key_ref(handle), *digest, std::nullopt))
                   : open(core_->eddsa_sign_with_no_digest(key_ref(handle), std::nullopt)),
            chunks);
    }
    // Pure Ed25519: the chunks are the message.
    static EdOutcome pure_sign(std::uint64_t handle, const std::vector<Bytes>& chunks) {
        return drain(open(core_->eddsa_sign_pure(key_ref(handle), std::nullopt)), chunks);
    }
    template <class Streams>
    static EdOutcome drain(Streams streams, const std::vector<Bytes>& chunks) {
        if (!streams) return {{}, streams.error().debug(), streams.error().message()};
        for (const auto& chunk : chunks) EXPECT_TRUE(streams->input.send(chunk));
        for (std::size_t i = 0; i < chunks.size(); ++i) (void)run(streams->output.receive());
        { auto gone = std::move(streams->input); }
        auto final_answer = run(streams->output.receive());
        if (!final_answer) return {{}, "no final answer", ""};
        if (!*final_answer)
            return {{}, final_answer->error().debug(), final_answer->error().message()};
        auto bytes = std::get<1>(**final_answer)->into_concatenated_non_der_encoded_byte_array();
        EXPECT_TRUE(bytes.has_value());
        return {bytes.value_or(Bytes{}), "", ""};
    }

    // "verified", or the error's debug form.
    // The signature in two parts, around the data.
    static std::string ed_verify(std::uint64_t public_handle, std::optional<DigestMechanism> digest,
                                 const Bytes& data, const Bytes& signature) {
        const auto half = static_cast<std::ptrdiff_t>(signature.size() / 2);
        std::vector<ks::sign_verify::VerifyInputData> items{
            SignatureItem{Bytes(signature.begin(), signature.begin() + half)}, DataChunk{data},
            SignatureItem{Bytes(signature.begin() + half, signature.end())}};
        if (digest)
            return verdict(core_->eddsa_verify_with_digest(key_ref(public_handle), *digest),
                           std::move(items));
        return verdict(core_->eddsa_verify_with_no_digest(key_ref(public_handle)),
                       std::move(items));
    }

    static Bytes sha512(const Bytes& message) {
        Bytes out(64);
        unsigned n = 0;
        EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_sha512(), nullptr);
        return out;
    }
};

TEST_F(EddsaSim, RfcVectorPinsTheOracleAndTheHsmSignsWhatLibsodiumSignsAndVerifies) {
    const Bytes abc = bytes_of("abc");
    // The oracle is Ed25519ph as RFC 8032 defines it.
    ASSERT_EQ(sodium_init() >= 0, true);
    EXPECT_EQ(sodium_ph_sign(hex(kRfcSecret), abc), hex(kRfcSignature));
    EXPECT_TRUE(sodium_ph_verifies(hex(kRfcPublic), abc, hex(kRfcSignature)));

    // A simulator key: its PEM holds the seed (which is the key's reference), so libsodium can
    // make the same deterministic signature.
    const SimKey key = make_key("ed25519", "ed_rfc");
    const Bytes seed = raw_key(dir_ / "keys" / "ed_rfc.pem", true);
    const Bytes public_key = raw_key(key.public_pem, false);
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(public_key.size(), 32u);
    const Bytes expected = sodium_ph_sign(seed, abc);

    // The message hashed on the client, in uneven chunks; and the caller's own pre-hash in two.
    const EdOutcome streamed =
        ed_sign(key.handle, DigestMechanism::DigestSha512, {bytes_of("a"), {}, bytes_of("bc")});
    const Bytes prehash = sha512(abc);
    const EdOutcome given = ed_sign(
        key.handle, std::nullopt,
        {Bytes(prehash.begin(), prehash.begin() + 32), Bytes(prehash.begin() + 32, prehash.end())});
    for (const EdOutcome* outcome : {&streamed, &given}) {
        ASSERT_EQ(outcome->error, "");
        EXPECT_EQ(outcome->signature, expected);
        EXPECT_TRUE(sodium_ph_verifies(public_key, abc, outcome->signature));
    }

    // The HSMs verify it, over the message or the pre-hash; a changed message or signature fails.
    EXPECT_EQ(ed_verify(key.public_handle, DigestMechanism::DigestSha512, abc, expected),
              "verified");
    EXPECT_EQ(ed_verify(key.public_handle, std::nullopt, prehash, expected), "verified");
    EXPECT_NE(
        ed_verify(key.public_handle, DigestMechanism::DigestSha512, bytes_of("abd"), expected),
        "verified");
    Bytes altered = expected;
    altered[5] ^= 1;
    EXPECT_NE(ed_verify(key.public_handle, std::nullopt, prehash, altered), "verified");
}

TEST_F(EddsaSim, PureEd25519SignsTheWholeMessageAsRfc8032Defines) {
    ASSERT_EQ(sodium_init() >= 0, true);
    const SimKey key = make_key("ed25519", "ed_pure");
    const Bytes seed = raw_key(dir_ / "keys" / "ed_pure.pem", true);
    const Bytes public_key = raw_key(key.public_pem, false);
    ASSERT_EQ(seed.size(), 32u);
    Bytes sodium_secret(crypto_sign_SECRETKEYBYTES);
    Bytes sodium_public(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(sodium_public.data(), sodium_secret.data(), seed.data());
    ASSERT_EQ(sodium_public, public_key);

    Bytes long_message(1000);
    for (std::size_t i = 0; i < long_message.size(); ++i)
        long_message[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::pair<std::string, std::vector<Bytes>>> cases = {
        {"empty", {}},
        {"64 bytes, which Ed25519ph would take for a pre-hash", {Bytes(64, 0x5a)}},
        {"1000 bytes in uneven chunks",
         {Bytes(long_message.begin(), long_message.begin() + 1),
          Bytes(long_message.begin() + 1, long_message.begin() + 700),
          Bytes(long_message.begin() + 700, long_message.end())}},
        {"the largest message", {Bytes(16000, 0x33)}},
    };
    for (const auto& [what, chunks] : cases) {
        SCOPED_TRACE(what);
        Bytes message;
        for (const auto& chunk : chunks) message.insert(message.end(), chunk.begin(), chunk.end());
        const EdOutcome outcome = pure_sign(key.handle, chunks);
        ASSERT_EQ(outcome.error, "");
        Bytes expected(crypto_sign_BYTES);
        crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(),
                             sodium_secret.data());
        EXPECT_EQ(outcome.signature, expected);
        EXPECT_EQ(crypto_sign_verify_detached(outcome.signature.data(), message.data(),
                                              message.size(), public_key.data()),
                  0);
    }
    // Not an Ed25519ph signature of the same bytes.
    const Bytes data(64, 0x5a);
    EXPECT_NE(pure_sign(key.handle, {data}).signature,
              ed_sign(key.handle, std::nullopt, {data}).signature);

    // A message beyond one request is refused as it streams, and nothing is signed.
    auto streams = open(core_->eddsa_sign_pure(key_ref(key.handle), std::nullopt));
    ASSERT_TRUE(streams);
    ctl(R"({"cmd":"stats_reset"})");  // after the key check, which has the same opcode
    ASSERT_TRUE(streams->input.send(Bytes(15000, 1)));
    ASSERT_TRUE(streams->input.send(Bytes(1001, 1)));
    auto first = run(streams->output.receive());
    ASSERT_TRUE(first && *first);
    auto second = run(streams->output.receive());
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error().debug(), "Data(DataLenRange)");
    // A signature of the part taken before the refusal would sign another message: none is made.
    { auto gone = std::move(streams->input); }
    auto final_answer = run(streams->output.receive());
    ASSERT_TRUE(final_answer && !*final_answer);
    EXPECT_EQ(final_answer->error().debug(), "Data(DataLenRange)");
    EXPECT_EQ(opcode_count("0x681e"), 0);

    // A cluster that does not admit Ed25519 keys refuses before the key is looked at.
    const auto other = featureless_session();
    auto refused = open(other.core->eddsa_sign_pure(key_ref(key.handle), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: Ed25519 Sign.");
}

TEST_F(EddsaSim, RefusalsComeBeforeTheHsmSigns) {
    const SimKey key = make_key("ed25519", "ed_refusals");
    ctl(R"({"cmd":"stats_reset"})");
    // Ed25519ph hashes with SHA-512 only.
    const EdOutcome sha256 = ed_sign(key.handle, DigestMechanism::DigestSha256, {bytes_of("x")});
    EXPECT_EQ(sha256.error, "Mechanism(MechanismInvalid)");
    EXPECT_EQ(ed_verify(key.public_handle, DigestMechanism::DigestSha256, bytes_of("x"), Bytes(64)),
              "Mechanism(MechanismInvalid)");
    // A pre-hash must be 64 bytes: shorter never reaches an HSM, longer is refused as it streams.
    auto streams = open(core_->eddsa_sign_with_no_digest(key_ref(key.handle), std::nullopt));
    ASSERT_TRUE(streams);
    ctl(R"({"cmd":"stats_reset"})");  // after the key check, which has the same opcode
    ASSERT_TRUE(streams->input.send(Bytes(63, 1)));
    (void)run(streams->output.receive());
    { auto gone = std::move(streams->input); }
    auto short_prehash = run(streams->output.receive());
    ASSERT_TRUE(short_prehash && !*short_prehash);
    EXPECT_EQ(short_prehash->error().debug(), "Data(DataLenRange)");
    EXPECT_EQ(opcode_count("0x681e"), 0);
    EXPECT_EQ(ed_sign(key.handle, std::nullopt, {Bytes(40, 1), Bytes(40, 1)}).error,
              "Data(DataLenRange)");
    // A signature that is not 64 bytes is refused without a request.
    EXPECT_EQ(ed_verify(key.public_handle, std::nullopt, Bytes(64, 2), Bytes(63, 3)),
              "Signature(SignatureLenRange)");
    // An ECDSA key cannot make Ed25519ph signatures: the HSM's answer to the probe decides.
    const SimKey ec = make_key("ec-p256", "ed_not_ec");
    EXPECT_NE(ed_sign(ec.handle, DigestMechanism::DigestSha512, {bytes_of("x")}).error, "");
}

// Signing reads the sign-init probe's refusal by the key check's own table: the HSM's
// invalid-input answer (129) is a key size it cannot sign with for ECDSA and a missing right for
// EdDSA, and the opening fails with it.
TEST_F(EddsaSim, AProbeRefusalIsReadByTheKeyChecksTable) {
    const SimKey ec = make_key("ec-p256", "probe_refused_ec");
    const SimKey ed = make_key("ed25519", "probe_refused_ed");
    ctl(R"({"cmd":"fail","layer":"inner","code":129,"opcode":24606})");  // 0x601e
    auto ecdsa = open(core_->ecdsa_sign_with_digest(key_ref(ec.handle),
                                                    DigestMechanism::DigestSha256, std::nullopt));
    ctl(R"({"cmd":"clear_faults"})");
    ASSERT_FALSE(ecdsa);
    EXPECT_EQ(ecdsa.error().debug(), "KeyUsage(KeySizeRange)");
    ctl(R"({"cmd":"fail","layer":"inner","code":129,"opcode":26654})");  // 0x681e
    const EdOutcome eddsa = ed_sign(ed.handle, DigestMechanism::DigestSha512, {bytes_of("x")});
    ctl(R"({"cmd":"clear_faults"})");
    EXPECT_EQ(eddsa.error, "KeyUsage(KeyFunctionNotPermitted)");
}

TEST_F(EddsaSim, AClusterWithoutTheFeaturesRefusesAndAPolicyRefusalIsFinal) {
    const SimKey key = make_key("ed25519", "ed_policy");
    // The cluster does not allow Ed25519ph: refused before the key is looked at.
    const auto other = featureless_session();
    const auto& core = other.core;
    auto refused = open(core->eddsa_sign_with_no_digest(key_ref(key.handle), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: Ed25519ph Sign.");
    auto refused_verify = open(core->eddsa_verify_with_no_digest(key_ref(key.public_handle)));
    ASSERT_FALSE(refused_verify);
    EXPECT_EQ(refused_verify.error().message(),
              "The following operation is not implemented: Ed25519ph Verify.");
    // Nor ML-DSA.
    auto mldsa = open(core->mldsa_sign_pure(key_ref(key.handle), std::nullopt));
    ASSERT_FALSE(mldsa);
    EXPECT_EQ(mldsa.error().message(),
              "The following operation is not implemented: MlDsa Sign not available.");

    // An HSM that will not verify by policy: the answer is final, nothing is verified locally.
    const EdOutcome signed_ = ed_sign(key.handle, std::nullopt, {Bytes(64, 9)});
    ASSERT_EQ(signed_.error, "");
    cluster_->set_validate_key_at_init(false);
    ctl(R"({"cmd":"fail","code":178,"layer":"inner","opcode":30750,"count":1})");
    const std::string answer =
        verdict(core_->eddsa_verify_with_no_digest(key_ref(key.public_handle)),
                {DataChunk{Bytes(64, 9)}, SignatureItem{signed_.signature}});
    cluster_->set_validate_key_at_init(true);
    ctl(R"({"cmd":"clear_faults"})");
    EXPECT_EQ(answer, R"(Provider(OperationNotImplemented("EdDSA verify on HSM.")))");
}

// ---------------------------------------------------------------- one-shot signatures

// The one-shot calls sign what the streams sign, with one sign request per signature, and refuse
// what an update would refuse before any request is sent.
TEST_F(EddsaSim, OneShotSignaturesAreOneRequestAndRefuseWhatTheStreamsRefuse) {
    ASSERT_EQ(sodium_init() >= 0, true);
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    ASSERT_NE(once, nullptr);
    const SimKey ec = make_key("ec-p256", "once_ec");
    const SimKey ed = make_key("ed25519", "once_ed");
    const auto ec_key = key_ref(ec.handle);
    const auto ed_key = key_ref(ed.handle);
    const Bytes digest = digest_of(DigestMechanism::DigestSha256, "once");
    // The first signature of each key object probes it; the rest send the sign request only.
    ASSERT_TRUE(run(once->ecdsa_sign_once(ec_key, digest)));
    ASSERT_TRUE(run(once->ed25519_sign_once(ed_key, Bytes(3, 1))));
    ctl(R"({"cmd":"stats_reset"})");
    for (int i = 0; i < 3; ++i) {
        auto der = run(once->ecdsa_sign_once(ec_key, digest));
        ASSERT_TRUE(der) << der.error().debug();
        EXPECT_TRUE(openssl_verifies(ec.public_pem, digest, *der));
    }
    EXPECT_EQ(opcode_count("0x601e"), 3);
    const Bytes seed = raw_key(dir_ / "keys" / "once_ed.pem", true);
    Bytes secret(crypto_sign_SECRETKEYBYTES);
    Bytes public_key(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    for (const Bytes& message : {Bytes{}, Bytes(1000, 0x42), Bytes(16000, 0x33)}) {
        auto signature = run(once->ed25519_sign_once(ed_key, message));
        ASSERT_TRUE(signature) << signature.error().debug();
        Bytes expected(crypto_sign_BYTES);
        crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(),
                             secret.data());
        EXPECT_EQ(*signature, expected);
    }

    // Lengths are refused before any request; a key no HSM holds fails its opening probe.
    struct Refusal {
        const char* what;
        std::function<kestrion_core::Pending<Bytes, ks::sign_once::SignOnceError>()> sign;
        const char* debug;
        bool sends_nothing;
    };
    const Refusal refusals[] = {
        {"a digest longer than 64 bytes",
         [&] { return once->ecdsa_sign_once(ec_key, Bytes(65, 1)); }, "Data(DataLenRange)", true},
        {"a message longer than one request",
         [&] { return once->ed25519_sign_once(ed_key, Bytes(16001, 1)); }, "Data(DataLenRange)",
         true},
        {"a handle no HSM holds", [&] { return once->ecdsa_sign_once(key_ref(0x7FFF02), digest); },
         "KeyUsage", false},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        ctl(R"({"cmd":"stats_reset"})");
        auto result = run(refusal.sign());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().debug().starts_with(refusal.debug)) << result.error().debug();
        if (refusal.sends_nothing) {
            EXPECT_EQ(opcode_count("0x601e") + opcode_count("0x681e"), 0);
        }
    }
}

// The calling thread's own exchange (the module's steady path): threads signing digests (ECDSA)
// or messages (Ed25519) of their own at once each get a signature over theirs, made without the
// runtime once the key is known, and what the one-shot call refuses is refused the same way.
TEST_F(EddsaSim, CallingThreadsSignTheirOwnDigestsAtOnce) {
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    ASSERT_NE(once, nullptr);
    const SimKey ec = make_key("ec-p384", "now_ec");
    const auto ec_key = key_ref(ec.handle);
    ASSERT_TRUE(run(once->ecdsa_sign_once(ec_key, digest_of(DigestMechanism::DigestSha384, "-"))));
    struct Signed {
        Bytes digest;
        provider_orvo::test_support::SignedNow made;
    };
    const auto sign_now = [&](Bytes digest) {
        Signed out{std::move(digest), {}};
        out.made = provider_orvo::test_support::sign_now(
            [&] { return once->ecdsa_sign_now(ec_key, out.digest); });
        return out;
    };

    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    std::vector<std::vector<Signed>> results(kThreads);
    {
        std::vector<std::jthread> signers;
        for (int t = 0; t < kThreads; ++t) {
            signers.emplace_back([&, t] {
                for (int n = 0; n < kEach; ++n) {
                    results[t].push_back(
                        sign_now(digest_of(DigestMechanism::DigestSha384,
                                           std::to_string(t) + "/" + std::to_string(n))));
                }
            });
        }
    }
    int on_caller = 0;
    for (const auto& thread : results) {
        for (const auto& [digest, made] : thread) {
            ASSERT_TRUE(made.signature) << made.signature.error();
            EXPECT_TRUE(openssl_verifies(ec.public_pem, digest, *made.signature));
            on_caller += made.on_caller ? 1 : 0;
        }
    }
    EXPECT_GT(on_caller, 0);

    // SHA-1 is too weak for P-384 with weak hashes refused.
    const auto weak = sign_now(digest_of(DigestMechanism::DigestSha1, "weak"));
    ASSERT_FALSE(weak.made.signature);
    EXPECT_EQ(weak.made.signature.error(),
              run(once->ecdsa_sign_once(ec_key, weak.digest)).error().debug());

    // Pure Ed25519 the same way: each thread's messages signed as libsodium signs them, and a
    // message longer than one request refused as the one-shot call refuses it.
    ASSERT_GE(sodium_init(), 0);
    const SimKey ed = make_key("ed25519", "now_ed");
    const auto ed_key = key_ref(ed.handle);
    ASSERT_TRUE(run(once->ed25519_sign_once(ed_key, Bytes(3, 1))));
    const Bytes seed = raw_key(dir_ / "keys" / "now_ed.pem", true);
    Bytes secret(crypto_sign_SECRETKEYBYTES);
    Bytes public_key(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    const auto ed_sign_now = [&](const Bytes& message) {
        return provider_orvo::test_support::sign_now(
            [&] { return once->ed25519_sign_now(ed_key, message); });
    };
    std::vector<std::string> ed_failures(kThreads);
    std::atomic<int> ed_on_caller{0};
    {
        std::vector<std::jthread> signers;
        for (int t = 0; t < kThreads; ++t) {
            signers.emplace_back([&, t] {
                for (int n = 0; n < kEach && ed_failures[t].empty(); ++n) {
                    const Bytes message(static_cast<std::size_t>(100 + t * kEach + n),
                                        static_cast<std::uint8_t>(n));
                    const auto made = ed_sign_now(message);
                    Bytes expected(crypto_sign_BYTES);
                    crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(),
                                         secret.data());
                    if (!made.signature) {
                        ed_failures[t] = made.signature.error();
                    } else if (*made.signature != expected) {
                        ed_failures[t] = "a signature other than libsodium's";
                    }
                    ed_on_caller += made.on_caller ? 1 : 0;
                }
            });
        }
    }
    for (const auto& failure : ed_failures) EXPECT_EQ(failure, "");
    EXPECT_GT(ed_on_caller.load(), 0);
    const auto too_long = ed_sign_now(Bytes(16001, 1));
    ASSERT_FALSE(too_long.signature);
    EXPECT_FALSE(too_long.on_caller);
    EXPECT_EQ(too_long.signature.error(),
              run(once->ed25519_sign_once(ed_key, Bytes(16001, 1))).error().debug());
}

// ---------------------------------------------------------------- ML-DSA

// ML-DSA keys made through the session where the cluster offers them (this pool enables the
// feature); the simulator signs and verifies them with qelvo-lc.
class MlDsaSim : public EcdsaSim {
  protected:
    // Token keys: (private, public) of ML-DSA at `level` (2, 3 or 5).
    static std::pair<kestrion_core::objects::SharedKey, kestrion_core::objects::SharedKey>
    make_mldsa(std::uint8_t level) {
        using kestrion_core::objects::attributes::Attribute;
        using Kind = kestrion_core::objects::attributes::Kind;
        auto builder = core_->generate_mldsa_key_pair_builder(std::nullopt);
        EXPECT_TRUE(builder);
        if (!builder) return {};
        auto* pub = *(*builder)->get_public_template();
        auto* priv = *(*builder)->get_private_template();
        EXPECT_TRUE(pub->add_attribute(Attribute::number(Kind::SecurityLevel, level)));
        EXPECT_TRUE(priv->add_attribute(Attribute::number(Kind::SecurityLevel, level)));
        EXPECT_TRUE(pub->add_attribute(Attribute(Kind::Token, true)));
        EXPECT_TRUE(priv->add_attribute(Attribute(Kind::Token, true)));
        EXPECT_TRUE(priv->add_attribute(Attribute(Kind::Sign, true)));
        // Generation returns once the key is copied to enough HSMs to be used at once.
        cluster_->set_check_key_availability_at_creation(true);
        auto pair = run((*builder)->generate());
        cluster_->set_check_key_availability_at_creation(false);
        EXPECT_TRUE(pair) << (pair ? "" : pair.error().message());
        if (!pair) return {};
        return *pair;
    }
    // Signs `chunks` as one message (or mu): the signature, or the final error's debug form.
    template <class P>
    static std::expected<Bytes, std::string> sign_chunks(P pending,
                                                         const std::vector<Bytes>& chunks) {
        auto streams = open(std::move(pending));
        if (!streams) return std::unexpected(streams.error().debug());
        for (const auto& chunk : chunks) {
            EXPECT_TRUE(streams->input.send(chunk));
            EXPECT_TRUE(*run(streams->output.receive()));
        }
        { auto gone = std::move(streams->input); }
        auto final_answer = run(streams->output.receive());
        if (!final_answer) return std::unexpected("no final answer");
        if (!*final_answer) return std::unexpected((*final_answer).error().debug());
        return std::get<Bytes>(**final_answer);
    }
    // Verifies on the HSMs, the signature in two parts around the data.
    static std::string verify(kestrion_core::objects::KeyRef key, const Bytes& data,
                              const Bytes& signature, bool external_mu = false) {
        const auto third = static_cast<std::ptrdiff_t>(signature.size() / 3);
        std::vector<ks::sign_verify::VerifyInputData> items{
            SignatureItem{Bytes(signature.begin(), signature.begin() + third)}, DataChunk{data},
            SignatureItem{Bytes(signature.begin() + third, signature.end())}};
        return external_mu ? verdict(core_->mldsa_verify_external_mu(std::move(key)), items)
                           : verdict(core_->mldsa_verify_pure(std::move(key)), items);
    }
    void TearDown() override { ctl(R"({"cmd":"clear_faults"})"); }
};

TEST_F(MlDsaSim, KeysOfEachLevelSignMessagesAndMuThatVerifyOnTheHsms) {
    struct Level {
        std::uint8_t level;
        std::uint64_t signature_length;
    };
    for (const Level& level : {Level{2, 2420}, Level{3, 3309}, Level{5, 4627}}) {
        SCOPED_TRACE(static_cast<int>(level.level));
        const auto [priv, pub] = make_mldsa(level.level);
        ASSERT_TRUE(priv && pub);

        // The key check learns the signature length, which is due at the end only.
        auto streams = open(core_->mldsa_sign_pure(priv, std::nullopt));
        ASSERT_TRUE(streams) << streams.error().debug();
        EXPECT_EQ(run(streams->get_expected_output_length(10, true)).value_or(0),
                  level.signature_length);
        EXPECT_EQ(run(streams->get_expected_output_length(10, false)).value_or(1), 0u);
        { auto dropped = std::move(streams); }

        const auto message = bytes_of("hello ml-dsa");
        auto signature = sign_chunks(core_->mldsa_sign_pure(priv, std::nullopt),
                                     {bytes_of("hello "), Bytes{}, bytes_of("ml-dsa")});
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->size(), level.signature_length);
        EXPECT_EQ(verify(pub, message, *signature), "verified");
        Bytes tampered = *signature;
        tampered[7] ^= 0x01;
        EXPECT_EQ(verify(pub, message, tampered), "Signature(SignatureInvalid)");
        EXPECT_EQ(verify(pub, bytes_of("hello ml-dsA"), *signature), "Signature(SignatureInvalid)");
        // Hedged: signing again gives another signature that verifies as well.
        auto again = sign_chunks(core_->mldsa_sign_pure(priv, std::nullopt), {message});
        ASSERT_TRUE(again) << again.error();
        EXPECT_NE(*again, *signature);
        EXPECT_EQ(verify(pub, message, *again), "verified");

        // An external mu is signed and verified as it is.
        const Bytes mu(64, 0x6D);
        auto over_mu =
            sign_chunks(core_->mldsa_sign_external_mu(priv, std::nullopt),
                        {Bytes(mu.begin(), mu.begin() + 20), Bytes(mu.begin() + 20, mu.end())});
        ASSERT_TRUE(over_mu) << over_mu.error();
        EXPECT_EQ(verify(pub, mu, *over_mu, true), "verified");
        EXPECT_EQ(verify(pub, mu, *over_mu), "Signature(SignatureInvalid)");
    }
}

TEST_F(MlDsaSim, TheMessageFormIsLimitedByTheParameterSetAndEmptyInputIsRefused) {
    const auto [priv, pub] = make_mldsa(2);  // ML-DSA-44: messages of at most 13525 bytes
    ASSERT_TRUE(priv && pub);
    auto streams = open(core_->mldsa_sign_pure(priv, std::nullopt));
    ASSERT_TRUE(streams) << streams.error().debug();
    ASSERT_TRUE(streams->input.send(Bytes(13525, 1)));  // exactly the ML-DSA-44 maximum
    ASSERT_TRUE(streams->input.send(Bytes(1, 1)));
    EXPECT_TRUE(*run(streams->output.receive()));
    auto refused = run(streams->output.receive());
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().debug(), "Data(DataLenRange)");
    { auto gone = std::move(streams->input); }
    auto final_answer = run(streams->output.receive());
    ASSERT_TRUE(final_answer && !*final_answer);  // failed for good, nothing signed

    // The largest message is signed and verifies.
    auto largest = sign_chunks(core_->mldsa_sign_pure(priv, std::nullopt), {Bytes(13525, 1)});
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(verify(pub, Bytes(13525, 1), *largest), "verified");

    // The external mu has no such limit while it is collected; nothing at all to sign is
    // refused at the end.
    auto mu = open(core_->mldsa_sign_external_mu(priv, std::nullopt));
    ASSERT_TRUE(mu) << mu.error().debug();
    ASSERT_TRUE(mu->input.send(Bytes(20000, 1)));
    EXPECT_TRUE(*run(mu->output.receive()));
    auto empty = open(core_->mldsa_sign_external_mu(priv, std::nullopt));
    ASSERT_TRUE(empty);
    { auto gone = std::move(empty->input); }
    auto nothing = run(empty->output.receive());
    ASSERT_TRUE(nothing && !*nothing);
    EXPECT_EQ(nothing->error().debug(), "Data(DataLenRange)");
}

TEST_F(MlDsaSim, VerificationRefusesSignatureLengthsOfNoParameterSet) {
    const auto [priv, pub] = make_mldsa(3);
    ASSERT_TRUE(priv && pub);
    // Refused before any request.
    EXPECT_EQ(verify(pub, bytes_of("message"), Bytes(100, 1)), "Signature(SignatureLenRange)");
    // A signature of another set's length reaches the HSM, which does not accept it.
    EXPECT_EQ(verify(pub, bytes_of("message"), Bytes(2420, 1)), "Signature(SignatureInvalid)");
    // Without the check at set-up nothing is sent before the end; the answer is a status only.
    cluster_->set_validate_key_at_init(false);
    auto unchecked = open(core_->mldsa_verify_external_mu(pub));
    cluster_->set_validate_key_at_init(true);
    ASSERT_TRUE(unchecked) << unchecked.error().debug();
    EXPECT_EQ(run(unchecked->get_expected_output_length(100, true)).value_or(1), 0u);
}

// A key-use approval presented by the signing operation itself, for each family: the signature
// stands, the approval's token is gone from every HSM and from the session's record; an approval
// the HSMs refuse ends the opening before anything else.
TEST_F(MlDsaSim, SignaturesWithAQuorumApprovalDeleteTheirTokens) {
    constexpr auto use_key = static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_USE_KEY);
    const std::string user = read_pin(dir_ / "pin").first;
    const std::vector<ks::quorum::QuorumSignature> signatures{
        ks::quorum::QuorumSignature{Role::crypto_user(), user, Bytes(256, 0x5A)}};
    const SimKey ec = make_key("ec-p256", "quorum_ec");
    const SimKey ed = make_key("ed25519", "quorum_ed");
    const auto mldsa = make_mldsa(2);
    ASSERT_TRUE(mldsa.first);
    const auto approval_for = [&](std::uint64_t handle) {
        auto token = run(core_->generate_quorum_token(3, key_ref(handle)));
        EXPECT_TRUE(token) << token.error().message();
        return ks::quorum::QuorumApproval{token.value_or(Bytes{}), signatures};
    };
    // The final answer of a stream fed `message`: "ok" or the error's debug form.
    const auto finish = [](auto streams, const Bytes& message) -> std::string {
        if (!streams) return streams.error().debug();
        EXPECT_TRUE(streams->input.send(message));
        (void)run(streams->output.receive());
        { auto gone = std::move(streams->input); }
        auto final_answer = run(streams->output.receive());
        if (!final_answer) return "no final answer";
        return *final_answer ? "ok" : final_answer->error().debug();
    };
    const auto tokens_left = [] {
        auto listed = run(core_->list_tokens());
        EXPECT_TRUE(listed) << listed.error().message();
        return listed ? listed->size() : 0u;
    };

    struct Family {
        const char* name;
        std::function<std::string(ks::quorum::OptionalApproval)> sign;
        std::uint64_t token_key;
    };
    const Family families[] = {
        {"ecdsa",
         [&](ks::quorum::OptionalApproval approval) {
             return finish(open(core_->ecdsa_sign_with_digest(
                               key_ref(ec.handle), DigestMechanism::DigestSha256, approval)),
                           bytes_of("quorum"));
         },
         ec.handle},
        {"eddsa",
         [&](ks::quorum::OptionalApproval approval) {
             return finish(open(core_->eddsa_sign_with_digest(
                               key_ref(ed.handle), DigestMechanism::DigestSha512, approval)),
                           bytes_of("quorum"));
         },
         ed.handle},
        {"ml-dsa",
         [&](ks::quorum::OptionalApproval approval) {
             return finish(open(core_->mldsa_sign_pure(mldsa.first, approval)), bytes_of("quorum"));
         },
         mldsa.first->as<HsmKey>()->handle()},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.name);
        EXPECT_EQ(family.sign(approval_for(family.token_key)), "ok");
        EXPECT_FALSE(session_->internal()->get_last_approved_token(use_key));
        EXPECT_EQ(tokens_left(), 0u) << "the consumed token is deleted on every HSM";
        ctl(R"({"cmd":"clear_faults"})");

        // A token the HSMs never issued: refused at opening, nothing signed.
        const auto refused = family.sign(ks::quorum::QuorumApproval{Bytes(80, 0x11), signatures});
        EXPECT_EQ(refused.rfind("Provider(InternalError", 0), 0u) << refused;
        ctl(R"({"cmd":"clear_faults"})");
    }
}

}  // namespace
