// Wrapping, unwrapping, export and derivation through the session on a private three-HSM
// cluster, with stock OpenSSL as the oracle: wrapped bytes are OpenSSL's for the same keys,
// unwrapped and derived keys hold the material OpenSSL computes (their key hashes on every HSM),
// an export gives back the imported key, and refused preconditions send nothing.
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/derive.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_core/session/wrap.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>

#include "../session/session_sim_support.hpp"
#include "key_creation_support.hpp"

namespace {

using provider_orvo::test_support::big_bytes;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;
using provider_orvo::test_support::sha256;
namespace ts = provider_orvo::test_support;
namespace session = provider_orvo::session;
namespace ks = kestrion_core::session;
using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::SharedKey;
using kestrion_core::objects::attributes::Kind;
using ks::digest::DigestMechanism;
using ks::ecdh_key_derivation::builder::EcdhKdf;
using ks::ecdh_key_derivation::builder::EcdhParams;
using session::HsmKey;

const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Fresh material on each call, so that a matching hash cannot come from a key made by another
// test.
Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

Bytes pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    // The first call, with a null output, just measures. The second one writes and advances the
    // pointer it is given, so it gets a copy and `out` keeps its start.
    Bytes out(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr)));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// Asks for the length first, then the bytes. For a P-256 key made as in these tests this is the
// uncompressed point of 65 bytes: 0x04, then X and Y of 32 bytes each.
Bytes public_point(EVP_PKEY* key) {
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), length, &length);
    return point;
}

// One pass of an OpenSSL cipher without padding (the key-wrap ciphers allowed).
Bytes cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL wants this flag on the context before a key-wrap cipher is initialised.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Room for the growth of wrapping: the padded key wrap adds at most 7 bytes of padding and 8
    // of integrity check, so 32 spare bytes are enough.
    Bytes out(in.size() + 32);
    int n = 0;
    int tail = 0;
    // The chain stops at the first failing step. An empty IV is passed as null, which makes the
    // key-wrap ciphers use their standard initial value.
    const bool ok =
        EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                           nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    // An empty result stands for failure. It cannot be confused with the 16 bytes or more that the
    // callers expect.
    if (!ok) return {};
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// AES-256-GCM: ciphertext followed by the tag of `tag_length` bytes.
Bytes gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in,
               std::size_t tag_length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + tag_length);
    int n = 0;
    // The IV length is not set, so OpenSSL's GCM default of 12 bytes applies and `iv` must have
    // that size.
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), iv.data(), nullptr);
    // A null output marks the input as additional data, which has to go in before the plaintext.
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    // The tag exists only after the final step. It is written straight behind the ciphertext,
    // which in GCM is as long as the input.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_length),
                        out.data() + in.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Encrypts with the public half or decrypts with the private half of the same OpenSSL key. A
// failed operation gives an empty result.
Bytes rsa(EVP_PKEY* key, int padding, const Bytes& in, bool encrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (encrypt)
        EVP_PKEY_encrypt_init(ctx);
    else
        EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    // Both OAEP hashes are SHA-256, so the HSM side has to be asked for SHA-256 twice as well;
    // with another hash the decryption fails.
    if (padding == RSA_PKCS1_OAEP_PADDING) {
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    }
    // The first call returns an upper bound and the second the true length. Decrypting a 32-byte
    // key under a 2048-bit modulus asks for 256 bytes and ends with 32, hence the resize at the
    // end.
    std::size_t n = 0;
    if (encrypt)
        EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size());
    else
        EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size());
    Bytes out(n);
    const int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) return {};
    out.resize(n);
    return out;
}

