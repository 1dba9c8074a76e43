// Key requests built and parsed by the client's own builders and parsers, sent over one logged-in
// HSM link of a private simulated cluster and checked against stock OpenSSL: EC point
// multiplication, the RSA key unwraps, a key's life from generation through search, wrap, unwrap
// and key hash to deletion, the two-step import, key pairs with their public and private keys
// exported, attributes, sharing and key information, tombstones, and masked copies between HSMs.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>
#include <orvo_marshaling/attribute/set_attribute.hpp>
#include <orvo_marshaling/export_public_key/export_public_key.hpp>
#include <orvo_marshaling/find/find_objects.hpp>
#include <orvo_marshaling/generate_random/generate_random.hpp>
#include <orvo_marshaling/get_single_key_hash/get_single_key_hash.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>
#include <orvo_marshaling/key_mgmt/export.hpp>
#include <orvo_marshaling/key_mgmt/import.hpp>
#include <orvo_marshaling/key_mgmt/key_generation.hpp>
#include <orvo_marshaling/key_mgmt/key_object.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>
#include <orvo_marshaling/tombstone_object/tombstone_object.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace session = provider_orvo::session;
namespace wire = orvo_marshaling;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::attributes::Kind;
using orvo_marshaling::common::HsmRequest;
using orvo_marshaling::common::HsmResponse;
using Bytes = std::vector<std::uint8_t>;

// One deleter with an overload for each OpenSSL handle type, so that the pointer type of the
// unique_ptr picks the matching free function and Pkey and PkeyCtx can share it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;

