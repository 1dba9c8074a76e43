// Keys made through the session on a private three-HSM cluster: key pairs whose signatures
// verify with the public halves the HSMs answer, secret keys under their modes' rules, imports
// whose key hashes are those of the material (and whose faulty material never leaves the host),
// replication with the availability rule (two of three HSMs suffice, one does not), refusals of
// read-only and closed sessions, persistence and key reference files.
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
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
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::SharedKey;
using kestrion_core::objects::attributes::Kind;
using session::HsmKey;

// Both curve tables use the same short names. make_pair looks a name up here for EcParams and the
// signing test looks it up in kGroups; at() throws on an unknown name, so a curve added to a
// test's list needs an entry in each.
const std::map<std::string, Bytes> kCurves = {
    {"p256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {"p384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
    {"p521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
    {"secp256k1", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}},
};
// The group names OpenSSL reports for the curves, which differ from the short names: a "p256" key
// answers "prime256v1".
const std::map<std::string, std::string> kGroups = {{"p256", "prime256v1"},
                                                    {"p384", "secp384r1"},
                                                    {"p521", "secp521r1"},
                                                    {"secp256k1", "secp256k1"}};

// The DER SubjectPublicKeyInfo of the key. The import test hashes these bytes to compare them with
// the key hash the HSMs answer for a public key, so the encoding must stay exactly this one.
Bytes der_public_key(EVP_PKEY* key) {
    // The first call, given no buffer, only measures. The second writes and moves its pointer past
    // the end, hence the separate p.
    Bytes out(static_cast<std::size_t>(i2d_PUBKEY(key, nullptr)));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

// DigestInfo of SHA-256 over `message`, as a PKCS #1 signature signs it.
Bytes digest_info(const std::string& message) {
    // The 19 fixed bytes go in front of the 32 bytes of digest, 51 in all. rsa_pkcs_sign_once is
    // handed this whole structure because OpenSSL, verifying with SHA-256, expects to find it
    // under the padding.
    Bytes out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes digest = sha256(Bytes(message.begin(), message.end()));
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

// Stock OpenSSL's verdict on a signature of the digest of "message" by the key's private half.
bool verifies(EVP_PKEY* public_key, const Bytes& signature, const std::string& message,
              const EVP_MD* md = EVP_sha256()) {
    // The verifier takes the message and hashes it itself, while the signer was given a finished
    // digest. The two agree only if `md` is the hash the caller used for that digest.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Both results are compared with 1 because OpenSSL may also answer a negative number on error,
    // which would count as true. The && keeps the verification from running on a context that
    // failed to initialise.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, public_key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// One cluster, one logged-in session and one connection list serve the whole suite, so starting
// and logging in happen once. Keys made by one test stay on the HSMs for the next; only faults,
// steering and the availability check are put back, by TearDown. Tests that count requests
// therefore reset or snapshot the counters first.
class KeyCreationSim : public PrivateSimCluster {
  protected:
    // The steps depend on each other: the cluster must run before pool_of can read dir_, and the
    // pool must exist before a session is opened on it. The crypto user logs in on core_, the
    // session that the helpers use by default.
    static void SetUpTestSuite() {
        start_cluster("KESTRION_KEY_CREATION_SIM_DIR");
        using namespace std::chrono_literals;
        // The balancer starts with an empty preference list, so nothing is steered until a test
        // calls always_prefer.
        auto balancer =
            std::make_unique<ts::SteeredBalancer>(std::make_shared<std::vector<std::string>>());
        // The raw pointer is taken before the unique_ptr is moved into the pool. It owns nothing
        // and is there only so that tests can steer; it must not be used once the cluster is gone.
        balancer_ = balancer.get();
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            std::move(balancer));
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // hsms_ is ordered by HSM number, worked out from the port, while connections_ keeps the
        // order in which the cluster lists them. So hsms_[0] is HSM 0, but the first entry of
        // connections_ need not be.
        hsms_.resize(3);
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            const int index = hsm_index(connection->port());
            ASSERT_TRUE(index >= 0 && index < 3);
            hsms_[static_cast<std::size_t>(index)] = connection->display();
            connections_.push_back(connection);
        }
    }
    // What uses the cluster is released before the cluster itself, and the base class, which
    // started the simulator, comes last.
    static void TearDownTestSuite() {
        core_.reset();
        session_.reset();
        connections_.clear();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // Runs after each test, also one that an ASSERT cut short. Without it an injected fault with a
    // count of 1000 or a steered balancer would spoil the tests that follow on the shared cluster.
    void TearDown() override {
        ctl(R"({"cmd":"clear_faults"})");
        balancer_->always_prefer({});
        cluster_->set_check_key_availability_at_creation(false);
    }

    // Makes a key pair of `type`: "rsa" followed by the modulus size in bits, or a name from
    // kCurves. The private key is the first of the result and the public key the second. With
    // `token` false both are session keys. Failures of the template steps are only recorded by
    // EXPECT; the outcome of the generation itself is returned, so that callers can also test
    // refusals.
    static std::expected<std::pair<SharedKey, SharedKey>,
                         ks::key_pair_management::GenerateKeyPairError>
    make_pair(const std::string& type, bool token, ks::Session& on = *core_) {
        auto builder = type.starts_with("rsa") ? on.generate_rsa_key_pair_builder(std::nullopt)
                                               : on.generate_ec_key_pair_builder(std::nullopt);
        EXPECT_TRUE(builder);
        auto* pub = *(*builder)->get_public_template();
        auto* priv = *(*builder)->get_private_template();
        if (type.starts_with("rsa")) {
            // The digits after "rsa" are the size: "rsa3072" gives 3072.
            EXPECT_TRUE(pub->add_attribute(
                Attribute::number(Kind::ModulusBits, std::stoul(type.substr(3)))));
            EXPECT_TRUE(pub->add_attribute(
                Attribute(Kind::PublicExponent, BigEndianUnsignedBigInteger(65537u))));
        } else {
            EXPECT_TRUE(pub->add_attribute(Attribute(Kind::EcParams, kCurves.at(type))));
        }
        if (token) {
            // Both halves are marked, since the private and the public key have separate
            // templates.
            EXPECT_TRUE(pub->add_attribute(Attribute(Kind::Token, true)));
            EXPECT_TRUE(priv->add_attribute(Attribute(Kind::Token, true)));
        }
        // The tests sign with the generated private key, so it is given the right to do so here.
        EXPECT_TRUE(priv->add_attribute(Attribute(Kind::Sign, true)));
        return run((*builder)->generate());
    }

    // Generates an AES key from exactly the given attributes. No default is added: without
    // Kind::Token the result is a session key, and a size has to come from the caller.
    static std::expected<SharedKey, ks::symmetric_key_management::GenerateKeyError> make_aes(
        std::vector<Attribute> attributes) {
        auto builder = core_->create_aes_key_builder(std::nullopt);
        for (auto& attribute : attributes) EXPECT_TRUE(builder->add_attribute(attribute));
        return run(builder->generate());
    }

    using ImportBuilder =
        ks::key_import::ImportBuilderResult (ks::key_import::ImportKeyBuilder::*)();
    // Runs one import from start to end; `which` picks the kind of key by naming the builder's
    // factory method. The attributes are expected to be accepted one by one, so an error returned
    // from here comes from import() itself, which the tests of faulty material rely on.
    static std::expected<SharedKey, ks::key_import::KeyImportError> import(
        ImportBuilder which, std::vector<Attribute> attributes) {
        // The factory pointers belong to ImportKeyBuilder, so the session is viewed as that base
        // before the chosen one is called.
        auto builder = (static_cast<ks::key_import::ImportKeyBuilder&>(*core_).*which)();
        EXPECT_TRUE(builder);
        for (auto& attribute : attributes) {
            auto added = (*builder)->add_attribute(attribute);
            EXPECT_TRUE(added) << attribute.debug() << ": " << added.error().message();
        }
        return run((*builder)->import());
    }

    // The number of HSMs on which a persistent key is available. Zero is also the answer for a
    // session key, which has no persistent part.
    static std::size_t nodes_of(const SharedKey& key) {
        auto persistent = key->as<HsmKey>()->persistent();
        return persistent ? persistent->available_node_count() : 0;
    }
    // The key hash each HSM answers, in connection order; empty where an HSM has no such key.
    static std::vector<Bytes> key_hashes(const SharedKey& key) {
        // One entry is added for each connection whatever happens, so positions stay comparable
        // between calls. A failed request and a missing key both give an empty entry; a test that
        // expects equal hashes must also make sure they are not empty.
        std::vector<Bytes> out;
        for (const auto& connection : connections_) {
            auto handle = run(connection->get_hsm_cryptographic_session_handle());
            if (!handle) {
                out.emplace_back();
                continue;
            }
            auto hash =
                run(session::object_services::get_single_key_hash(*key, connection, *handle));
            out.push_back(hash ? Bytes(hash->begin(), hash->end()) : Bytes{});
        }
        return out;
    }

    // Not owned: the pool holds the balancer.
    static inline ts::SteeredBalancer* balancer_ = nullptr;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<ks::Session> core_;
    // Display names by HSM number, in the form always_prefer takes.
    static inline std::vector<std::string> hsms_;
    // In the cluster's own order, which key_hashes follows.
    static inline std::vector<session::ConnectionPtr> connections_;
};

// Signs with the HSM and verifies with OpenSSL, using the public key read back from the HSM. A
// pair whose halves do not belong together fails here, even if both were created without error.
TEST_F(KeyCreationSim, GeneratedPairsSignAndTheirPublicHalvesVerify) {
    // One-shot signing is a separate interface that the session object also implements, so it is
    // reached by a cast at run time and checked before use.
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    ASSERT_NE(once, nullptr);
    for (const std::string type : {"rsa2048", "rsa3072", "p256", "p384", "p521", "secp256k1"}) {
        SCOPED_TRACE(type);
        auto pair = make_pair(type, true);
        ASSERT_TRUE(pair) << pair.error().message();
        // A persistent pair reaches every HSM.
        EXPECT_EQ(nodes_of(pair->first), 3u);
        EXPECT_EQ(nodes_of(pair->second), 3u);
        auto public_key = ts::public_key_of(*core_, pair->second);
        ASSERT_TRUE(public_key);
        if (type.starts_with("rsa")) {
            EXPECT_EQ(EVP_PKEY_get_bits(public_key.get()), std::stoi(type.substr(3)));
            // The type's name doubles as the message, so each key signs a different text.
            auto signature = run(once->rsa_pkcs_sign_once(pair->first, digest_info(type)));
            ASSERT_TRUE(signature) << signature.error().message();
            EXPECT_TRUE(verifies(public_key.get(), *signature, type));
        } else {
            // OpenSSL writes the group name as a terminated string; 32 bytes hold the longest name
            // in kGroups with room to spare.
            char group[32] = {};
            EVP_PKEY_get_utf8_string_param(public_key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, nullptr);
            EXPECT_EQ(std::string(group), kGroups.at(type));
            // The digest as long as the curve's order, as the HSM asks.
            const EVP_MD* md = type == "p384"   ? EVP_sha384()
                               : type == "p521" ? EVP_sha512()
                                                : EVP_sha256();
            // 48 bytes for p384, 64 for p521 and 32 for the two 256-bit curves. The same `md` goes
            // to verifies() below, which hashes the message again.
            Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
            EVP_Digest(type.data(), type.size(), digest.data(), nullptr, md, nullptr);
            auto signature = run(once->ecdsa_sign_once(pair->first, digest));
            ASSERT_TRUE(signature) << signature.error().message();
            EXPECT_TRUE(verifies(public_key.get(), *signature, type, md));
        }
    }
}

TEST_F(KeyCreationSim, SessionPairStaysOnTheHsmThatMadeIt) {
    // The counters add up over the suite, so they are cleared just before the pair is made;
    // otherwise the persistent pairs of other tests would show up in them.
    ctl(R"({"cmd":"stats_reset"})");
    auto pair = make_pair("p256", false);
    ASSERT_TRUE(pair) << pair.error().message();
    // This bit marks the handle of a session key; it disappears when the key is made persistent,
    // as the last test shows.
    EXPECT_NE(pair->first->as<HsmKey>()->handle() & 0x20000, 0u);
    EXPECT_TRUE(pair->first->as<HsmKey>()->ephemeral());
    // Never extracted, never inserted elsewhere.
    for (int n : opcode_counts(0xF0)) EXPECT_EQ(n, 0);
    // 0xF1, the insertion, is the opcode written as 241 in the faults that block replication
    // further down.
    for (int n : opcode_counts(0xF1)) EXPECT_EQ(n, 0);
}

TEST_F(KeyCreationSim, SecretKeysFollowTheirModes) {
    auto aes = make_aes({Attribute::number(Kind::Size, 32), Attribute(Kind::Token, true)});
    ASSERT_TRUE(aes) << aes.error().message();
    EXPECT_EQ(nodes_of(*aes), 3u);
    const auto hashes = key_hashes(*aes);
    // Checked first because three empty entries, meaning no HSM has the key, would pass the two
    // comparisons that follow.
    EXPECT_FALSE(hashes[0].empty());
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[0], hashes[2]);

    // Triple-DES takes its size by default; a generic secret any size from 1 to 800.
    auto des3_builder = core_->create_des3_key_builder(std::nullopt);
    // Generated without a single attribute, which an AES key would not survive: see the
    // "Incomplete template" below.
    auto des3 = run(des3_builder->generate());
    ASSERT_TRUE(des3) << des3.error().message();
    auto size = ts::read_attributes(*core_, *des3, {Kind::KeyType});
    ASSERT_TRUE(size);
    EXPECT_EQ((*size)[0], Attribute(Kind::KeyType, KeyType::Des3));
    auto generic_builder = core_->create_generic_secret_key_builder(std::nullopt);
    // 800 is the upper limit itself; the test of faulty material tries 801.
    ASSERT_TRUE(generic_builder->add_attribute(Attribute::number(Kind::Size, 800)));
    EXPECT_TRUE(run(generic_builder->generate()));

    // Refusals come before any request.
    ctl(R"({"cmd":"stats_reset"})");
    auto wrong_size = core_->create_aes_key_builder(std::nullopt);
    // 20 bytes is no AES key size. The refused attribute is not kept, so the template still lacks
    // a size and generate() reports it as incomplete rather than wrong.
    EXPECT_FALSE(wrong_size->add_attribute(Attribute::number(Kind::Size, 20)));
    auto incomplete = run(wrong_size->generate());
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().message(), "Incomplete template");
    // The list names the crypto users the key is meant for. The builder takes an unknown name
    // without complaint; generate() is what refuses it.
    auto unknown_user = core_->create_aes_key_builder(std::vector<std::string>{"nobody"});
    ASSERT_TRUE(unknown_user->add_attribute(Attribute::number(Kind::Size, 16)));
    auto refused = run(unknown_user->generate());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The specified crypto user nobody does not exist");
    // One count per HSM. Two generations were tried since the reset, and neither sent this opcode
    // to any of them.
    EXPECT_EQ(opcode_counts(0x17), (std::vector<int>{0, 0, 0}));
}

// Compares imported keys with the local originals, either by hash or by a signature that the
// original's public half must accept. This catches material that was altered on its way as well as
// material that was lost.
TEST_F(KeyCreationSim, ImportedKeysHoldTheirMaterial) {
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    // A secret key: every HSM's key hash is that of the value.
    const Bytes value(32, 0x3C);
    auto aes = import(&ks::key_import::ImportKeyBuilder::create_import_aes_key_builder,
                      {Attribute(Kind::Value, value), Attribute(Kind::Token, true)});
    ASSERT_TRUE(aes) << aes.error().message();
    EXPECT_EQ(nodes_of(*aes), 3u);
    // For a secret key the hash is plain SHA-256 over the value, so the host can compute it
    // without asking an HSM.
    for (const auto& hash : key_hashes(*aes)) EXPECT_EQ(hash, sha256(value));
    auto des3 = import(&ks::key_import::ImportKeyBuilder::create_import_triple_des_key_builder,
                       {Attribute(Kind::Value, Bytes(24, 0x11))});
    ASSERT_TRUE(des3) << des3.error().message();

    // RSA private keys with and without their CRT components sign as the original does.
    ts::OwnedPkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    // Reads one number of the local RSA key by its OpenSSL name and wraps it as the attribute of
    // the given kind.
    const auto component = [&](Kind kind, const char* name) {
        return Attribute(kind, BigEndianUnsignedBigInteger(big_bytes(rsa.get(), name)));
    };
    std::vector<Attribute> main = {component(Kind::Modulus, OSSL_PKEY_PARAM_RSA_N),
                                   component(Kind::PublicExponent, OSSL_PKEY_PARAM_RSA_E),
                                   component(Kind::PrivateExponent, OSSL_PKEY_PARAM_RSA_D),
                                   Attribute(Kind::Sign, true), Attribute(Kind::Token, true)};
    // The second set is the first plus all five CRT components, giving 10 attributes against 5;
    // the trace prints that count to tell the two runs apart. The five belong together: a set with
    // only Prime1 is refused as incomplete in the next test.
    std::vector<Attribute> crt = main;
    crt.push_back(component(Kind::Prime1, OSSL_PKEY_PARAM_RSA_FACTOR1));
    crt.push_back(component(Kind::Prime2, OSSL_PKEY_PARAM_RSA_FACTOR2));
    crt.push_back(component(Kind::Exponent1, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    crt.push_back(component(Kind::Exponent2, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    crt.push_back(component(Kind::Coefficient, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    for (const auto& attributes : {crt, main}) {
        SCOPED_TRACE(attributes.size());
        auto key = import(&ks::key_import::ImportKeyBuilder::create_import_rsa_private_key_builder,
                          attributes);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(nodes_of(*key), 3u);
        auto signature = run(once->rsa_pkcs_sign_once(*key, digest_info("imported")));
        ASSERT_TRUE(signature) << signature.error().message();
        // Verified with the key made on the host, not with one read from the HSM, so the import
        // must have kept both modulus and private exponent.
        EXPECT_TRUE(verifies(rsa.get(), *signature, "imported"));
    }
    // The RSA public key: the HSM's key hash is that of the public key.
    auto rsa_public = import(
        &ks::key_import::ImportKeyBuilder::create_import_rsa_public_key_builder,
        {component(Kind::Modulus, OSSL_PKEY_PARAM_RSA_N),
         component(Kind::PublicExponent, OSSL_PKEY_PARAM_RSA_E), Attribute(Kind::Token, true)});
    ASSERT_TRUE(rsa_public) << rsa_public.error().message();
    // For a public key the hash covers the DER encoding rather than a raw value, hence
    // der_public_key.
    for (const auto& hash : key_hashes(*rsa_public))
        EXPECT_EQ(hash, sha256(der_public_key(rsa.get())));

    // EC: the private value signs; the public point, given compressed, is the original key.
    ts::OwnedPkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    // Only the curve and the private value are given, no public point. Without Kind::Token this is
    // a session key, so one HSM holds it.
    auto ec_private =
        import(&ks::key_import::ImportKeyBuilder::create_import_ec_private_key_builder,
               {Attribute(Kind::EcParams, kCurves.at("p384")),
                Attribute(Kind::Value, big_bytes(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY)),
                Attribute(Kind::Sign, true)});
    ASSERT_TRUE(ec_private) << ec_private.error().message();
    // SHA-384 gives 48 bytes, matching the size of P-384.
    Bytes digest(48);
    EVP_Digest("abc", 3, digest.data(), nullptr, EVP_sha384(), nullptr);
    auto signature = run(once->ecdsa_sign_once(*ec_private, digest));
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_TRUE(verifies(ec.get(), *signature, "abc", EVP_sha384()));

    // The first call asks only for the length, the second fills the buffer.
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), length,
                                    &length);
    // An uncompressed P-384 point is 1 + 48 + 48 = 97 bytes: format byte, x, y. The first 49 are
    // the format byte and x, all that the compressed form keeps.
    Bytes compressed(point.begin(), point.begin() + 49);
    // The format byte becomes 0x02 for an even y and 0x03 for an odd one. The last byte of the
    // full point is the lowest of y, so its low bit decides: a y ending in 0x07 gives 0x03.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (point.back() & 1));
    auto ec_public = import(&ks::key_import::ImportKeyBuilder::create_import_ec_public_key_builder,
                            {Attribute(Kind::EcParams, kCurves.at("p384")),
                             Attribute(Kind::EcPoint, compressed), Attribute(Kind::Token, true)});
    ASSERT_TRUE(ec_public) << ec_public.error().message();
    // The expected hash is over the original key's own encoding, so it matches only if y was
    // recovered correctly from the compressed point.
    for (const auto& hash : key_hashes(*ec_public))
        EXPECT_EQ(hash, sha256(der_public_key(ec.get())));
}

// Each case gets through add_attribute, where the helper expects success, and is refused by
// import() as a whole. The checks on the counters then show that the refusal was made on the host.
TEST_F(KeyCreationSim, FaultyMaterialNeverLeavesTheHost) {
    // Two unrelated keys: the modulus and public exponent of one with the private exponent of the
    // other are each well formed but do not fit together.
    ts::OwnedPkey a(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ts::OwnedPkey b(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    // Format byte, then 32 bytes each for x and y; index 64 is the last byte of y, which makes y =
    // 1. Length and format are right, so only the curve equation can rule the point out.
    Bytes point(65, 0);
    point[0] = 0x04;
    point[64] = 1;  // (0, 1) is not on P-256
    // The import is stored as a function and not run while the table is built, so that the loop
    // can clear the counters right before each one.
    struct Case {
        std::string what;
        std::function<std::expected<SharedKey, ks::key_import::KeyImportError>()> import;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an AES value of 15 bytes",
         [] {
             // One byte short of the smallest AES key, 16 bytes.
             return import(&ks::key_import::ImportKeyBuilder::create_import_aes_key_builder,
                           {Attribute(Kind::Value, Bytes(15, 1))});
         },
         "Attribute Value for (Value) is invalid"},
        {"a generic secret of 801 bytes",
         [] {
             return import(
                 &ks::key_import::ImportKeyBuilder::create_import_generic_secret_key_builder,
                 {Attribute(Kind::Value, Bytes(801, 1))});
         },
         "Attribute Value for (Value) is invalid"},
        {"an RSA private exponent of another key",
         [&] {
             return import(
                 &ks::key_import::ImportKeyBuilder::create_import_rsa_private_key_builder,
                 {Attribute(Kind::Modulus,
                            BigEndianUnsignedBigInteger(big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_N))),
                  Attribute(Kind::PublicExponent,
                            BigEndianUnsignedBigInteger(big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_E))),
                  Attribute(Kind::PrivateExponent, BigEndianUnsignedBigInteger(big_bytes(
                                                       b.get(), OSSL_PKEY_PARAM_RSA_D)))});
         },
         "Attribute Value(s) for attribute(s): ([Modulus, PublicExponent, PrivateExponent]) are "
         "invalid"},
        {"an EC point off the curve",
         [&] {
             return import(
                 &ks::key_import::ImportKeyBuilder::create_import_ec_public_key_builder,
                 {Attribute(Kind::EcParams, kCurves.at("p256")), Attribute(Kind::EcPoint, point)});
         },
         "Attribute Value for (EcPoint) is invalid"},
        {"an EC private value of zero",
         [] {
             // 32 bytes is the right length for P-256, but a private value must lie between 1 and
             // the order less one.
             return import(&ks::key_import::ImportKeyBuilder::create_import_ec_private_key_builder,
                           {Attribute(Kind::EcParams, kCurves.at("p256")),
                            Attribute(Kind::Value, Bytes(32, 0))});
         },
         "Attribute Value for (Value) is invalid"},
        {"an incomplete set of RSA components",
         [&] {
             // The three main components are valid and match; Prime1 without the other four CRT
             // components is what makes the set incomplete.
             return import(
                 &ks::key_import::ImportKeyBuilder::create_import_rsa_private_key_builder,
                 {Attribute(Kind::Modulus,
                            BigEndianUnsignedBigInteger(big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_N))),
                  Attribute(Kind::PublicExponent,
                            BigEndianUnsignedBigInteger(big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_E))),
                  Attribute(Kind::PrivateExponent,
                            BigEndianUnsignedBigInteger(big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_D))),
                  Attribute(Kind::Prime1, BigEndianUnsignedBigInteger(
                                              big_bytes(a.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)))});
         },
         "Incomplete template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctl(R"({"cmd":"stats_reset"})");
        auto result = c.import();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        // Neither the encryption of key data (0xE3) nor any import reached an HSM.
        for (int opcode : {0xE3, 0xE2, 0x0F})
            EXPECT_EQ(opcode_counts(opcode), (std::vector<int>{0, 0, 0}));
    }
}

// Runs in stages that build on each other: the fault on HSM 1 stays in force when HSM 2 gets its
// own, and both still hold when the check is switched off. The order of the steps must therefore
// be kept.
TEST_F(KeyCreationSim, TwoOfThreeHsmsAreEnoughOneIsNot) {
    // Off by default in this suite; TearDown switches it off again.
    cluster_->set_check_key_availability_at_creation(true);
    // The key is made on HSM 0; HSM 1 refuses the copy.
    balancer_->always_prefer({hsms_[0]});
    // Opcode 241 is 0xF1, the insertion of a copy. The count of 1000 is high so that retries and
    // the later keys of this test do not use the fault up.
    ctl(R"({"cmd":"fail","hsm":1,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    auto two = make_aes({Attribute::number(Kind::Size, 16), Attribute(Kind::Token, true)});
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(nodes_of(*two), 2u);
    const auto hashes = key_hashes(*two);
    // Exactly one HSM lacks the key. The sum is used because the hashes come in connection order,
    // so the position of the empty one is not known.
    EXPECT_EQ(hashes[0].empty() + hashes[1].empty() + hashes[2].empty(), 1);
    auto pair = make_pair("p256", true);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(nodes_of(pair->first), 2u);

    // HSM 2 refuses as well: the key is on one HSM only, and is deleted again.
    ctl(R"({"cmd":"fail","hsm":2,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    // HSM 0 makes the key and both others refuse the copy: 1 of 3, below the 2 required.
    auto one = make_aes({Attribute::number(Kind::Size, 16), Attribute(Kind::Token, true)});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().variant(),
              ks::symmetric_key_management::GenerateKeyError::Variant::KeyCreation);
    EXPECT_TRUE(one.error().message().ends_with(
        "does not meet the availability requirements - The key must be available on at least 2 "
        "HSMs during creation."))
        << one.error().message();
    // Imported keys fall under the same rule, and the failure has the same variant, KeyCreation.
    auto imported = import(&ks::key_import::ImportKeyBuilder::create_import_aes_key_builder,
                           {Attribute(Kind::Value, Bytes(16, 2)), Attribute(Kind::Token, true)});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().variant(), ks::key_import::KeyImportError::Variant::KeyCreation);
    auto lonely_pair = make_pair("p256", true);
    ASSERT_FALSE(lonely_pair);
    // For a pair the message says which half fell short.
    EXPECT_NE(lonely_pair.error().message().find("PrivateKey: "), std::string::npos);
    // A session key lives on one HSM by design and passes.
    EXPECT_TRUE(make_aes({Attribute::number(Kind::Size, 16)}));

    // Without the check the same key is kept.
    cluster_->set_check_key_availability_at_creation(false);
    // Both faults are still active, so the key again exists on a single HSM; only the rule is
    // gone.
    auto kept = make_aes({Attribute::number(Kind::Size, 16), Attribute(Kind::Token, true)});
    ASSERT_TRUE(kept);
    EXPECT_EQ(nodes_of(*kept), 1u);
}

TEST_F(KeyCreationSim, ReadOnlyAndClosedSessionsSendNothing) {
    // Opened on the shared cluster beside core_, so the refusals below come from the session's
    // type and not from the cluster.
    auto read_only_session = session::RirazuSession::open(cluster_, session::SessionType::ReadOnly);
    auto read_only = session::make_core_session(read_only_session);
    ctl(R"({"cmd":"stats_reset"})");
    // Taken after the read-only session is open, so that nothing sent while opening it counts. The
    // comparison near the end covers the steps between, the orphaned builder included.
    const auto before = e2e_requests_per_hsm();
    auto aes = read_only->create_aes_key_builder(std::nullopt);
    // Filling a template is allowed on a read-only session; the refusal comes with generate().
    ASSERT_TRUE(aes->add_attribute(Attribute::number(Kind::Size, 16)));
    auto refused = run(aes->generate());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A write operation was attempted on a read-only session");
    auto pair = make_pair("p256", false, *read_only);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message(), "A write operation was attempted on a read-only session");
    auto import_builder = read_only->create_import_aes_key_builder();
    ASSERT_TRUE((*import_builder)->add_attribute(Attribute(Kind::Value, Bytes(16, 1))));
    EXPECT_FALSE(run((*import_builder)->import()));

    // A builder that outlives its session.
    auto gone_session = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
    auto gone = session::make_core_session(gone_session);
    auto orphan = gone->create_aes_key_builder(std::nullopt);
    ASSERT_TRUE(orphan->add_attribute(Attribute::number(Kind::Size, 16)));
    // Both the core session and the session beneath it are let go, so that the builder is all that
    // remains. It then answers with an error of the Session variant.
    gone.reset();
    gone_session.reset();
    auto closed = run(orphan->generate());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().variant(),
              ks::symmetric_key_management::GenerateKeyError::Variant::Session);
    // Placed before the ML-DSA part, which is thus not held to sending nothing.
    EXPECT_EQ(e2e_requests_per_hsm(), before);

    // ML-DSA needs the cluster's feature.
    auto mldsa = core_->generate_mldsa_key_pair_builder(std::nullopt);
    // This uses core_, which is read-write and logged in, so what is refused is the missing
    // feature and not the session.
    ASSERT_TRUE(mldsa);
    ASSERT_TRUE((*(*mldsa)->get_public_template())
                    ->add_attribute(Attribute::number(Kind::SecurityLevel, 3)));
    ASSERT_TRUE((*(*mldsa)->get_private_template())
                    ->add_attribute(Attribute::number(Kind::SecurityLevel, 3)));
    auto no_feature = run((*mldsa)->generate());
    ASSERT_FALSE(no_feature);
    EXPECT_EQ(no_feature.error().message(),
              "The following operation is not implemented: MLDSA key generation not available.");
}