// An OpenSSL KDF over the given parameters.
Bytes kdf(const char* name, std::vector<OSSL_PARAM> params, std::size_t length) {
    // The list is taken by value so that the end marker can be added here. An OSSL_PARAM holds
    // pointers and not copies, so the buffers behind it must stay alive in the caller until this
    // returns.
    params.push_back(OSSL_PARAM_construct_end());
    EVP_KDF* k = EVP_KDF_fetch(nullptr, name, nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
    Bytes out(length);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(k);
    return ok ? out : Bytes{};
}

// Returns the raw shared secret with no KDF applied: the X coordinate of the shared point, 32
// bytes for P-256.
Bytes ecdh_secret(EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    std::size_t n = 0;
    EVP_PKEY_derive(ctx, nullptr, &n);
    Bytes out(n);
    EVP_PKEY_derive(ctx, out.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// One cluster, two pools and their logged-in sessions serve the whole suite, as static members,
// because starting them for each test would be slow. Faults, balancer preference and client
// options are therefore shared state: a test may change them, and TearDown puts them back.
class WrapExportDeriveSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_WRAP_SIM_DIR");
        using namespace std::chrono_literals;
        // The fixture keeps a plain pointer to steer the choice of HSM later. It has to be taken
        // before the move below, after which the pool owns the balancer and this unique_ptr is
        // null.
        auto balancer =
            std::make_unique<ts::SteeredBalancer>(std::make_shared<std::vector<std::string>>());
        balancer_ = balancer.get();
        // The cluster allows ECDH with the HSM's KDF (6) and with a client digest (8).
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            std::move(balancer), {6, 8});
        // A second pool on the same cluster, without the ECDH allowance, used to show what happens
        // when that support is absent.
        bare_cluster_ = pool_of(dir_);
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        bare_ = session::make_core_session(
            session::RirazuSession::open(bare_cluster_, session::SessionType::ReadWrite));
        for (auto* s : {&core_, &bare_}) {
            auto login = ts::login_crypto_user(**s, dir_);
            ASSERT_TRUE(login) << login.error().message();
        }
        // Names are stored by HSM number, so hsms_[0] is the HSM that the control commands call 0.
        // connections_ keeps the order in which the pool lists them, which may differ.
        hsms_.resize(3);
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            const int index = hsm_index(connection->port());
            ASSERT_TRUE(index >= 0 && index < 3);
            hsms_[static_cast<std::size_t>(index)] = connection->display();
            connections_.push_back(connection);
        }
    }
    // Sessions and connections are released before the pools they came from, and the simulator is
    // stopped last, so nothing talks to a cluster that has gone.
    static void TearDownTestSuite() {
        core_.reset();
        bare_.reset();
        session_.reset();
        connections_.clear();
        cluster_.reset();
        bare_cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // Runs after each test, failed ones included. A leftover fault with a high count would break
    // later tests, and leftover ECDH options would let the derivations that
    // RefusedPreconditionsSendNothing expects to be refused go through.
    void TearDown() override {
        ctl(R"({"cmd":"clear_faults"})");
        balancer_->always_prefer({});
        cluster_->set_check_key_availability_at_creation(false);
        cluster_->set_ecdh_without_kdf(false);
        cluster_->set_ecdh_digest_kdf(false);
    }

    static SharedKey import(ts::ImportBuilder which, const std::vector<Attribute>& attributes) {
        return ts::import_key(*core_, which, attributes);
    }
    // The rights are taken by value and completed here. Token makes the key persistent, which
    // nodes_of depends on to see how many HSMs hold it.
    static SharedKey import_aes(const Bytes& value, std::vector<Attribute> rights) {
        rights.push_back(Attribute(Kind::Value, value));
        rights.push_back(Attribute(Kind::Token, true));
        return import(&ks::key_import::ImportKeyBuilder::create_import_aes_key_builder, rights);
    }
    // Value is the private number alone, without an encoding around it. Importing the same
    // EVP_PKEY twice with different rights gives two keys with the same material.
    static SharedKey import_ec(EVP_PKEY* ec, std::vector<Attribute> rights) {
        rights.push_back(Attribute(Kind::EcParams, kP256));
        rights.push_back(Attribute(Kind::Value, big_bytes(ec, OSSL_PKEY_PARAM_PRIV_KEY)));
        rights.push_back(Attribute(Kind::Token, true));
        return import(&ks::key_import::ImportKeyBuilder::create_import_ec_private_key_builder,
                      rights);
    }
    // Returns the private key first. The private half may just unwrap and the public half just
    // wrap, while OpenSSL keeps both halves in `key` to play the other side.
    static std::pair<SharedKey, SharedKey> import_rsa(EVP_PKEY* key) {
        const auto component = [&](Kind kind, const char* name) {
            return Attribute(kind, BigEndianUnsignedBigInteger(big_bytes(key, name)));
        };
        auto priv = import(&ks::key_import::ImportKeyBuilder::create_import_rsa_private_key_builder,
                           {component(Kind::Modulus, OSSL_PKEY_PARAM_RSA_N),
                            component(Kind::PublicExponent, OSSL_PKEY_PARAM_RSA_E),
                            component(Kind::PrivateExponent, OSSL_PKEY_PARAM_RSA_D),
                            Attribute(Kind::Unwrap, true), Attribute(Kind::Token, true)});
        auto pub = import(&ks::key_import::ImportKeyBuilder::create_import_rsa_public_key_builder,
                          {component(Kind::Modulus, OSSL_PKEY_PARAM_RSA_N),
                           component(Kind::PublicExponent, OSSL_PKEY_PARAM_RSA_E),
                           Attribute(Kind::Wrap, true), Attribute(Kind::Token, true)});
        return {priv, pub};
    }

    // The key hash each HSM answers, in connection order; empty where an HSM has no such key.
    static std::vector<Bytes> key_hashes(const SharedKey& key) {
        std::vector<Bytes> out;
        for (const auto& connection : connections_) {
            auto handle = run(connection->get_hsm_cryptographic_session_handle());
            // The decltype operand is not evaluated: it names the result type so that both
            // branches agree, and no call is made with handle 0.
            auto hash =
                handle
                    ? run(session::object_services::get_single_key_hash(*key, connection, *handle))
                    : decltype(run(
                          session::object_services::get_single_key_hash(*key, connection, 0))){};
            out.push_back(hash ? Bytes(hash->begin(), hash->end()) : Bytes{});
        }
        return out;
    }
    // Every HSM holds the key and its material hashes as `value` does.
    static void expect_material(const SharedKey& key, const Bytes& value) {
        // An HSM without the key contributes an empty hash, which differs from any 32-byte SHA-256
        // value. This therefore checks presence on each connected HSM as well as the material.
        for (const auto& hash : key_hashes(key)) EXPECT_EQ(hash, sha256(value));
    }
    // Zero for a key that is not persistent, so a missing Token attribute shows up as a wrong
    // count.
    static std::size_t nodes_of(const SharedKey& key) {
        auto persistent = key->as<HsmKey>()->persistent();
        return persistent ? persistent->available_node_count() : 0;
    }
    // Requests with this opcode summed over the HSMs since the last stats_reset. Use opcode_counts
    // directly where it matters which HSM was asked.
    static int sent(int opcode) {
        int n = 0;
        for (int c : opcode_counts(opcode)) n += c;
        return n;
    }

    static inline ts::SteeredBalancer* balancer_ = nullptr;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> bare_cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::shared_ptr<ks::Session> bare_;
    static inline std::vector<std::string> hsms_;
    static inline std::vector<session::ConnectionPtr> connections_;
};

// Opcodes as the statistics count them. The fault commands are JSON and need the same numbers in
// decimal: 0xE2 is written there as 226.
constexpr int kWrap = 0xE1;
constexpr int kUnwrap = 0xE2;
constexpr int kDerive = 0x45;