// The login, the pool and the link are made once for the suite and shared by its tests, so what
// one test leaves behind (token keys, added users, cluster options) is there for the next. Tests
// therefore use labels of their own, and a test that switches a cluster option switches it back.
class KeyRequestSim : public PrivateSimCluster {
  protected:
    // Each step needs the one before: the pool is built from the directory of the running cluster,
    // the session is opened over the pool, and the login goes through the core session. A failed
    // assertion returns at once and leaves link_ empty.
    static void SetUpTestSuite() {
        start_cluster("KESTRION_KEY_REQUEST_SIM_DIR");
        cluster_ = pool_of(dir_);
        session_ = session::RirazuSession::open(cluster_, session::SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // One HSM carries every request: a key a command makes exists there alone.
        const auto status = ctl_json(R"({"cmd":"status"})");
        // The link is picked by address and not by its place in the pool's list. It is thus HSM 0
        // of the simulator's own numbering, which the tests rely on when a control command names
        // HSMs by index.
        const std::string first =
            "127.0.0.1:" + std::to_string(status["hsms"][0]["port"].get<int>());
        for (auto& connection : run(cluster_->get_hsm_connections()))
            if (connection->display() == first) link_ = connection;
        ASSERT_TRUE(link_);
    }
    static void TearDownTestSuite() {
        // Released from the users down to the pool they work over, and before the base class ends
        // the cluster, so that nothing still holds a connection when the simulator goes.
        link_.reset();
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // The request `make` builds for the link's cryptographic session, sent once; the answer, or
    // the builder's or the link's error text.
    template <class Make>
    static std::expected<HsmResponse, std::string> send(
        Make make, const session::cluster_view::ConnectionPtr& link = link_) {
        // Asked of the same link that will carry the request. A test that passes another HSM's
        // link then gets that link's session in the request, not the one of link_.
        auto handle = run(link->get_hsm_cryptographic_session_handle());
        if (!handle) return std::unexpected(handle.error().message());
        auto request = make(*handle);
        if (!request) {
            // Builders fail with different error types: lambdas in the tests give a plain string,
            // the wire builders an object with message(). The choice is made at compile time
            // because the other branch would not compile for the given type.
            if constexpr (std::is_same_v<std::decay_t<decltype(request.error())>, std::string>) {
                return std::unexpected(request.error());
            } else {
                return std::unexpected(request.error().message());
            }
        }
        // Both branches must yield the same type, since the lambda's return type is deduced from
        // them. `make` has run exactly once by now, so a callable may move its captured data into
        // the request.
        auto answer = [&] {
            // Requests carrying key material go out from secret memory.
            if constexpr (std::is_same_v<std::decay_t<decltype(*request)>,
                                         orvo_marshaling::common::SecretHsmRequest>) {
                return run(
                    link->send_secure_request_to_cryptographic_e2e_no_retry(std::move(*request)));
            } else {
                // Named as HsmRequest so that a builder result which merely converts to it takes
                // the same path as an exact one.
                HsmRequest built = std::move(*request);
                return run(link->send_to_cryptographic_e2e_no_retry(std::move(built)));
            }
        }();
        if (!answer) return std::unexpected(answer.error().message());
        // This is the answer as it came. Callers hand it to the parser that belongs to the
        // request, and that parser tells whether the HSM did what was asked.
        return std::move(*answer);
    }

    // A persistent key pair made by the simulator on every HSM: the private handle and the
    // public key from its file.
    static std::pair<std::uint64_t, Pkey> make_pair(const std::string& type,
                                                    const std::string& name) {
        // The type and name are pasted into the JSON unescaped, so they must hold no quotes or
        // backslashes.
        const auto made =
            ctl_json(R"({"cmd":"create_key","type":")" + type + R"(","name":")" + name + R"("})");
        EXPECT_TRUE(made.value("ok", false)) << made.dump();
        const std::string path = made.value("public_key", std::string());
        // A missing path or an unreadable file ends as an empty Pkey and a recorded failure. The
        // checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value; the caller goes on with what it gets.
        FILE* file = std::fopen(path.c_str(), "r");
        Pkey pub(file ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr) : nullptr);
        if (file) std::fclose(file);
        EXPECT_TRUE(pub) << path;
        return {made.value("handle", std::uint64_t{0}), std::move(pub)};
    }

    // SHA-256 of a key's material, as the HSM computes it.
    static std::expected<wire::get_single_key_hash::KeyHash, std::string> key_hash(
        std::uint64_t handle, const session::cluster_view::ConnectionPtr& link = link_) {
        // The tests use this in two ways: equal hashes show equal material without exporting the
        // key, and an error shows that the key does not exist on the HSM behind `link`.
        auto answer = send(
            [&](std::uint32_t s) {
                return wire::get_single_key_hash::create_get_single_key_hash_request(s, handle);
            },
            link);
        if (!answer) return std::unexpected(answer.error());
        auto hash =
            wire::get_single_key_hash::process_get_single_key_hash_response(std::move(*answer));
        if (!hash) return std::unexpected(hash.error().message());
        return *hash;
    }

    // The handles of the keys labelled `label`.
    static std::vector<std::uint64_t> find(const std::string& label) {
        // Filled in by the lambda while send runs and read by the parser afterwards. The builder
        // returns it next to the request, and the parser needs the same number. It is still 0 when
        // the builder fails, but then the function returns before parsing.
        std::size_t max_count = 0;
        auto answer = send([&](std::uint32_t s) -> std::expected<HsmRequest, std::string> {
            auto built = wire::find::find_objects::create_find_objects_from_index_request(
                s, 0, {Attribute(Kind::Label, label)}, std::nullopt);
            if (!built) return std::unexpected(built.error().message());
            max_count = built->second;
            return std::move(built->first);
        });
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return {};
        auto found =
            wire::find::find_objects::process_find_objects_response(std::move(*answer), max_count);
        EXPECT_TRUE(found) << found.error().message();
        // A failed search also gives an empty list, but the EXPECT above has already marked the
        // test as failed, so a test that waits for an empty result cannot pass on a broken search.
        return found ? *found : std::vector<std::uint64_t>{};
    }

    // `label` made unique to this run: token keys of earlier runs stay in the cluster's files.
    static std::string run_label(const std::string& label) {
        // A function-local static is set once, so every label of this process gets the same suffix
        // and a repeated call with the same label gives the same string again.
        static const std::string run = [] {
            std::uint32_t id = 0;
            RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
            return std::to_string(id);
        }();
        return label + "-" + run;
    }

    // A token AES key of `size` bytes generated on the link's HSM, labelled and extractable.
    static std::uint64_t generate_aes(const std::string& label, std::size_t size = 32) {
        // Token makes the key outlive the session that generated it, and Extractable lets the wrap
        // test take it out under another key. Size is in bytes, so the default of 32 is a 256-bit
        // key.
        std::vector<Attribute> attributes = {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                                             Attribute(Kind::KeyType, KeyType::Aes),
                                             Attribute::number(Kind::Size, size),
                                             Attribute(Kind::Token, true),
                                             Attribute(Kind::Label, label),
                                             Attribute(Kind::Extractable, true)};
        auto answer = send([&](std::uint32_t s) {
            return wire::key_mgmt::create_generate_symmetric_key_pkcs_request(s, attributes, {},
                                                                              {});
        });
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return 0;
        auto made = wire::key_mgmt::process_generate_symmetric_key_response(std::move(*answer));
        EXPECT_TRUE(made) << made.error().message();
        // 0 marks failure, which is why callers compare the handle with 0 before they use it.
        return made ? *made : 0;
    }

    // gtest builds a new fixture object for each test, so state that has to last for the whole
    // suite is static.
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<session::RirazuSession> session_;
    static inline std::shared_ptr<kestrion_core::session::Session> core_;
    // The default target of send and key_hash. A key generated through it is on this HSM alone, so
    // a request for that key over another link does not find it.
    static inline session::cluster_view::ConnectionPtr link_;
};

// Returns the same type as key_hash, so that a software digest and an HSM digest compare directly.
wire::get_single_key_hash::KeyHash sha256(const Bytes& data) {
    wire::get_single_key_hash::KeyHash out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// BN_bn2binpad fills up with zeros on the left to exactly `size` bytes. A P-521 coordinate that
// needs only 65 bytes comes out as one zero byte and then its 65 bytes. `size` must be at least
// the length of the number.
Bytes big_endian(const BIGNUM* n, std::size_t size) {
    Bytes out(size);
    BN_bn2binpad(n, out.data(), static_cast<int>(size));
    return out;
}

// OpenSSL's ECDH of `own` with `peer_public`: the shared x coordinate.
Bytes ecdh(EVP_PKEY* own, EVP_PKEY* peer_public) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    // The first derive call has no buffer and only reports the length. The second writes the
    // secret and sets n to what it wrote. For EC keys without a KDF this is the x coordinate at
    // full field width, 66 bytes for P-521, leading zeros included.
    std::size_t n = 0;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), peer_public), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &n), 1);
    Bytes shared(n);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), shared.data(), &n), 1);
    shared.resize(n);
    return shared;
}