TEST_F(KeyCreationSim, SessionKeysBecomePersistentAndKeyFilesNameTheirKeys) {
    auto aes = make_aes({Attribute::number(Kind::Size, 32)});
    ASSERT_TRUE(aes);
    // Kept before persist_key, which changes the handle inside the same key object.
    const auto session_handle = (*aes)->as<HsmKey>()->handle();
    ASSERT_NE(session_handle & 0x20000, 0u);
    ASSERT_TRUE(run(core_->persist_key(*aes)));
    // Only the session bit goes; the rest of the handle stays. A handle of 0x20005 would become
    // 0x5.
    EXPECT_EQ((*aes)->as<HsmKey>()->handle(), session_handle & ~std::uint64_t{0x20000});
    EXPECT_EQ(nodes_of(*aes), 3u);

    namespace kr = provider_orvo::session::key_management::key_reference;
    auto pair = make_pair("rsa2048", true);
    ASSERT_TRUE(pair);
    // 256 bytes is the modulus length of a 2048-bit key: 2048 / 8.
    auto reference = run(core_->get_reference_file(pair->first, 256));
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(reference->size(), 256u);
    EXPECT_EQ(kr::extract_key_handle_from_key_reference(*reference, KeyType::Rsa),
              pair->first->as<HsmKey>()->handle());
    // The key file made from it loads in OpenSSL with the real public key.
    auto public_key = ts::public_key_of(*core_, pair->second);
    // Made from the private key's reference and the public key, so it contains the handle in place
    // of the private value.
    auto file_key = ts::reference_key_of(*core_, pair->first, public_key.get());
    ASSERT_TRUE(file_key);
    // EVP_PKEY_eq answers 1 for equal and 0 or a negative number otherwise, so the result is
    // compared with 1. It looks at the public parts, not at the private ones.
    EXPECT_EQ(EVP_PKEY_eq(file_key.get(), public_key.get()), 1);
    // A secret key has no reference.
    auto none = run(core_->get_reference_file(*aes, 32));
    ASSERT_FALSE(none);
}

}  // namespace