TEST_F(WrapExportDeriveSim, WrappedBytesAreOpenSslsAndUnwrapToTheSameKey) {
    const Bytes kek = random_bytes(32);
    const Bytes value = random_bytes(32);  // whole blocks for the key wraps and AES-CBC alike
    auto wrapping = import_aes(kek, {Attribute(Kind::Wrap, true), Attribute(Kind::Unwrap, true)});
    auto target = import_aes(value, {Attribute(Kind::Extractable, true)});
    ASSERT_TRUE(wrapping && target);
    Bytes padded = value;
    // PKCS#5 padding over 8-byte blocks: 32 is already a multiple of 8, so a whole block of eight
    // bytes with the value 8 is added. The input becomes 40 bytes and the wrapped form 48.
    padded.insert(padded.end(), 8, 8);

    struct Case {
        const char* what;
        // The three context factories share this signature, so a member pointer lets one loop run
        // them. The call site casts to AesWrapUnwrap because the pointer belongs to that base.
        ks::WrapContextResult (ks::aes_wrap_unwrap::AesWrapUnwrap::*context)(ks::OptionalBytes);
        Bytes expected;
    };
    // AES key wrap is deterministic, so the HSM's output can be compared byte for byte. The first
    // two forms are both 40 bytes for this value, but their initial values differ, so one cannot
    // pass for the other.
    const Case cases[] = {
        {"no padding", &ks::aes_wrap_unwrap::AesWrapUnwrap::create_aes_no_padding_wrap_key_context,
         cipher("AES-256-WRAP", kek, {}, value, true)},
        {"zero padding",
         &ks::aes_wrap_unwrap::AesWrapUnwrap::create_aes_zero_padding_wrap_key_context,
         cipher("AES-256-WRAP-PAD", kek, {}, value, true)},
        {"PKCS#5 padding",
         &ks::aes_wrap_unwrap::AesWrapUnwrap::create_aes_pkcs5_padding_wrap_key_context,
         cipher("AES-256-WRAP", kek, {}, padded, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty expectation means that OpenSSL itself failed; stopping here keeps that apart
        // from a wrong answer of the HSM.
        ASSERT_FALSE(c.expected.empty());
        auto context =
            (static_cast<ks::aes_wrap_unwrap::AesWrapUnwrap&>(*core_).*c.context)(std::nullopt);
        ASSERT_TRUE(context);
        EXPECT_EQ((*context)->block_size(), 16);
        auto wrapped = run((*context)->wrap(wrapping, target));
        ASSERT_TRUE(wrapped) << wrapped.error().message();
        EXPECT_EQ(*wrapped, c.expected);
    }
    // The session's WrapKey operations give the same bytes.
    auto* wrap = dynamic_cast<ks::wrap_key::WrapKey*>(core_.get());
    auto no_pad =
        run(wrap->wrap_key_aes_no_pad(wrapping, target, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(no_pad) << no_pad.error().message();
    EXPECT_EQ(*no_pad, cases[0].expected);
    auto pkcs5 = run(
        wrap->wrap_key_aes_pkcs5_pad(wrapping, target, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(pkcs5);
    EXPECT_EQ(*pkcs5, cases[2].expected);

    // AES-GCM: the HSM draws the IV; OpenSSL seals the key under it to the same bytes.
    auto gcm_context = core_->create_aes_gcm_wrap_key_context(Bytes{1, 2, 3}, 96);
    ASSERT_TRUE(gcm_context);
    // There is no IV to read until wrap has run, because the HSM chooses it. A caller that wants
    // to unwrap later has to fetch it from the same context afterwards.
    EXPECT_FALSE((*gcm_context)->iv());
    auto sealed = run((*gcm_context)->wrap(wrapping, target));
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto gcm_iv = (*gcm_context)->iv();
    ASSERT_TRUE(gcm_iv);
    ASSERT_EQ(gcm_iv->size(), 12u);
    // The context was asked for a 96-bit tag, which is 12 bytes here: 32 of ciphertext plus 12
    // gives 44. Key, additional data and tag length must all agree for the bytes to match.
    EXPECT_EQ(*sealed, gcm_seal(kek, *gcm_iv, {1, 2, 3}, value, 12));

    // Each wrapped form unwraps, under its mechanism, into a key holding the same value.
    const auto unwrap_with = [&](const char* what, auto builder, auto&& unwrap) -> SharedKey {
        SCOPED_TRACE(what);
        // A lambda that returns a value cannot use ASSERT, so failures are recorded and a null key
        // is returned. The loop at the end of the test stops on it.
        if (!builder) {
            ADD_FAILURE() << builder.error().message();
            return nullptr;
        }
        EXPECT_TRUE((*builder)->add_attribute(Attribute(Kind::Token, true)));
        auto key = run(unwrap(**builder));
        EXPECT_TRUE(key) << key.error().message();
        return key ? *key : nullptr;
    };
    auto& aes = static_cast<ks::aes_wrap_unwrap::AesWrapUnwrap&>(*core_);
    std::vector<SharedKey> unwrapped;
    unwrapped.push_back(unwrap_with("no padding",
                                    aes.create_aes_no_padding_unwrap_key_builder(
                                        KeyType::Aes, ObjectClass::SecretKey, std::nullopt),
                                    [&](auto& b) {
                                        return b.unwrap_key_aes_no_padding(
                                            wrapping, cases[0].expected, std::nullopt,
                                            std::nullopt);
                                    }));
    unwrapped.push_back(unwrap_with("zero padding",
                                    aes.create_aes_zero_padding_unwrap_key_builder(
                                        KeyType::Aes, ObjectClass::SecretKey, std::nullopt),
                                    [&](auto& b) {
                                        return b.unwrap_key_aes_zero_padding(
                                            wrapping, cases[1].expected, std::nullopt);
                                    }));
    // The unwrap has to remove the padding again: the 40 bytes inside shrink to the 32-byte value,
    // or the material hash would differ.
    unwrapped.push_back(unwrap_with("PKCS#5 padding",
                                    aes.create_aes_pkcs5_padding_unwrap_key_builder(
                                        KeyType::Aes, ObjectClass::SecretKey, std::nullopt),
                                    [&](auto& b) {
                                        return b.unwrap_key_aes_pkcs5_padding(
                                            wrapping, cases[2].expected, std::nullopt,
                                            std::nullopt);
                                    }));
    // This form is made by OpenSSL, with the IV handed to the unwrap separately. The 32-byte value
    // is two whole AES blocks, so no padding is needed.
    const Bytes cbc_iv = random_bytes(16);
    unwrapped.push_back(unwrap_with(
        "AES-CBC",
        core_->create_aes_cbc_no_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey,
                                                            std::nullopt),
        [&](auto& b) {
            return b.unwrap_key_aes_cbc_no_padding(
                wrapping, cipher("AES-256-CBC", kek, cbc_iv, value, true), cbc_iv, std::nullopt);
        }));
    // Different parameters from the wrap above: additional data of one byte and a full tag, where
    // 16 bytes for OpenSSL are 128 bits for the session.
    const Bytes gcm_other_iv = random_bytes(12);
    unwrapped.push_back(unwrap_with("AES-GCM",
                                    core_->create_aes_gcm_unwrap_key_builder(
                                        KeyType::Aes, ObjectClass::SecretKey, std::nullopt),
                                    [&](auto& b) {
                                        return b.unwrap_key_aes_gcm(
                                            wrapping, gcm_seal(kek, gcm_other_iv, {9}, value, 16),
                                            gcm_other_iv, Bytes{9}, 128, std::nullopt);
                                    }));
    for (const auto& key : unwrapped) {
        ASSERT_TRUE(key);
        // The unwrap runs on one HSM, yet the key must end up on all three, with the same material
        // on each.
        EXPECT_EQ(nodes_of(key), 3u);
        expect_material(key, value);
    }
}

TEST_F(WrapExportDeriveSim, RsaWrapsOpenSslReadsAndRsaUnwrapsOpenSslWrote) {
    // The variadic argument is read as a size_t, so the braces matter: a plain int would be the
    // wrong type to pass.
    ts::OwnedPkey rsa_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    auto [priv, pub] = import_rsa(rsa_key.get());
    ASSERT_TRUE(priv && pub);
    const Bytes value = random_bytes(32);
    auto target = import_aes(value, {Attribute(Kind::Extractable, true)});
    ASSERT_TRUE(target);

    // OAEP and PKCS#1 v1.5 are randomised: OpenSSL's decryption of the HSM's bytes is the value.
    auto* wrap = dynamic_cast<ks::wrap_key::WrapKey*>(core_.get());
    // The two SHA-256 arguments match the two hashes the rsa helper sets for OAEP.
    auto oaep = run(wrap->wrap_key_rsa_oaep(pub, target, HashAlgorithm::Sha256,
                                            HashAlgorithm::Sha256, std::nullopt, std::nullopt));
    ASSERT_TRUE(oaep) << oaep.error().message();
    EXPECT_EQ(rsa(rsa_key.get(), RSA_PKCS1_OAEP_PADDING, *oaep, false), value);
    auto context = core_->create_rsa_pkcs_wrap_key_context();
    ASSERT_TRUE(context);
    // RSA wrapping has no cipher block and no IV, so the context reports a block size of 1 and no
    // IV.
    EXPECT_EQ((*context)->block_size(), 1);
    EXPECT_FALSE((*context)->iv());
    auto pkcs = run((*context)->wrap(pub, target));
    ASSERT_TRUE(pkcs) << pkcs.error().message();
    EXPECT_EQ(rsa(rsa_key.get(), RSA_PKCS1_PADDING, *pkcs, false), value);
    auto rsa_aes = run(wrap->wrap_key_rsa_aes(pub, target, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(rsa_aes) << rsa_aes.error().message();
    // The result is two parts joined: a temporary AES key under RSA-OAEP, as long as the modulus
    // (2048 / 8 = 256 bytes), then the target wrapped under that AES key.
    ASSERT_GT(rsa_aes->size(), 256u);
    // Recovers the temporary key first, since the second part can be opened with nothing else.
    // That this works also shows that the default parameters `{}` mean OAEP with SHA-256.
    const Bytes temp = rsa(rsa_key.get(), RSA_PKCS1_OAEP_PADDING,
                           Bytes(rsa_aes->begin(), rsa_aes->begin() + 256), false);
    EXPECT_EQ(
        cipher("AES-256-WRAP-PAD", temp, {}, Bytes(rsa_aes->begin() + 256, rsa_aes->end()), false),
        value);

    // The other way: OpenSSL wraps, the HSMs unwrap into keys holding the value.
    const Bytes fresh = random_bytes(16);
    auto oaep_builder = core_->create_rsa_pkcs_oaep_unwrap_key_builder(
        KeyType::Aes, ObjectClass::SecretKey, std::nullopt);
    ASSERT_TRUE(oaep_builder);
    ASSERT_TRUE((*oaep_builder)->add_attribute(Attribute(Kind::Token, true)));
    auto from_oaep = run((*oaep_builder)
                             ->unwrap_key_rsa_pkcs_oaep(
                                 priv, rsa(rsa_key.get(), RSA_PKCS1_OAEP_PADDING, fresh, true),
                                 HashAlgorithm::Sha256, HashAlgorithm::Sha256, std::nullopt));
    ASSERT_TRUE(from_oaep) << from_oaep.error().message();
    expect_material(*from_oaep, fresh);
    // GenericSecret in place of Aes: the kind of key comes from the builder, not from the wrapped
    // bytes, which hold the same value as in the OAEP case.
    auto pkcs_builder = core_->create_rsa_pkcs_unwrap_key_builder(
        KeyType::GenericSecret, ObjectClass::SecretKey, std::nullopt);
    ASSERT_TRUE(pkcs_builder);
    ASSERT_TRUE((*pkcs_builder)->add_attribute(Attribute(Kind::Token, true)));
    auto from_pkcs =
        run((*pkcs_builder)
                ->unwrap_key_rsa_pkcs(priv, rsa(rsa_key.get(), RSA_PKCS1_PADDING, fresh, true),
                                      std::nullopt));
    ASSERT_TRUE(from_pkcs) << from_pkcs.error().message();
    expect_material(*from_pkcs, fresh);

    // RSA-AES carries a private key: the unwrapped EC key signs as the original does.
    ts::OwnedPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Bytes ephemeral = random_bytes(32);
    // Built in the order the HSM expects, 256 bytes of RSA output and then the wrapped PKCS#8. The
    // encoding is not a multiple of 8 bytes in general, hence the cipher with padding.
    Bytes blob = rsa(rsa_key.get(), RSA_PKCS1_OAEP_PADDING, ephemeral, true);
    const Bytes body = cipher("AES-256-WRAP-PAD", ephemeral, {}, pkcs8(ec.get()), true);
    blob.insert(blob.end(), body.begin(), body.end());
    auto rsa_aes_builder = core_->create_rsa_aes_unwrap_key_builder(
        KeyType::Ec, ObjectClass::PrivateKey, std::nullopt);
    ASSERT_TRUE(rsa_aes_builder);
    // The right to sign comes from the template. Without it the signature below could not be asked
    // of the new key.
    ASSERT_TRUE((*rsa_aes_builder)->add_attribute(Attribute(Kind::Sign, true)));
    ASSERT_TRUE((*rsa_aes_builder)->add_attribute(Attribute(Kind::Token, true)));
    auto ec_key = run((*rsa_aes_builder)->unwrap_key_rsa_aes(priv, blob, {}, std::nullopt));
    ASSERT_TRUE(ec_key) << ec_key.error().message();
    const Bytes digest = sha256(Bytes{'a', 'b', 'c'});
    auto signature =
        run(dynamic_cast<ks::sign_once::SignOnce*>(core_.get())->ecdsa_sign_once(*ec_key, digest));
    ASSERT_TRUE(signature) << signature.error().message();
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(ec.get(), nullptr);
    EVP_PKEY_verify_init(verify);
    // EVP_PKEY_verify takes the digest itself, not the message, and a DER-encoded signature.
    // Success with the original key shows that the unwrapped one has the same private number.
    EXPECT_EQ(
        EVP_PKEY_verify(verify, signature->data(), signature->size(), digest.data(), digest.size()),
        1);
    EVP_PKEY_CTX_free(verify);
}

TEST_F(WrapExportDeriveSim, UnwrapRefusedOnOneHsmOrCopiedToTwoOfThree) {
    const Bytes kek = random_bytes(32);
    auto wrapping = import_aes(kek, {Attribute(Kind::Unwrap, true)});
    ASSERT_TRUE(wrapping);
    auto& aes = static_cast<ks::aes_wrap_unwrap::AesWrapUnwrap&>(*core_);
    ts::OwnedPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Bytes wrapped = cipher("AES-256-WRAP-PAD", kek, {}, pkcs8(ec.get()), true);
    // Each attempt needs its own builder with the same template. The wrapped bytes are reused, so
    // the three outcomes differ through the injected faults and the availability option alone.
    const auto unwrap = [&] {
        auto builder = aes.create_aes_zero_padding_unwrap_key_builder(
            KeyType::Ec, ObjectClass::PrivateKey, std::nullopt);
        EXPECT_TRUE(builder);
        EXPECT_TRUE((*builder)->add_attribute(Attribute(Kind::Sign, true)));
        EXPECT_TRUE((*builder)->add_attribute(Attribute(Kind::Token, true)));
        return run((*builder)->unwrap_key_aes_zero_padding(wrapping, wrapped, std::nullopt));
    };

    // The HSM chosen refuses the unwrapping key: the caller's fault, reported as the HSM said,
    // not retried elsewhere, and no key made anywhere.
    balancer_->always_prefer({hsms_[0]});
    // 226 is kUnwrap in decimal. A count of 1 spends the fault on the first unwrap, so the later
    // attempts on the same preferred HSM get past this step.
    ctl(R"({"cmd":"fail","hsm":0,"opcode":226,"code":282,"count":1,"layer":"inner"})");
    // Reset after the imports, so that the counts below belong to the refused unwrap.
    ctl(R"({"cmd":"stats_reset"})");
    const auto keys_before = key_counts();
    auto refused = unwrap();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The specified key is not the correct type of key to use with the specified "
              "mechanism.");
    // One request at HSM 0 and none at the others: a refusal of this kind is final, although the
    // pool has a retry strategy that could have tried elsewhere.
    EXPECT_EQ(opcode_counts(kUnwrap), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(key_counts(), keys_before);

    // HSM 1 refuses the copy: two of three hold the key, which meets the rule and signs.
    cluster_->set_check_key_availability_at_creation(true);
    // The count is high so that repeated attempts at the copy keep failing. This fault stays
    // active for the rest of the test, and the next step builds on it.
    ctl(R"({"cmd":"fail","hsm":1,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    auto two = unwrap();
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(nodes_of(*two), 2u);
    const Bytes digest = sha256(Bytes{'x'});
    // Signing works with the key on two HSMs, even though the third does not have it.
    auto signature =
        run(dynamic_cast<ks::sign_once::SignOnce*>(core_.get())->ecdsa_sign_once(*two, digest));
    EXPECT_TRUE(signature) << signature.error().message();

    // HSM 2 refuses too: one HSM is not enough, the new key is deleted again.
    ctl(R"({"cmd":"fail","hsm":2,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    // HSM 0 is still preferred and makes the key, while 1 and 2 both refuse the copy. One holder
    // is below the availability rule, so the caller gets an error and not a key.
    auto one = unwrap();
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().variant(), ks::unwrap_key::UnwrapKeyError::Variant::KeyCreation);
}

TEST_F(WrapExportDeriveSim, ExportGivesBackTheImportedKeyAndRefusesTheUnextractable) {
    ts::OwnedPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The same private key is imported twice, differing in Extractable alone, so the refusal below
    // can have no other cause.
    auto extractable = import_ec(ec.get(), {Attribute(Kind::Extractable, true)});
    auto kept = import_ec(ec.get(), {Attribute(Kind::Extractable, false)});
    const Bytes value = random_bytes(32);
    auto secret = import_aes(value, {Attribute(Kind::Extractable, true)});
    ASSERT_TRUE(extractable && kept && secret);
    auto& exporter = static_cast<ks::key_export::KeyExport&>(*core_);
    // The plain key only ever arrives in secret memory.
    static_assert(
        std::is_same_v<decltype(run(exporter.extract_private_key_bytes(nullptr)))::value_type,
                       std::optional<kestrion_secret_alloc::SecretVec>>);

    auto exported = run(exporter.extract_private_key_bytes(extractable));
    ASSERT_TRUE(exported) << exported.error().message();
    ASSERT_TRUE(*exported);
    // A private key is exported as PKCS#8 DER, so it is compared with OpenSSL's encoding of the
    // original. The AES key further down comes back as its bare value.
    const Bytes expected = pkcs8(ec.get());
    EXPECT_EQ(Bytes((*exported)->span().begin(), (*exported)->span().end()), expected);
    auto exported_secret = run(exporter.extract_private_key_bytes(secret));
    ASSERT_TRUE(exported_secret && *exported_secret);
    EXPECT_EQ(Bytes((*exported_secret)->span().begin(), (*exported_secret)->span().end()), value);

    // Not extractable: the HSM refuses the wrap, nothing is unwrapped for export.
    ctl(R"({"cmd":"stats_reset"})");
    auto refused = run(exporter.extract_private_key_bytes(kept));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(),
              ks::key_export::RawKeyExportError::Variant::KeyUnextractable);
    // Exactly one wrap is sent: the refusal is the HSM's answer to a real request, not a decision
    // made by the client from the key's attributes.
    EXPECT_EQ(sent(kWrap), 1);
    EXPECT_EQ(sent(0xE3), 0);

    using F = ks::key_export::RawKeyExportFormat;
    // The format query treats an unextractable key as a normal answer with no format, where the
    // export itself reports an error.
    EXPECT_EQ(run(exporter.extract_private_key_bytes_format(extractable)).value(), F::Encoded);
    EXPECT_EQ(run(exporter.extract_private_key_bytes_format(secret)).value(), F::Raw);
    EXPECT_EQ(run(exporter.extract_private_key_bytes_format(kept)).value(), std::nullopt);
}

TEST_F(WrapExportDeriveSim, EcdhDerivationsEqualOpenSslsKdfs) {
    // Two of the three cases need a client option that is off by default here. TearDown switches
    // both off again.
    cluster_->set_ecdh_without_kdf(true);
    cluster_->set_ecdh_digest_kdf(true);
    ts::OwnedPkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ts::OwnedPkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    auto base = import_ec(own.get(), {Attribute(Kind::Derive, true)});
    ASSERT_TRUE(base);
    const Bytes z = ecdh_secret(own.get(), peer.get());
    const Bytes shared = {'s', 'h', 'a', 'r', 'e', 'd'};
    // Input of the single client digest: the shared secret followed by the shared info, hashed
    // once. X9.63 puts a four-byte counter between the two, so the same inputs give a different
    // key.
    Bytes z_shared = z;
    z_shared.insert(z_shared.end(), shared.begin(), shared.end());

    char sha256_name[] = "SHA256";
    // Named, writable copies, because the OSSL_PARAM constructors take non-const pointers that
    // must stay valid until kdf returns.
    Bytes key_z = z;
    Bytes info = shared;
    const Bytes x963 =
        kdf("X963KDF",
            {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
             OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_z.data(), key_z.size()),
             OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size())},
            32);
    ASSERT_FALSE(x963.empty());
    struct Case {
        const char* what;
        EcdhKdf kdf;
        Bytes expected;
    };
    // For plain ECDH the shared info plays no part and the key is the secret itself. All three
    // results are 32 bytes, which is why one Size fits the whole table.
    const Case cases[] = {
        {"X9.63 on the HSM", EcdhKdf::with_kdf(DigestMechanism::DigestSha256), x963},
        {"one client digest", EcdhKdf::digest_kdf(DigestMechanism::DigestSha256), sha256(z_shared)},
        {"the shared secret", EcdhKdf::without_kdf(), z},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto builder = core_->ecdh_derive_aes_key_builder();
        ASSERT_TRUE(builder);
        ASSERT_TRUE((*builder)->add_attribute(Attribute::number(Kind::Size, 32)));
        ASSERT_TRUE((*builder)->add_attribute(Attribute(Kind::Token, true)));
        // The peer point as a DER OCTET STRING for one case, as the bare point for the others.
        Bytes point = public_point(peer.get());
        // 0x04 is the DER tag for an OCTET STRING and 0x41 its length, 65, the size of an
        // uncompressed P-256 point. Both encodings of the peer's point must be accepted.
        if (c.kdf.kind == EcdhKdf::Kind::WithKdf) point.insert(point.begin(), {0x04, 0x41});
        EcdhParams params{kestrion_core::objects::ec::EncodedPoint{point}, shared, c.kdf};
        auto key = run((*builder)->ecdh_derive_key(base, std::move(params)));
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(nodes_of(*key), 3u);
        expect_material(*key, c.expected);
    }
}

TEST_F(WrapExportDeriveSim, Sp800_108DerivationsEqualOpenSslsKbkdf) {
    const Bytes hmac_key = random_bytes(32);
    // 16 bytes, because the CMAC below runs with AES-128.
    const Bytes cmac_key = random_bytes(16);
    auto hmac_base =
        import(&ks::key_import::ImportKeyBuilder::create_import_generic_secret_key_builder,
               {Attribute(Kind::Value, hmac_key), Attribute(Kind::Derive, true),
                Attribute(Kind::Token, true)});
    auto cmac_base = import_aes(cmac_key, {Attribute(Kind::Derive, true)});
    ASSERT_TRUE(hmac_base && cmac_base);
    Bytes label = {'l', 'a', 'b', 'e', 'l'};
    Bytes context = {'c', 't', 'x'};
    Bytes fixed = random_bytes(20);
    Bytes k1 = hmac_key;
    Bytes k2 = cmac_key;
    char counter[] = "counter";
    char hmac[] = "HMAC";
    char cmac[] = "CMAC";
    char sha256_name[] = "SHA256";
    char aes128[] = "AES-128-CBC";
    // Turns off the length field and the separator, which KBKDF adds by default. The caller's
    // fixed data then goes in as it stands, with just the counter, as the fixed-input form
    // requires.
    int zero = 0;
    // In counter mode each round hashes the counter, the label, a zero byte, the context and the
    // output length in bits. Asking for 48 bytes takes two rounds of 32 and cuts the second, so
    // both counting and truncation are exercised.
    const Bytes hmac_expected = kdf(
        "KBKDF",
        {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, counter, 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, hmac, 0),
         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k1.data(), k1.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context.data(), context.size())},
        48);
    const Bytes cmac_expected =
        kdf("KBKDF",
            {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, counter, 0),
             OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, cmac, 0),
             OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, aes128, 0),
             OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k2.data(), k2.size()),
             OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, fixed.data(), fixed.size()),
             OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &zero),
             OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &zero)},
            32);
    ASSERT_FALSE(hmac_expected.empty());
    ASSERT_FALSE(cmac_expected.empty());

    namespace pd = ks::sp800_108_key_derivation::prf_data;
    auto hmac_builder = core_->sp800_108_derive_generic_secret_key_builder();
    ASSERT_TRUE(hmac_builder);
    // Must equal the 48 bytes asked of OpenSSL. The length is also part of the hashed input here,
    // so another size would change the whole key and not merely shorten it.
    ASSERT_TRUE((*hmac_builder)->add_attribute(Attribute::number(Kind::Size, 48)));
    ASSERT_TRUE((*hmac_builder)->add_attribute(Attribute(Kind::Token, true)));
    auto from_hmac =
        run((*hmac_builder)
                ->sp800_108_derive_key(hmac_base, pd::KdfType::hmac(DigestMechanism::DigestSha256),
                                       pd::Sp800_108Data{label, context, 32, 32, 0}));
    ASSERT_TRUE(from_hmac) << from_hmac.error().message();
    expect_material(*from_hmac, hmac_expected);

    auto cmac_builder = core_->sp800_108_derive_aes_key_builder();
    ASSERT_TRUE(cmac_builder);
    // CMAC gives 16 bytes a round, so 32 bytes again take two rounds.
    ASSERT_TRUE((*cmac_builder)->add_attribute(Attribute::number(Kind::Size, 32)));
    ASSERT_TRUE((*cmac_builder)->add_attribute(Attribute(Kind::Token, true)));
    auto from_cmac = run((*cmac_builder)
                             ->sp800_108_derive_key(cmac_base, pd::KdfType::aes_cmac(),
                                                    pd::Sp800_108FixedInputData{fixed, 32, 0}));
    ASSERT_TRUE(from_cmac) << from_cmac.error().message();
    expect_material(*from_cmac, cmac_expected);

    // AES-CMAC takes fixed input data only: refused before any key is made.
    ctl(R"({"cmd":"stats_reset"})");
    auto refused_builder = core_->sp800_108_derive_aes_key_builder();
    ASSERT_TRUE((*refused_builder)->add_attribute(Attribute::number(Kind::Size, 32)));
    // The same key and KDF as the derivation that succeeded, with label and context in place of
    // fixed data; that alone makes the difference.
    auto refused = run((*refused_builder)
                           ->sp800_108_derive_key(cmac_base, pd::KdfType::aes_cmac(),
                                                  pd::Sp800_108Data{label, context, 32, 32, 0}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), ks::Sp800_108DeriveKeyError::Variant::InvalidPrfData);
    // The zero count shows that the client refused this itself, without asking an HSM.
    EXPECT_EQ(sent(kDerive), 0);
}