TEST_F(KeyRequestSim, PointMultiplicationThroughTheBuilderIsOpenSslsEcdh) {
    using CurveId = openssl_sys_binding::ec_key_curve_id::CurveId;
    // `type` is the simulator's name for the key, `group` OpenSSL's name for the same curve.
    // `size` is the byte length of one coordinate, the field's bits rounded up: for P-521 that is
    // (521 + 7) / 8 = 66.
    struct Case {
        const char* type;
        const char* group;
        CurveId curve;
        std::size_t size;
    };
    const Case cases[] = {{"ec-p256", "prime256v1", CurveId::Prime256v1, 32},
                          {"ec-p384", "secp384r1", CurveId::Secp384r1, 48},
                          {"ec-p521", "secp521r1", CurveId::Secp521r1, 66},
                          {"ec-secp256k1", "secp256k1", CurveId::Secp256k1, 32}};
    for (const auto& c : cases) {
        auto [handle, hsm_public] = make_pair(c.type, std::string("mult_") + c.group);
        // The peer key is made in software with both halves. Only its public point goes to the
        // HSM; the private half stays here to compute the expected result.
        Pkey peer(EVP_EC_gen(c.group));
        // x and y start as null because EVP_PKEY_get_bn_param allocates them. p must exist
        // beforehand, since EC_GROUP_get_curve writes into a number it is given. The null
        // arguments there skip the curve coefficients, which the request does not need.
        BIGNUM *x = nullptr, *y = nullptr, *p = BN_new();
        EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
        EVP_PKEY_get_bn_param(peer.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(c.group));
        EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr);
        // The builder pads short numbers itself: hand it x as OpenSSL gives it.
        Bytes px(static_cast<std::size_t>(BN_num_bytes(x)));
        BN_bn2bin(x, px.data());
        kestrion_core::objects::ec::EcPoint point{px, big_endian(y, c.size)};
        Bytes prime = big_endian(p, c.size);
        BN_free(x);
        BN_free(y);
        BN_free(p);
        EC_GROUP_free(group);

        auto answer = send([&](std::uint32_t s) {
            return wire::key_mgmt::derive::ec_point_mult::create_ec_point_multiplication_request(
                s, handle, c.curve, prime, point);
        });
        ASSERT_TRUE(answer) << c.type << ": " << answer.error();
        auto product =
            wire::key_mgmt::derive::ec_point_mult::process_ec_point_multiplication_response(
                std::move(*answer));
        ASSERT_TRUE(product) << c.type << ": " << product.error().message();
        // The lower bound guards the slice of the first c.size bytes below. The product may be
        // longer: for P-521, 66 bytes are padded to 72 and the last 6 are left out of the
        // comparison.
        ASSERT_GE(product->x.size(), c.size) << c.type;

        // ECDH gives the same point from either side: the peer's private key with the HSM's public
        // key here, the HSM's private key with the peer's point in the request. Equality therefore
        // shows that the HSM multiplied the right point by the right key.
        const Bytes shared = ecdh(peer.get(), hsm_public.get());
        // Each coordinate is padded to a multiple of 8 bytes after its significant bytes.
        EXPECT_EQ(
            Bytes(product->x.begin(), product->x.begin() + static_cast<std::ptrdiff_t>(c.size)),
            shared)
            << c.type;
    }
}

// The software side of the RSA key wraps: `value` under `pub` for each mechanism.
Bytes rsa_encrypt(EVP_PKEY* pub, const Bytes& in, int padding) {
    // The order is fixed by OpenSSL: the padding can be set only after the encrypt operation is
    // initialised, and the OAEP digests only once the padding is OAEP.
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    // Both the OAEP digest and the MGF1 digest are SHA-256, to match the Sha256 given to the OAEP
    // and RSA-AES unwrap builders. With any difference the HSM's decryption fails. A 2048-bit key
    // then takes at most 256 - 2 * 32 - 2 = 190 bytes, well above the 32 used here.
    if (padding == RSA_PKCS1_OAEP_PADDING) {
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    }
    std::size_t n = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size());
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()), 1);
    out.resize(n);
    return out;
}

// RFC 5649 key wrap with padding under a 256-bit key.
Bytes aes_wrap_pad(const Bytes& kek, const Bytes& in) {
    // `kek` must hold 32 bytes, because the cipher reads that many whatever the vector's length.
    // The whole wrap is done by one update call; there is no later part to collect.
    std::unique_ptr<EVP_CIPHER_CTX, PkeyFree> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL's key wrap modes are opted into with this flag, so it is set before the cipher is.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Enough for the worst case: up to 7 bytes of padding to reach a multiple of 8, plus the
    // 8-byte integrity block. A 32-byte input needs no padding and gives 40 bytes.
    Bytes out(in.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_wrap_pad(), nullptr, kek.data(), nullptr),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())),
              1);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The template for keys that an unwrap creates. Token is false, so they belong to the session and
// do not pile up in the cluster's files. `size` is the length of the wrapped key in bytes.
std::vector<Attribute> aes_session_key(std::size_t size) {
    return {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
            Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, size),
            Attribute(Kind::Token, false)};
}

TEST_F(KeyRequestSim, RsaUnwrapsThroughTheBuildersGiveTheWrappedKey) {
    auto [handle, pub] = make_pair("rsa2048", "unwrapper");
    // One value is wrapped by all three mechanisms, so each unwrapped key must have the same hash.
    Bytes value(32);
    RAND_bytes(value.data(), static_cast<int>(value.size()));

    namespace pkcs = wire::rsa::rsa_pkcs::wrap_unwrap;
    namespace oaep = wire::rsa::rsa_pkcs_oaep::wrap_unwrap;
    namespace rsa_aes = wire::rsa::rsa_aes::wrap_unwrap;
    using Unwrap = std::function<std::expected<HsmRequest, std::string>(std::uint32_t, Bytes)>;
    // Turns a builder's own error into text so that the result fits Unwrap; send then takes its
    // string branch.
    auto text = [](auto built) -> std::expected<HsmRequest, std::string> {
        if (!built) return std::unexpected(built.error().message());
        return std::move(*built);
    };
    Bytes kek(32);
    RAND_bytes(kek.data(), static_cast<int>(kek.size()));
    struct Case {
        const char* name;
        Bytes wrapped;
        Unwrap build;
    };
    const Case cases[] = {
        {"PKCS#1 v1.5", rsa_encrypt(pub.get(), value, RSA_PKCS1_PADDING),
         [&](std::uint32_t s, Bytes w) {
             return text(pkcs::RsaPkcsUnwrapKey::create_request(s, std::move(w), handle,
                                                                aes_session_key(32), {}, {}));
         }},
        {"OAEP", rsa_encrypt(pub.get(), value, RSA_PKCS1_OAEP_PADDING),
         [&](std::uint32_t s, Bytes w) {
             return text(oaep::RsaPkcsOaepUnwrapKey::create_request(
                 s, std::move(w), handle, aes_session_key(32), {}, {},
                 kestrion_core::HashAlgorithm::Sha256));
         }},
        {"RSA-AES",
         [&] {
             // The blob is two parts end to end: the AES key under RSA-OAEP, as long as the
             // modulus, then the value wrapped under that AES key. Here that is 256 + 40 = 296
             // bytes, and the modulus length tells where the second part begins.
             Bytes w = rsa_encrypt(pub.get(), kek, RSA_PKCS1_OAEP_PADDING);
             Bytes inner = aes_wrap_pad(kek, value);
             w.insert(w.end(), inner.begin(), inner.end());
             return w;
         }(),
         [&](std::uint32_t s, Bytes w) {
             return text(rsa_aes::RsaAesUnwrapKey::create_request(
                 s, std::move(w), handle, aes_session_key(32), {}, {},
                 kestrion_core::HashAlgorithm::Sha256));
         }},
    };
    auto unwrap = [&](const Case& c) -> std::expected<std::uint64_t, std::string> {
        // c.wrapped is copied into each call, so the same case can be unwrapped once before and
        // once after the right is granted.
        auto answer = send([&](std::uint32_t s) { return c.build(s, c.wrapped); });
        if (!answer) return std::unexpected(answer.error());
        auto made = wire::key_mgmt::unwrap::process_unwrap_key_response_common(*answer);
        // debug() and not message(), because the loop below looks for the name of the error in the
        // text.
        if (!made) return std::unexpected(made.error().debug());
        return *made;
    };

    // The generated RSA key may not unwrap until its owner allows it; the attribute reads back
    // as set.
    for (const auto& c : cases) {
        // This runs over the same blobs before the attribute is set, so the later success can come
        // only from the attribute and not from a difference in the data.
        auto refused = unwrap(c);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().find("KeyNotPermitted"), std::string::npos)
            << c.name << ": " << refused.error();
    }
    auto set = send([&](std::uint32_t s) {
        return wire::attribute::set_attribute::create_request(s, handle,
                                                              Attribute(Kind::Unwrap, true));
    });
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(wire::attribute::set_attribute::process_response(*set));
    auto read = send([&](std::uint32_t s) {
        // The value false only completes the Attribute, whose kind says what to read. The answer
        // carries the stored value, which is true by now.
        return wire::attribute::get_attribute::create_get_attribute_request(
            s, handle, Attribute(Kind::Unwrap, false));
    });
    ASSERT_TRUE(read) << read.error();
    auto unwrap_right =
        wire::attribute::get_attribute::process_get_attribute_response(std::move(*read));
    ASSERT_TRUE(unwrap_right);
    ASSERT_FALSE(unwrap_right->empty());
    // The flag comes back as text, the character '1' and not a byte of value 1. The emptiness
    // check above makes the index valid.
    EXPECT_EQ((*unwrap_right)[0], '1');

    for (const auto& c : cases) {
        auto made = unwrap(c);
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        auto hash = key_hash(*made);
        ASSERT_TRUE(hash) << c.name << ": " << hash.error();
        EXPECT_EQ(*hash, sha256(value)) << c.name;
    }
    // A blob that does not decrypt makes no key.
    Case broken{"PKCS#1 v1.5, altered", cases[0].wrapped, cases[0].build};
    broken.wrapped[10] ^= 1;
    EXPECT_FALSE(unwrap(broken)) << "an altered blob unwrapped";
}

TEST_F(KeyRequestSim, AGeneratedKeyIsFoundWrappedUnwrappedToTheSameHashAndDeleted) {
    const std::uint64_t key = generate_aes("kr-target");
    const std::uint64_t wrapping = generate_aes("kr-wrapping");
    ASSERT_NE(key, 0u);
    ASSERT_NE(wrapping, 0u);
    // The exact list is compared: a search that ignored the label would also return the wrapping
    // key and fail here.
    EXPECT_EQ(find("kr-target"), std::vector<std::uint64_t>{key});

    // RFC 3394 wrap on the HSM, unwrap into a new session key: the same material.
    auto wrapped_answer = send([&](std::uint32_t s) {
        return wire::wrap_key::create_wrap_key_request(
            s, wrapping, key, wire::wrap_key::KeyWrapMechanism::AesNoPad, std::nullopt,
            wire::wrap_key::kMaxWrappedLength, std::nullopt, false);
    });
    ASSERT_TRUE(wrapped_answer) << wrapped_answer.error();
    auto wrapped = wire::wrap_key::process_wrap_key_response_blob(*wrapped_answer);
    ASSERT_TRUE(wrapped) << wrapped.error().message();
    EXPECT_EQ(wrapped->size(), 40u) << "a 32-byte key and the 8-byte integrity block";
    // The unwrap names the standard initial value, and it must be the one the wrap used. Key wrap
    // checks its integrity against that value, so another one would be refused even with the right
    // key.
    auto unwrapped_answer = send([&](std::uint32_t s) {
        return wire::aes_wrap_unwrap::AesNoPaddingUnwrapKey::create_request(
            s, *wrapped, wrapping, wire::wrap_key::kDefaultInitialValue, aes_session_key(32), {},
            {});
    });
    ASSERT_TRUE(unwrapped_answer) << unwrapped_answer.error();
    auto unwrapped =
        wire::aes_wrap_unwrap::AesNoPaddingUnwrapKey::process_response(*unwrapped_answer);
    ASSERT_TRUE(unwrapped) << unwrapped.error().message();
    // Both hashes are taken while the original still exists; it is deleted further down.
    auto original_hash = key_hash(key);
    auto unwrapped_hash = key_hash(*unwrapped);
    ASSERT_TRUE(original_hash && unwrapped_hash);
    EXPECT_EQ(*original_hash, *unwrapped_hash);

    // Random bytes of the asked length.
    auto random = send([](std::uint32_t s) {
        return wire::generate_random::create_generate_random_request(s, 48);
    });
    ASSERT_TRUE(random) << random.error();
    auto bytes = wire::generate_random::get_generate_random_response(std::move(*random));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 48u);

    // Deleted: no longer found, and its hash is refused as a missing key.
    auto deleted = send([&](std::uint32_t s) {
        return wire::key_mgmt::delete_object::create_delete_object_request(s, key);
    });
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(wire::key_mgmt::delete_object::get_delete_object_response(*deleted));
    // The unwrapped copy is not deleted, but its template has no label, so the search has to come
    // back empty.
    EXPECT_TRUE(find("kr-target").empty());
    auto gone = key_hash(key);
    ASSERT_FALSE(gone);
}