TEST_F(WrapExportDeriveSim, RefusedPreconditionsSendNothing) {
    const Bytes kek = random_bytes(32);
    // The keys are real and carry the needed rights, so each refusal below comes from the one
    // argument that is wrong. Their import traffic is cleared by the reset in the loop.
    auto wrapping = import_aes(kek, {Attribute(Kind::Wrap, true), Attribute(Kind::Unwrap, true)});
    auto target = import_aes(random_bytes(16), {Attribute(Kind::Extractable, true)});
    ts::OwnedPkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    auto base = import_ec(own.get(), {Attribute(Kind::Derive, true)});
    ASSERT_TRUE(wrapping && target && base);
    auto* wrap = dynamic_cast<ks::wrap_key::WrapKey*>(core_.get());
    auto& aes = static_cast<ks::aes_wrap_unwrap::AesWrapUnwrap&>(*core_);
    // Only the point is kept; the peer's private key is freed with the lambda.
    const Bytes peer_point = [] {
        ts::OwnedPkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        return public_point(peer.get());
    }();
    // Takes the session and the presence of Size as arguments, because those are what the ECDH
    // cases vary. The shared info stays empty.
    const auto ecdh = [&](ks::Session& on, EcdhKdf kdf, bool with_size) {
        auto builder = on.ecdh_derive_aes_key_builder();
        if (with_size) {
            EXPECT_TRUE((*builder)->add_attribute(Attribute::number(Kind::Size, 16)));
        }
        return run((*builder)->ecdh_derive_key(
            base, EcdhParams{kestrion_core::objects::ec::EncodedPoint{peer_point}, {}, kdf}));
    };
    const auto ecdh_text = [&](ks::Session& on, EcdhKdf kdf, bool with_size) {
        auto result = ecdh(on, kdf, with_size);
        return result ? std::string("succeeded") : result.error().message();
    };
    // Success is turned into a text that matches none of the expected messages, so an attempt that
    // goes through fails the comparison instead of touching a missing error.
    const auto message = [](const auto& result) {
        return result ? std::string("succeeded") : result.error().message();
    };
    struct Case {
        const char* what;
        // Stored as a function so that the attempt runs inside the loop, after the counters are
        // reset, and not while the table is built.
        std::function<std::string()> attempt;
        std::string expected;
    };
    // Eight bytes is the right length for a key-wrap IV, so it is the value that is refused.
    // Without padding the one accepted value is eight times 166, and with zero padding no IV is
    // accepted at all.
    const Bytes zero_iv(8, 0);
    // The cases fail at different stages: some when the context or builder is made, others in the
    // operation itself. The 72-bit tag lies within 64 to 128 but is not a multiple of 32. The two
    // option cases run on core_, whose cluster allows these forms, so the missing client option is
    // what stops them.
    const Case cases[] = {
        {"a zero IV for no padding",
         [&] { return message(aes.create_aes_no_padding_wrap_key_context(zero_iv)); },
         "IV should only be NULL or one of [[166, 166, 166, 166, 166, 166, 166, 166]] for AES no "
         "padding"},
        {"any IV for zero padding",
         [&] {
             return message(run(wrap->wrap_key_aes_zero_pad(wrapping, target, zero_iv, std::nullopt,
                                                            std::nullopt)));
         },
         "IV should only be NULL or one of [] for AES zero padding"},
        {"RSA-AES with a 128-bit AES key",
         [&] {
             return message(core_->create_rsa_aes_wrap_key_context(HashAlgorithm::Sha256,
                                                                   HashAlgorithm::Sha1, 128));
         },
         "The AES key size must be 256 bits, found 128 bits."},
        {"an AES-GCM tag of 72 bits",
         [&] { return message(core_->create_aes_gcm_wrap_key_context(std::nullopt, 72)); },
         "Tag length 72 should be a multiple of 32 between 64 bits and 128 bits"},
        {"an unwrap IV of 11 bytes for AES-GCM",
         [&] {
             auto builder = core_->create_aes_gcm_unwrap_key_builder(
                 KeyType::Aes, ObjectClass::SecretKey, std::nullopt);
             return message(run((*builder)->unwrap_key_aes_gcm(wrapping, Bytes(32, 1), Bytes(11, 0),
                                                               std::nullopt, 128, std::nullopt)));
         },
         "Invalid IV length 11, expect 12 bytes"},
        {"an RSA PKCS#1 unwrap into an EC key",
         [&] {
             return message(core_->create_rsa_pkcs_unwrap_key_builder(
                 KeyType::Ec, ObjectClass::PrivateKey, std::nullopt));
         },
         "The combination of KeyType Ec and ObjectClass PrivateKey is not supported for RSA "
         "PKCS Unwrap"},
        {"ECDH with the HSM's KDF on a cluster without it",
         [&] { return ecdh_text(*bare_, EcdhKdf::with_kdf(DigestMechanism::DigestSha256), true); },
         "The following operation is not implemented: ECDH with KDF not available."},
        {"ECDH with a client digest without the option",
         [&] {
             return ecdh_text(*core_, EcdhKdf::digest_kdf(DigestMechanism::DigestSha256), true);
         },
         "The following operation is not implemented: ecdh_digest_kdf."},
        {"ECDH without KDF without the option",
         [&] { return ecdh_text(*core_, EcdhKdf::without_kdf(), true); },
         "The following operation is not implemented: ecdh_without_derivation option not "
         "configured, check Kestrion client configuration."},
        {"an AES derivation without its size",
         [&] { return ecdh_text(*core_, EcdhKdf::with_kdf(DigestMechanism::DigestSha256), false); },
         "Incomplete template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctl(R"({"cmd":"stats_reset"})");
        EXPECT_EQ(c.attempt(), c.expected);
        // Checks the sum of four opcodes, so a request of any of these kinds to any HSM fails the
        // case. A right message alone would not show that the check came before sending.
        EXPECT_EQ(sent(kWrap) + sent(kUnwrap) + sent(kDerive) + sent(0x24), 0);
    }
}

}  // namespace