// The session's point multiplication: refused without the cluster option and before anything is
// sent; with it, the shared point of OpenSSL's ECDH for an SEC1 peer point, each coordinate cut
// to the prime length (P-521's fields are 72 bytes on the wire); a peer point off the curve and a
// key without the Derive right are refused.
TEST_F(KeyRequestSim, TheSessionsPointMultiplicationIsOpenSslsEcdh) {
    using kestrion_core::objects::ec::EncodedPoint;
    using E = kestrion_core::session::EcPointMultiplicationError;
    // The node ids of all connected HSMs. The session's operation chooses an HSM itself and needs
    // to know where the key is, unlike send, which goes to a given link.
    std::set<std::uint32_t> nodes;
    for (const auto& connection : run(cluster_->get_hsm_connections()))
        if (auto node = connection->get_node_id()) nodes.insert(*node);
    // Wraps a raw handle as the key object the session's interface takes, recorded as present on
    // every node collected above. That holds for the pair below because the simulator creates it
    // on every HSM.
    auto key_ref = [&](std::uint64_t handle) -> kestrion_core::objects::KeyRef {
        return std::make_shared<session::HsmKey>(
            std::make_shared<session::PersistentHsmKey>(handle, std::nullopt, nodes));
    };
    // The first call asks for the length, the second fills the buffer. The generated key encodes
    // as an uncompressed point: one leading byte and two coordinates, for P-521 1 + 2 * 66 = 133
    // bytes.
    auto sec1 = [](EVP_PKEY* key) {
        std::size_t n = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
        Bytes point(n);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &n);
        return point;
    };
    auto [handle, hsm_public] = make_pair("ec-p521", "session_mult");
    Pkey peer(EVP_EC_gen("secp521r1"));

    // The counters are cleared after the key pair is made and before the refused call, so whatever
    // they show afterwards was sent by that call.
    ctl(R"({"cmd":"stats_reset"})");
    auto refused = run(core_->ec_point_multiply(key_ref(handle), EncodedPoint{sec1(peer.get())}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: ecdh_without_derivation option not "
              "configured, check Kestrion client configuration.");
    // Summed over all HSMs and opcodes, because the session is free to pick any HSM and a request
    // of any kind would break the rule under test.
    int sent = 0;
    // Held by name: a range over a member of the temporary would read it after its end.
    const auto stats = ctl_json(R"({"cmd":"stats"})");
    for (const auto& hsm : stats["hsms"])
        for (const auto& [opcode, count] : hsm["opcodes"].items()) sent += count.get<int>();
    EXPECT_EQ(sent, 0);

    // The option belongs to the cluster object the session was opened over, so it takes effect for
    // the open session without a new login.
    cluster_->set_ecdh_without_kdf(true);
    auto product = run(core_->ec_point_multiply(key_ref(handle), EncodedPoint{sec1(peer.get())}));
    ASSERT_TRUE(product) << product.error().message();
    // The result is x followed by y at 66 bytes each, 132 in all. ECDH gives no y, so only the
    // first half can be compared with OpenSSL's.
    ASSERT_EQ(product->size(), 2 * 66u);
    EXPECT_EQ(Bytes(product->begin(), product->begin() + 66), ecdh(peer.get(), hsm_public.get()));

    // A point of another curve is not on this one.
    Pkey stranger(EVP_EC_gen("prime256v1"));
    auto off_curve =
        run(core_->ec_point_multiply(key_ref(handle), EncodedPoint{sec1(stranger.get())}));
    ASSERT_FALSE(off_curve);
    EXPECT_EQ(off_curve.error().variant(), E::Variant::InvalidPeerPublicKey);

    // Without the Derive right the HSM refuses, and the session reports the missing right.
    auto cleared = send([&](std::uint32_t s) {
        return wire::attribute::set_attribute::create_request(s, handle,
                                                              Attribute(Kind::Derive, false));
    });
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_TRUE(wire::attribute::set_attribute::process_response(*cleared));
    // Every HSM holds the key as HSM 0 now has it.
    ctl(R"({"cmd":"remove_key","handle":)" + std::to_string(handle) + R"(,"hsms":[1,2]})");
    ctl(R"({"cmd":"copy_key","handle":)" + std::to_string(handle) + R"(,"from":0,"hsms":[1,2]})");
    auto not_permitted =
        run(core_->ec_point_multiply(key_ref(handle), EncodedPoint{sec1(peer.get())}));
    ASSERT_FALSE(not_permitted);
    EXPECT_EQ(not_permitted.error().debug(), "KeyUsage(KeyFunctionNotPermitted)");
    // Puts the shared cluster back to the state in which the first part of this test expects a
    // refusal.
    cluster_->set_ecdh_without_kdf(false);
}

// The two-step import: the HSM wraps the plaintext under its import key, then unwraps that into a
// key made from the template. The key hashes as the plaintext does and a search finds it; wrapped
// bytes altered on the way make no key.
TEST_F(KeyRequestSim, AnImportedKeyHashesAsItsPlaintextAndIsFound) {
    namespace import = wire::key_mgmt::import;
    // First step of the import. The request takes its own copy of the plaintext in secret memory;
    // `value` is kept because the caller hashes it later for comparison.
    auto wrap_for_import = [&](const Bytes& value) -> std::expected<Bytes, std::string> {
        auto answer = send([&](std::uint32_t s) {
            return import::EncryptPlaintextKeyForImportRequest::create_request(
                s, kestrion_secret_alloc::SecretVec::from(Bytes(value)));
        });
        if (!answer) return std::unexpected(answer.error());
        auto wrapped = import::EncryptPlaintextKeyForImportRequest::process_response(*answer);
        if (!wrapped) return std::unexpected(wrapped.error().message());
        return *wrapped;
    };
    // Second step. `wrapped` is taken by value and moved into the request, which works because
    // send calls the lambda once. The caller's own bytes stay as they were.
    auto import_key =
        [&](Bytes wrapped,
            const std::vector<Attribute>& attributes) -> std::expected<std::uint64_t, std::string> {
        auto answer = send([&](std::uint32_t s) {
            return import::ImportEncryptedKey::create_request_for_symmetric_keys(
                s, std::move(wrapped), attributes, {});
        });
        if (!answer) return std::unexpected(answer.error());
        auto made = import::ImportEncryptedKey::process_response(*answer);
        if (!made) return std::unexpected(made.error().debug());
        return *made;
    };

    // A whole padding block (16, 24) and a partial one (20, as a generic secret would be).
    for (const std::size_t size : {16u, 20u, 24u, 32u}) {
        Bytes value(size);
        RAND_bytes(value.data(), static_cast<int>(value.size()));
        const std::string label = run_label("kr-imported-" + std::to_string(size));
        auto wrapped = wrap_for_import(value);
        ASSERT_TRUE(wrapped) << size << ": " << wrapped.error();
        // The client's padding (1 to 8 bytes) and the key wrap's integrity block, nothing more.
        EXPECT_EQ(wrapped->size(), (size / 8 + 1) * 8 + 8) << size;

        // 20 bytes is no AES key length, so that size is imported as a generic secret; 16, 24 and
        // 32 are the three AES lengths.
        std::vector<Attribute> attributes = {
            Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
            Attribute(Kind::KeyType, size == 20 ? KeyType::GenericSecret : KeyType::Aes),
            Attribute::number(Kind::Size, size), Attribute(Kind::Token, true),
            Attribute(Kind::Label, label)};
        auto handle = import_key(*wrapped, attributes);
        ASSERT_TRUE(handle) << size << ": " << handle.error();
        auto hash = key_hash(*handle);
        ASSERT_TRUE(hash) << size << ": " << hash.error();
        EXPECT_EQ(*hash, sha256(value)) << size;
        EXPECT_EQ(find(label), std::vector<std::uint64_t>{*handle}) << size;
    }

    const std::string altered_label = run_label("kr-altered");
    Bytes value(32, 0x5A);
    auto wrapped = wrap_for_import(value);
    ASSERT_TRUE(wrapped) << wrapped.error();
    (*wrapped)[3] ^= 1;
    // One changed bit spoils the whole key wrap, since its integrity check covers all blocks. The
    // label is used for this import alone, so the empty search below also shows that no half-made
    // key was left behind.
    auto altered = import_key(
        *wrapped, {Attribute(Kind::ObjectClass, ObjectClass::SecretKey),
                   Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 32),
                   Attribute(Kind::Token, true), Attribute(Kind::Label, altered_label)});
    EXPECT_FALSE(altered) << "altered wrapped bytes imported";
    EXPECT_TRUE(find(altered_label).empty());
}

// Key pairs generated on the HSM: the exported public key is one OpenSSL takes as it is (DER for
// RSA, the encoded point for EC), and what software encrypts under it the private half unwraps.
TEST_F(KeyRequestSim, AGeneratedKeyPairsExportedPublicKeyServesOpenSsl) {
    // The pair is private handle first, public handle second. On failure both are 0, which the
    // callers catch by testing the private one.
    auto generate_pair = [&](KeyType type, const std::vector<Attribute>& pub,
                             const std::vector<Attribute>& priv) {
        auto answer = send([&](std::uint32_t s) {
            return wire::key_mgmt::create_generate_key_pair_request(s, type, pub, {}, priv, {},
                                                                    std::nullopt);
        });
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return std::pair<std::uint64_t, std::uint64_t>{};
        auto made = wire::key_mgmt::process_generate_key_pair_response(std::move(*answer));
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : std::pair<std::uint64_t, std::uint64_t>{};
    };
    auto export_public = [&](std::uint64_t handle) -> std::expected<Bytes, std::string> {
        auto answer = send([&](std::uint32_t s) {
            // The handle comes before the session here, the other way round from the generation
            // and unwrap builders above. Both are integers, so swapped arguments could still
            // compile.
            return wire::export_public_key::create_export_public_key_request(handle, s);
        });
        if (!answer) return std::unexpected(answer.error());
        auto bytes = wire::export_public_key::process_export_public_key_response(*answer);
        if (!bytes) return std::unexpected(bytes.error().message());
        return *bytes;
    };

    // RSA.
    auto [rsa_private, rsa_public] =
        generate_pair(KeyType::Rsa,
                      {Attribute(Kind::ObjectClass, ObjectClass::PublicKey),
                       Attribute(Kind::KeyType, KeyType::Rsa),
                       Attribute::number(Kind::ModulusBits, 2048), Attribute(Kind::Token, false)},
                      {Attribute(Kind::ObjectClass, ObjectClass::PrivateKey),
                       Attribute(Kind::KeyType, KeyType::Rsa), Attribute(Kind::Token, false),
                       Attribute(Kind::Unwrap, true)});
    ASSERT_NE(rsa_private, 0u);
    ASSERT_NE(rsa_private, rsa_public);
    auto der = export_public(rsa_public);
    ASSERT_TRUE(der) << der.error();
    // d2i_PUBKEY moves the pointer it is given past what it read, so it gets this copy and not the
    // vector's own pointer.
    const std::uint8_t* p = der->data();
    Pkey rsa(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(rsa);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
    Bytes value(32);
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    auto unwrapped = send([&](std::uint32_t s) {
        return wire::rsa::rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepUnwrapKey::create_request(
            s, rsa_encrypt(rsa.get(), value, RSA_PKCS1_OAEP_PADDING), rsa_private,
            aes_session_key(32), {}, {}, kestrion_core::HashAlgorithm::Sha256);
    });
    ASSERT_TRUE(unwrapped) << unwrapped.error();
    auto made = wire::key_mgmt::unwrap::process_unwrap_key_response_common(*unwrapped);
    ASSERT_TRUE(made) << made.error().debug();
    auto hash = key_hash(*made);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, sha256(value));

    // EC on P-256, the curve given by its OID.
    const Bytes p256_oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The curve is given in the public template alone; the private one has only its class, type
    // and rights. Extractable on the private half is what allows the export further down.
    auto [ec_private, ec_public] =
        generate_pair(KeyType::Ec,
                      {Attribute(Kind::ObjectClass, ObjectClass::PublicKey),
                       Attribute(Kind::KeyType, KeyType::Ec), Attribute(Kind::EcParams, p256_oid),
                       Attribute(Kind::Token, false)},
                      {Attribute(Kind::ObjectClass, ObjectClass::PrivateKey),
                       Attribute(Kind::KeyType, KeyType::Ec), Attribute(Kind::Token, false),
                       Attribute(Kind::Extractable, true)});
    ASSERT_NE(ec_private, 0u);
    auto point = export_public(ec_public);
    ASSERT_TRUE(point) << point.error();
    // An uncompressed point: one leading byte and two 32-byte coordinates.
    EXPECT_EQ(point->size(), 65u);
    // The EC export is a bare point without a curve, so the key is put together from the group
    // name and the point. The builder keeps pointers to what is pushed and copies only in
    // OSSL_PARAM_BLD_to_param, so `point` has to live until then. A length of 0 for the name means
    // that it ends at its null byte.
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(from.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
    // Ownership is taken right after the key is made, and the parameters are freed before the
    // assertion, so a failed build returns without leaving them behind.
    Pkey ec(raw);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    ASSERT_TRUE(ec);
    PkeyCtx check(EVP_PKEY_CTX_new(ec.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_public_check(check.get()), 1) << "the exported point is not on P-256";

    // The private half leaves in two steps (wrapped under the import key, then unwrapped as a
    // buffer into secret memory and unpadded): a PKCS#8 key of the same public point.
    namespace export_ = wire::key_mgmt::export_;
    auto wrapped_private = send([&](std::uint32_t s) {
        return export_::create_wrap_private_key_for_export_request(s, ec_private);
    });
    ASSERT_TRUE(wrapped_private) << wrapped_private.error();
    auto wrapped_bytes = export_::process_wrap_private_key_for_export_response(*wrapped_private);
    ASSERT_TRUE(wrapped_bytes) << wrapped_bytes.error().message();
    auto plain_answer = send([&](std::uint32_t s) {
        // Like the public export, this builder takes the session last. The wrapped bytes are
        // copied in from the first step's answer.
        return export_::UnwrapPrivateKeyForExport::create_request(*wrapped_bytes, s);
    });
    ASSERT_TRUE(plain_answer) << plain_answer.error();
    // The answer is turned into a secret response before it is parsed, so the plaintext private
    // key is handled as secret data from here on.
    auto plain = export_::process_unwrap_private_key_for_export_response(
        std::move(*plain_answer).into_secret_response());
    ASSERT_TRUE(plain) << plain.error().message();
    const auto der_private = plain->inner_secret();
    // A separate pointer again, because d2i_AutoPrivateKey advances it. That call works out the
    // key type from the encoding itself.
    const unsigned char* q = der_private.data();
    Pkey private_key(d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(der_private.size())));
    ASSERT_TRUE(private_key) << "the exported private key is no PKCS#8 key";
    // EVP_PKEY_eq compares the group and the public point, so this ties the exported private key
    // to the public key exported earlier. It gives 1 for a match and 0 or a negative number
    // otherwise, hence the exact comparison.
    EXPECT_EQ(EVP_PKEY_eq(private_key.get(), ec.get()), 1);

    // A secret key has no public part.
    const std::uint64_t secret = generate_aes("kr-no-public");
    EXPECT_FALSE(export_public(secret));
}

// Requests on one key as a whole: an attribute set reads back among all attributes (the size
// asked first), sharing shows in the key information and is withdrawn, and a tombstone ends the
// key.
TEST_F(KeyRequestSim, KeyObjectRequestsReadBackWhatWasSetAndEndTheKey) {
    namespace all = wire::attribute::get_all_attributes;
    const std::string renamed = run_label("kr-renamed");
    const std::uint64_t key = generate_aes("kr-object");
    ASSERT_NE(key, 0u);
    auto set = send([&](std::uint32_t s) {
        return wire::attribute::set_attribute::create_request(s, key,
                                                              Attribute(Kind::Label, renamed));
    });
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(wire::attribute::set_attribute::process_response(*set));

    // The false flag with a buffer of 0 asks for the size alone. The later reads pass true and the
    // buffer size they offer.
    auto sized = send([&](std::uint32_t s) { return all::create_request(s, key, false, 0); });
    ASSERT_TRUE(sized) << sized.error();
    auto size = all::process_response(std::move(*sized));
    ASSERT_TRUE(size) << size.error().message();
    ASSERT_TRUE(std::holds_alternative<all::RequiredBufferSize>(*size));
    const std::uint32_t needed = std::get<all::RequiredBufferSize>(*size).size;
    // A buffer too small for the reply is answered with the size, not a cut reply.
    auto short_read =
        send([&](std::uint32_t s) { return all::create_request(s, key, true, needed / 2); });
    ASSERT_TRUE(short_read) << short_read.error();
    auto short_size = all::process_response(std::move(*short_read));
    ASSERT_TRUE(short_size) << short_size.error().message();
    EXPECT_EQ(*short_size, all::GetAllAttributesResponse(all::RequiredBufferSize{needed}));

    auto read = send([&](std::uint32_t s) { return all::create_request(s, key, true, needed); });
    ASSERT_TRUE(read) << read.error();
    auto attributes = all::process_response(std::move(*read));
    ASSERT_TRUE(attributes) << attributes.error().message();
    ASSERT_TRUE(std::holds_alternative<all::KeyAttributeData>(*attributes));
    const auto& records = std::get<all::KeyAttributeData>(*attributes).attributes;
    // Looks for a record equal in kind and value, so a label with the old text does not count as
    // the new one.
    auto has = [&](const Attribute& a) {
        return std::find(records.begin(), records.end(),
                         kestrion_core::objects::ReadAttribute(a)) != records.end();
    };
    EXPECT_TRUE(has(Attribute(Kind::Label, renamed)));
    EXPECT_TRUE(has(Attribute(Kind::KeyType, KeyType::Aes)));
    EXPECT_TRUE(has(Attribute(Kind::Extractable, true)));
    // Setting the label replaced the old value and did not add a second record.
    EXPECT_FALSE(has(Attribute(Kind::Label, std::string("kr-object"))));

    namespace info = wire::key_mgmt::key_info;
    // Asks the HSM afresh on each call, so `before`, `shared` and `withdrawn` are separate states
    // of the same key.
    auto key_info = [&]() -> std::expected<info::GetKeyInfoResponse, std::string> {
        auto answer = send([&](std::uint32_t s) { return info::create_request(s, key); });
        if (!answer) return std::unexpected(answer.error());
        auto parsed = info::process_response(*answer);
        if (!parsed) return std::unexpected(parsed.error().message());
        return *parsed;
    };
    // One request serves both directions: false shares the key with user 77, true withdraws it.
    // The id must be the one given to add_user below.
    auto share = [&](bool unshare) -> std::expected<void, std::string> {
        auto answer = send([&](std::uint32_t s) {
            return wire::key_mgmt::share_key::create_request(s, key, {77}, unshare);
        });
        if (!answer) return std::unexpected(answer.error());
        auto done = wire::key_mgmt::share_key::process_response(std::move(*answer));
        if (!done) return std::unexpected(done.error().message());
        return {};
    };
    const auto added = ctl_json(
        R"({"cmd":"add_user","name":"kr_share","type":1,"password":"kr-share-pw","id":77})");
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    auto before = key_info();
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(before->shared_users.empty());
    EXPECT_NE(before->owner, 0);
    ASSERT_TRUE(share(false)) << "share";
    auto shared = key_info();
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(shared->shared_users, std::vector<std::uint16_t>{77});
    // Sharing adds a user but does not change who owns the key.
    EXPECT_EQ(shared->owner, before->owner);
    ASSERT_TRUE(share(true)) << "withdraw";
    auto withdrawn = key_info();
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_TRUE(withdrawn->shared_users.empty());

    // Comes last, because the requests before it need a live key. The search afterwards uses the
    // new label, the one the key carried when it ended.
    auto tombstoned = send([&](std::uint32_t s) {
        return wire::tombstone_object::create_tombstone_object_request(s, key);
    });
    ASSERT_TRUE(tombstoned) << tombstoned.error();
    EXPECT_TRUE(wire::tombstone_object::process_tombstone_object_response(*tombstoned));
    EXPECT_FALSE(key_hash(key)) << "a tombstoned key still answers";
    EXPECT_TRUE(find(renamed).empty());
}

// A masked key extracted from one HSM and inserted into another under its handle there carries
// the same material; a blob altered on the way is refused.
TEST_F(KeyRequestSim, AMaskedKeyFromOneHsmInsertsIntoAnotherWithItsHash) {
    namespace extract = wire::object_extraction;
    namespace insert = wire::insert_masked_object;
    // Any HSM but the one of link_ will do. The loop keeps the last match, and the assertion stops
    // the test if the cluster has no second HSM.
    session::cluster_view::ConnectionPtr other;
    for (auto& connection : run(cluster_->get_hsm_connections()))
        if (connection->display() != link_->display()) other = connection;
    ASSERT_TRUE(other);
    const std::uint64_t key = generate_aes("kr-masked");
    ASSERT_NE(key, 0u);
    // The starting condition for the whole test: if the other HSM already had this handle, the
    // equal hashes at the end would prove nothing about the insert.
    ASSERT_FALSE(key_hash(key, other)) << "the key already exists on the other HSM";

    auto answer = send([&](std::uint32_t s) {
        return extract::create_extract_masked_object_request(s, key, false);
    });
    ASSERT_TRUE(answer) << answer.error();
    auto blob = extract::process_hsm_response_to_extract_masked_object(std::move(*answer));
    ASSERT_TRUE(blob) << blob.error().message();
    ASSERT_FALSE(blob->empty());

    // Inserts over the other HSM's link but under the handle the key has on the first, so the
    // later hash requests can use `key` on both sides.
    auto put = [&](const Bytes& data) -> std::expected<void, std::string> {
        auto sent = send(
            [&](std::uint32_t s) {
                return insert::create_insert_masked_object_request(s, key, data, data.size(),
                                                                   false);
            },
            other);
        if (!sent) return std::unexpected(sent.error());
        auto done = insert::process_hsm_response_to_insert_masked_object(*sent);
        if (!done) return std::unexpected(done.error().message());
        return {};
    };
    // The altered blob goes first. After a good insert the handle would exist on the other HSM,
    // and the check that a refused blob left no key could no longer be made.
    Bytes altered = *blob;
    altered[altered.size() / 2] ^= 1;
    EXPECT_FALSE(put(altered)) << "an altered blob was inserted";
    EXPECT_FALSE(key_hash(key, other));

    auto inserted = put(*blob);
    ASSERT_TRUE(inserted) << inserted.error();
    auto source = key_hash(key);
    auto copy = key_hash(key, other);
    // The message is evaluated only on failure: if the copy's hash is there, the source's must be
    // the missing one, so the error that is read always exists.
    ASSERT_TRUE(source && copy) << (copy ? source.error() : copy.error());
    EXPECT_EQ(*copy, *source);
}

}  // namespace
