// Forwarding to the software provider, against OpenSSL's default provider called directly: the
// provider is started on the simulated cluster (ephemeral software keys on) and every family's
// results are compared with what the default provider gives for the same input.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "forwarding_provider.hpp"
#include "host_module.hpp"
#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"
#include "kestrion_openssl_provider/signature_delegation.hpp"
#include "test_cluster.hpp"

namespace {
using namespace kestrion_openssl_provider::context::delegation;
using namespace kestrion_openssl_provider::context::delegation::algorithms;
using kestrion_openssl_provider::context::error::DelegationError;
using kestrion_openssl_provider::object_manager::KestrionProviderContext;
using kestrion_openssl_provider::object_manager::Object;
using kestrion_openssl_provider::object_manager::ObjectKind;
using operations::Handle;
using operations::common::handle_of;
using operations::common::pointer_of;
namespace OpensslFacade = kestrion_openssl_provider::facade::OpensslFacade;
using Bytes = std::vector<unsigned char>;

// The provider started on the shared simulated cluster; `ephemeral` sets the option that allows
// software key material.
class Provider {
  public:
    // Stops any running provider first, so a test can call this again to restart with other
    // options. The assertions make it a void function: a failed one returns from here only, leaves
    // `provctx_` null, and the caller goes on.
    static void start(bool ephemeral, bool standalone = false) {
        stop();
        const auto* cluster = kestrion_host::shared_cluster();
        ASSERT_NE(cluster, nullptr) << "KESTRION_SIM_DIR is not set";
        // The cluster's own configuration is only read. The edited copy goes to a separate file in
        // the same directory, so other users of the shared cluster still see the original
        // settings.
        auto config = kestrion_host::json::parse(
            kestrion_host::slurp(cluster->dir + "/kestrion_config.json"));
        // Replaces the whole logging section. Setting `DELEG_LOG` in the environment raises or
        // lowers the log level for a run without a rebuild; otherwise only errors are printed to
        // the terminal.
        config["logging"] = {
            {"log_type", "term"},
            {"log_level", std::getenv("DELEG_LOG") ? std::getenv("DELEG_LOG") : "error"}};
        // Assigning the object drops whatever options the first cluster had, so the two flags
        // given to `start` are the only options in force.
        config["clusters"][0]["cluster"]["options"] = {
            {"ephemeral_software_keys_for_tls", ephemeral},
            {"standalone_mode_for_tls", standalone}};
        const std::string path = cluster->dir + "/delegation_test_config.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the provider is initialised below.
        std::ofstream(path) << config.dump(2);
        // The last argument, 1, overwrites an existing value. Both variables have to be set before
        // the init call, which gets neither the path nor the PIN among its arguments.
        setenv("KESTRION_CONFIG_FILENAME", path.c_str(), 1);
        setenv("KESTRION_PIN", cluster->pin.c_str(), 1);
        const OSSL_DISPATCH* out = nullptr;
        // Plays the part of libcrypto loading the provider, with the host module's core dispatch.
        // The returned dispatch table `out` is not used: the tests call the delegation functions
        // directly and need only `provctx_`.
        ASSERT_EQ(OSSL_provider_init(kestrion_host::core_handle, kestrion_host::core_dispatch, &out,
                                     &provctx_),
                  1);
    }
    // Resetting the pointer makes a second stop do nothing. Both `start` and the environment's
    // `TearDown` depend on that, since either may run when no provider is up.
    static void stop() {
        if (provctx_ != nullptr) kestrion_provider_teardown(provctx_);
        provctx_ = nullptr;
    }
    // Computed from the current `provctx_` on each call. After a restart, handles must be asked
    // for again and not kept from before.
    static Handle handle() { return handle_of(provctx_); }

  private:
    static inline void* provctx_ = nullptr;
};

// GoogleTest runs `SetUp` once before the first test and `TearDown` once after the last, so the
// tests share one provider. `TearDown` stops whichever provider is current, including one that a
// test restarted.
class ProviderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { Provider::start(true); }
    void TearDown() override { Provider::stop(); }
};
// The variable exists so that registration happens during static initialisation, before the tests
// are run. GoogleTest takes ownership of the environment object, so nothing here may delete it.
const auto* const provider_environment =
    ::testing::AddGlobalTestEnvironment(new ProviderEnvironment);

// A second provider context in the same object manager (another instance of the software
// provider), for the same-instance checks.
Handle other_provider_context() {
    // Builds a further software provider offering the full algorithm list. What counts for the
    // callers is that it is a different instance from the one behind `Provider::handle()`,
    // although its algorithms are the same.
    auto provider = default_provider::DefaultProvider::create(all_algorithms());
    auto context = std::make_shared<KestrionProviderContext>(std::move(*provider));
    // The static list holds a reference to each context until the process ends, so a context
    // cannot vanish while a test still uses its handle. Callers do not free the handle they get.
    static std::vector<std::shared_ptr<KestrionProviderContext>> kept;
    kept.push_back(context);
    return *(*OpensslFacade::object_manager())->add(Object::of(context));
}

// Unwraps a result that must not be an error. An error is recorded as a test failure with its
// message, and a default value is returned so the test can go on. This is how the tests separate a
// refusal from an error: `ok(...)` equal to 0 passes only if the call returned a real 0, because
// an error has already failed the test even though it also yields 0.
template <typename T>
T ok(const operations::Result<T>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : T{};
}

// Deterministic test bytes: byte i is 7i + 3 modulo 256, so the sequence starts 3, 10, 17 and
// wraps from 255 at i = 36 to 6 at i = 37. A shorter message is a prefix of a longer one, and
// `message(0)` is empty, which the ECB cases use as their IV.
Bytes message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 7 + 3);
    return m;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
// Generates a key with OpenSSL's default library context. The holder is null if generation fails.
// Types that need neither a curve nor a size, such as X25519, take the second branch with `bits`
// left at 0, and OpenSSL ignores the extra argument.
PkeyPtr generate(const char* type, const char* curve_or_null, unsigned bits = 0) {
    EVP_PKEY* pkey = nullptr;
    if (curve_or_null != nullptr) {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve_or_null);
    } else {
        // `EVP_PKEY_Q_keygen` is variadic and reads an RSA size as a `size_t`. Without the cast an
        // `unsigned` would be passed, and it would be read back with the wrong type.
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits));
    }
    return PkeyPtr(pkey, EVP_PKEY_free);
}

// The key as a key data object of the provider: new, then import of the default provider's
// export.
Handle import_key(Algorithm keymgmt, EVP_PKEY* pkey) {
    // Starts as an empty key object; the import below fills it. The handle that is returned
    // belongs to the caller, who must release it with `free_handle`.
    const Handle key = ok(operations::bound_keymgmt::keymgmt_new(keymgmt, Provider::handle()));
    OSSL_PARAM* params = nullptr;
    // Exports the private half as well as the public one, so the imported key can sign, decrypt
    // and derive. OpenSSL allocates the parameter array, which is why it is freed after the
    // import.
    EXPECT_EQ(EVP_PKEY_todata(pkey, EVP_PKEY_KEYPAIR, &params), 1);
    EXPECT_EQ(ok(operations::bound_keymgmt::keymgmt_import(keymgmt, key, OSSL_KEYMGMT_SELECT_ALL,
                                                           params)),
              1);
    OSSL_PARAM_free(params);
    return key;
}

// ---- digests -----------------------------------------------------------------------------------

TEST(DigestDelegation, EveryDigestMatchesTheDefaultProvider) {
    using namespace operations::digest;
    const std::array<std::pair<DigestAlgorithm, const char*>, 5> cases{
        {{DigestAlgorithm::Sha1, "SHA1"},
         {DigestAlgorithm::Sha224, "SHA224"},
         {DigestAlgorithm::Sha256, "SHA256"},
         {DigestAlgorithm::Sha384, "SHA384"},
         {DigestAlgorithm::Sha512, "SHA512"}}};
    // The data is fed as 300 + 700 bytes. For SHA-256, with 64-byte blocks, 300 is 4 blocks and 44
    // bytes; for SHA-512, with 128-byte blocks, it is 2 blocks and 44 bytes. A duplicate taken at
    // that point therefore has to carry a partly filled block as well as the chaining state.
    const Bytes data = message(1000);
    for (const auto& [variant, name] : cases) {
        SCOPED_TRACE(name);
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int expected_length = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &expected_length,
                             EVP_get_digestbyname(name), nullptr),
                  1);
        const Algorithm a{variant};
        const Handle ctx = ok(digest_newctx(a, Provider::handle()));
        ASSERT_EQ(ok(digest_init(a, ctx, nullptr)), 1);
        ASSERT_EQ(ok(digest_update(a, ctx, data.data(), 300)), 1);
        // A duplicate taken midway finishes to the same digest, also after its source is freed.
        const Handle copy = ok(digest_dupctx(a, ctx));
        // Only the source moves on here. If the two contexts shared state, the copy would see
        // these 700 bytes twice, and its digest below would differ.
        ASSERT_EQ(ok(digest_update(a, ctx, data.data() + 300, 700)), 1);
        unsigned char out[EVP_MAX_MD_SIZE];
        std::size_t length = 0;
        ASSERT_EQ(ok(digest_final(a, ctx, out, &length, sizeof out)), 1);
        EXPECT_EQ(Bytes(out, out + length), Bytes(expected, expected + expected_length));
        ASSERT_TRUE(operations::free_handle(ctx));
        ASSERT_EQ(ok(digest_update(a, copy, data.data() + 300, 700)), 1);
        ASSERT_EQ(ok(digest_final(a, copy, out, &length, sizeof out)), 1);
        EXPECT_EQ(Bytes(out, out + length), Bytes(expected, expected + expected_length));
        ASSERT_TRUE(operations::free_handle(copy));

        // The one-shot form exists only where the software provider offers it (not in 3.0).
        auto one_shot = digest_digest(a, Provider::handle(), data.data(), data.size(), out, &length,
                                      sizeof out);
        // Both outcomes are accepted, but an absent function has to be reported as exactly that
        // kind of error and not as a returned 0.
        if (one_shot) {
            EXPECT_EQ(*one_shot, 1);
            EXPECT_EQ(Bytes(out, out + length), Bytes(expected, expected + expected_length));
        } else {
            EXPECT_EQ(one_shot.error().kind(), DelegationError::Kind::FunctionNotFound);
        }
    }
}

// Draws the line the other tests rely on. When the software provider itself says no, the call
// succeeds and carries 0; when a handle is unknown, of the wrong type or from another provider
// instance, the call gives an error and there is no value.
TEST(DigestDelegation, RefusalsAreValuesAndHandleFaultsAreErrors) {
    using namespace operations::digest;
    const Algorithm a{DigestAlgorithm::Sha256};
    const Handle ctx = ok(digest_newctx(a, Provider::handle()));
    ASSERT_EQ(ok(digest_init(a, ctx, nullptr)), 1);
    unsigned char small[8];
    std::size_t length = 0;
    // SHA-256 needs 32 bytes and the buffer has 8, so the software provider refuses. `ok` also
    // checks that this 0 arrives as a value and not as an error.
    EXPECT_EQ(ok(digest_final(a, ctx, small, &length, sizeof small)), 0);

    std::size_t size = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, &size), OSSL_PARAM_END};
    // Algorithm-level parameters need neither a context nor a provider handle. The size comes back
    // in bytes: 256 bits are 32.
    EXPECT_EQ(ok(digest_get_params(a, params)), 1);
    EXPECT_EQ(size, 32u);

    EXPECT_NE(ok(digest_gettable_params(a, Provider::handle())), nullptr);
    // `ctx` was made under `Provider::handle()`, so pairing it with a context of another instance
    // must be refused, even though both handles are valid on their own.
    auto mismatch = digest_settable_ctx_params(a, ctx, other_provider_context());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), DelegationError::Kind::ProviderContextMismatch);

    // The handle exists but refers to the provider context and not to a digest context. The
    // message must name the expected and the actual type, which tells this case from an unknown
    // handle.
    auto wrong = digest_update(a, Provider::handle(), nullptr, 0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              fmt::format("Object manager operation failed: Object handle {} has wrong type, "
                          "expected DigestContext, got KestrionProviderContext",
                          Provider::handle()));
    // From here the handle is stale. Using it and freeing it again must both end in an object
    // manager error, so a late call from OpenSSL cannot reach a released context.
    ASSERT_TRUE(operations::free_handle(ctx));
    auto freed = digest_update(a, ctx, nullptr, 0);
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().message(),
              fmt::format("Object manager operation failed: Object handle {} not found", ctx));
    auto twice = operations::free_handle(ctx);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), DelegationError::Kind::ObjectManager);

    auto missing = digest_init(a, ctx, nullptr);
    ASSERT_FALSE(missing);
}

// ---- MAC and KDF ------------------------------------------------------------------------------

TEST(MacDelegation, HmacMatchesTheDefaultProviderWhateverTheVariantByte) {
    using namespace operations::mac;
    const Bytes key = message(32);
    const Bytes data = message(500);
    unsigned char expected[EVP_MAX_MD_SIZE];
    std::size_t expected_length = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        data.data(), data.size(), expected, sizeof expected, &expected_length),
              nullptr);
    // The category alone selects the MAC. Two different variant bytes must give the same HMAC, so
    // the byte cannot influence the lookup.
    for (std::uint8_t variant : {0, 5}) {
        const Algorithm a(Category::Mac, variant);
        const Handle ctx = ok(mac_newctx(a, Provider::handle()));
        // A writable array, because `OSSL_PARAM` holds a non-const pointer. The length passed is
        // `sizeof digest - 1`, 6 for "SHA256", since the terminating zero is not part of the
        // string.
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, sizeof digest - 1),
            OSSL_PARAM_END};
        ASSERT_EQ(ok(mac_init(a, ctx, key.data(), key.size(), params)), 1);
        ASSERT_EQ(ok(mac_update(a, ctx, data.data(), data.size())), 1);
        unsigned char out[EVP_MAX_MD_SIZE];
        std::size_t length = 0;
        ASSERT_EQ(ok(mac_final(a, ctx, out, &length, sizeof out)), 1);
        EXPECT_EQ(Bytes(out, out + length), Bytes(expected, expected + expected_length));
        // Without a context OpenSSL asks the algorithm: the software provider's own list.
        EXPECT_NE(ok(mac_gettable_ctx_params(a, 0, Provider::handle())), nullptr);
        // With neither a context nor a valid provider handle there is nothing to ask, so the
        // lookup of handle 0 fails. The successful call above also passed context 0, so it is the
        // provider handle that makes the difference.
        auto unknown = mac_gettable_ctx_params(a, 0, 0);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().message(),
                  "Object manager operation failed: Object handle 0 not found");
        ASSERT_TRUE(operations::free_handle(ctx));
    }
}

// Two derivations, each compared with a direct `EVP_KDF` call on the same parameters. The first
// block also follows a context through duplication, repeated use and reset.
TEST(KdfDelegation, TlsPrfAndTls13ExtractMatchTheDefaultProvider) {
    using namespace operations::kdf;
    const Bytes secret = message(48);
    const Bytes seed = message(64);
    char sha256[] = "SHA256";
    {
        const OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, sizeof sha256 - 1),
            OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SECRET,
                                    const_cast<unsigned char*>(secret.data()), secret.size()),
            OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SEED, const_cast<unsigned char*>(seed.data()),
                                    seed.size()),
            OSSL_PARAM_END};
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
        EVP_KDF_CTX* direct = EVP_KDF_CTX_new(kdf);
        Bytes expected(100);
        ASSERT_EQ(EVP_KDF_derive(direct, expected.data(), expected.size(), params), 1);
        EVP_KDF_CTX_free(direct);
        EVP_KDF_free(kdf);

        const Algorithm a{KdfAlgorithm::Tls1Prf};
        const Handle ctx = ok(kdf_newctx(a, Provider::handle()));
        Bytes out(100);
        ASSERT_EQ(ok(kdf_derive(a, ctx, out.data(), out.size(), params)), 1);
        EXPECT_EQ(out, expected);
        auto duplicated = kdf_dupctx(a, ctx);  // OpenSSL 3.0's TLS1-PRF has no dupctx
        // Where the function is absent the test goes on with the original context under the name
        // `copy`. The source is freed only if a real duplicate exists, so the single free at the
        // end of the block balances in both cases.
        const Handle copy = duplicated ? *duplicated : ctx;
        if (duplicated) {
            ASSERT_TRUE(operations::free_handle(ctx));
        } else {
            EXPECT_EQ(duplicated.error().kind(), DelegationError::Kind::FunctionNotFound);
        }
        Bytes again(100);
        // No parameters are passed this time. The digest, secret and seed set by the first
        // derivation must still be in the context, or have been copied into the duplicate, to give
        // the same 100 bytes.
        ASSERT_EQ(ok(kdf_derive(a, copy, again.data(), again.size(), nullptr)), 1);
        EXPECT_EQ(again, expected);
        // Reset has no return value to compare, so the test checks only that it did not end in an
        // error. Its effect shows in the next derivation, which has to be refused.
        ASSERT_TRUE(kdf_reset(a, copy));
        // A reset context lacks its secret: the software provider's refusal is a value.
        EXPECT_EQ(ok(kdf_derive(a, copy, again.data(), again.size(), nullptr)), 0);
        ASSERT_TRUE(operations::free_handle(copy));
    }
    {
        // Extract-only mode yields one digest's worth of output, 32 bytes for SHA-256, which is
        // why both output buffers have that size. Only the first 32 bytes of the 48-byte secret
        // are used as the key.
        int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
        // Six bytes including the trailing space. The length is given as 6, so the array's
        // terminating zero stays out of the parameter.
        char prefix[] = "tls13 ";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, sizeof sha256 - 1),
            OSSL_PARAM_int(OSSL_KDF_PARAM_MODE, &mode),
            OSSL_PARAM_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                    32),
            OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6), OSSL_PARAM_END};
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
        EVP_KDF_CTX* direct = EVP_KDF_CTX_new(kdf);
        Bytes expected(32);
        ASSERT_EQ(EVP_KDF_derive(direct, expected.data(), expected.size(), params), 1);
        EVP_KDF_CTX_free(direct);
        EVP_KDF_free(kdf);
        const Algorithm a{KdfAlgorithm::Tls13Kdf};
        const Handle ctx = ok(kdf_newctx(a, Provider::handle()));
        Bytes out(32);
        ASSERT_EQ(ok(kdf_derive(a, ctx, out.data(), out.size(), params)), 1);
        EXPECT_EQ(out, expected);
        ASSERT_TRUE(operations::free_handle(ctx));
    }
}

// ---- cipher -----------------------------------------------------------------------------------

TEST(CipherDelegation, Aes128GcmMatchesTheDefaultProviderAndABadTagIsAValue) {
    using namespace operations::cipher;
    const Algorithm a{CipherAlgorithm::Aes128Gcm};
    const Bytes key = message(16);
    const Bytes iv = message(12);
    const Bytes aad = message(20);
    const Bytes plain = message(100);

    Bytes expected(plain.size());
    unsigned char expected_tag[16];
    {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_128_gcm(), key.data(), iv.data(), nullptr), 1);
        // A null output pointer marks the input as additional data: it goes into the tag but
        // produces no ciphertext.
        ASSERT_EQ(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
        ASSERT_EQ(
            EVP_EncryptUpdate(c, expected.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
        // `n` is 100 after the update, so final gets the position just past the ciphertext. GCM
        // has no padding and final writes no bytes, so `expected` keeps its 100 bytes. The tag can
        // be read only after this call.
        ASSERT_EQ(EVP_EncryptFinal_ex(c, expected.data() + n, &n), 1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, expected_tag), 1);
        EVP_CIPHER_CTX_free(c);
    }

    const Handle ctx = ok(cipher_newctx(a, Provider::handle()));
    ASSERT_EQ(
        ok(cipher_encrypt_init(a, ctx, key.data(), key.size(), iv.data(), iv.size(), nullptr)), 1);
    std::size_t n = 0;
    // Additional data goes in with no output but an output size, as EVP passes it.
    EXPECT_EQ(ok(cipher_update(a, ctx, nullptr, &n, 0, aad.data(), aad.size())), 0);
    // Empties this thread's OpenSSL error queue after the refusal that was provoked on purpose, so
    // that it is not mistaken for the cause of a later failure.
    ERR_clear_error();
    // The same call with a stated output size of 20 for 20 bytes of additional data is accepted.
    // The size must cover the input even though nothing is written, so the forwarding has to pass
    // it on unchanged.
    ASSERT_EQ(ok(cipher_update(a, ctx, nullptr, &n, aad.size(), aad.data(), aad.size())), 1);
    Bytes out(plain.size() + 16);
    ASSERT_EQ(ok(cipher_update(a, ctx, out.data(), &n, out.size(), plain.data(), plain.size())), 1);
    std::size_t tail = 0;
    // The update wrote 100 of the 116 bytes, which leaves 16 for final. GCM adds nothing there, so
    // `tail` is 0 and `out` shrinks to 100 bytes before the comparison.
    ASSERT_EQ(ok(cipher_final(a, ctx, out.data() + n, &tail, out.size() - n)), 1);
    out.resize(n + tail);
    EXPECT_EQ(out, expected);
    unsigned char tag[16];
    OSSL_PARAM get_tag[] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                            OSSL_PARAM_END};
    // The tag exists only once final has run; asking earlier would not give the value compared
    // here.
    ASSERT_EQ(ok(cipher_get_ctx_params(a, ctx, get_tag)), 1);
    EXPECT_EQ(Bytes(tag, tag + 16), Bytes(expected_tag, expected_tag + 16));
    ASSERT_TRUE(operations::free_handle(ctx));

    // Decryption with a wrong tag: the software provider's 0 from final comes back as a value.
    const Handle dec = ok(cipher_newctx(a, Provider::handle()));
    ASSERT_EQ(
        ok(cipher_decrypt_init(a, dec, key.data(), key.size(), iv.data(), iv.size(), nullptr)), 1);
    ASSERT_EQ(ok(cipher_update(a, dec, nullptr, &n, aad.size(), aad.data(), aad.size())), 1);
    Bytes back(plain.size());
    ASSERT_EQ(
        ok(cipher_update(a, dec, back.data(), &n, back.size(), expected.data(), expected.size())),
        1);
    // GCM gives out plaintext during update, before anything is authenticated, so this comparison
    // holds although the tag set below is wrong. The input is the default provider's ciphertext,
    // which checks the two against each other.
    EXPECT_EQ(back, plain);
    // Flipping one bit of the correct tag leaves key, IV, additional data and ciphertext intact,
    // so the refusal from final can come only from the tag.
    tag[0] ^= 1;
    const OSSL_PARAM set_tag[] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                                  OSSL_PARAM_END};
    // The expected tag has to be set before final, which is the step that compares it.
    ASSERT_EQ(ok(cipher_set_ctx_params(a, dec, set_tag)), 1);
    EXPECT_EQ(ok(cipher_final(a, dec, back.data(), &tail, back.size())), 0);
    ASSERT_TRUE(operations::free_handle(dec));

    std::size_t keylen = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keylen), OSSL_PARAM_END};
    EXPECT_EQ(ok(cipher_get_params(a, params)), 1);
    EXPECT_EQ(keylen, 16u);
}

// The unauthenticated modes at every key size and AES-256-GCM: the forwarded context encrypts to
// the default provider's ciphertext and decrypts it back.
TEST(CipherDelegation, EveryModeAndKeySizeMatchesTheDefaultProvider) {
    using namespace operations::cipher;
    const std::array<std::pair<CipherAlgorithm, const char*>, 10> cases{
        {{CipherAlgorithm::Aes128Ecb, "AES-128-ECB"},
         {CipherAlgorithm::Aes192Ecb, "AES-192-ECB"},
         {CipherAlgorithm::Aes256Ecb, "AES-256-ECB"},
         {CipherAlgorithm::Aes128Cbc, "AES-128-CBC"},
         {CipherAlgorithm::Aes192Cbc, "AES-192-CBC"},
         {CipherAlgorithm::Aes256Cbc, "AES-256-CBC"},
         {CipherAlgorithm::Aes128Ctr, "AES-128-CTR"},
         {CipherAlgorithm::Aes192Ctr, "AES-192-CTR"},
         {CipherAlgorithm::Aes256Ctr, "AES-256-CTR"},
         {CipherAlgorithm::Aes256Gcm, "AES-256-GCM"}}};
    const Bytes plain = message(100);  // not a whole number of blocks: the padding is compared too
    for (const auto& [variant, name] : cases) {
        SCOPED_TRACE(name);
        EVP_CIPHER* direct = EVP_CIPHER_fetch(nullptr, name, nullptr);
        ASSERT_NE(direct, nullptr);
        // Key and IV lengths are read from the fetched cipher, so one loop serves all the cases.
        // This has to happen before `direct` is freed further down.
        const Bytes key = message(static_cast<std::size_t>(EVP_CIPHER_get_key_length(direct)));
        const Bytes iv = message(static_cast<std::size_t>(EVP_CIPHER_get_iv_length(direct)));
        // ECB has no IV, so the vector is empty. An empty vector's `data()` may be non-null, hence
        // the explicit null; the length passed with it is 0.
        const unsigned char* iv_or_null = iv.empty() ? nullptr : iv.data();
        // Room for one extra block of padding. With ECB and CBC the 100 bytes become 112: update
        // writes six full blocks, 96 bytes, and final writes the last 16. CTR and GCM keep the
        // length at 100.
        Bytes expected(plain.size() + 16);
        {
            EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
            int n = 0;
            int tail = 0;
            ASSERT_EQ(EVP_EncryptInit_ex2(c, direct, key.data(), iv_or_null, nullptr), 1);
            ASSERT_EQ(EVP_EncryptUpdate(c, expected.data(), &n, plain.data(),
                                        static_cast<int>(plain.size())),
                      1);
            ASSERT_EQ(EVP_EncryptFinal_ex(c, expected.data() + n, &tail), 1);
            expected.resize(static_cast<std::size_t>(n + tail));
            EVP_CIPHER_CTX_free(c);
        }
        EVP_CIPHER_free(direct);

        const Algorithm a{variant};
        const Handle enc = ok(cipher_newctx(a, Provider::handle()));
        ASSERT_EQ(
            ok(cipher_encrypt_init(a, enc, key.data(), key.size(), iv_or_null, iv.size(), nullptr)),
            1);
        Bytes out(plain.size() + 16);
        std::size_t n = 0;
        std::size_t tail = 0;
        ASSERT_EQ(ok(cipher_update(a, enc, out.data(), &n, out.size(), plain.data(), plain.size())),
                  1);
        ASSERT_EQ(ok(cipher_final(a, enc, out.data() + n, &tail, out.size() - n)), 1);
        out.resize(n + tail);
        // Covers length and content, so a difference in padding shows up too. For GCM only the
        // ciphertext is compared here; the tag is not read.
        EXPECT_EQ(out, expected);
        ASSERT_TRUE(operations::free_handle(enc));

        const Handle dec = ok(cipher_newctx(a, Provider::handle()));
        ASSERT_EQ(
            ok(cipher_decrypt_init(a, dec, key.data(), key.size(), iv_or_null, iv.size(), nullptr)),
            1);
        // Update may want more room than it fills. For a padded mode, 112 bytes go in and the last
        // block is held back, so 96 come out; final strips the padding and gives the remaining 4.
        Bytes back(expected.size() + 16);
        ASSERT_EQ(ok(cipher_update(a, dec, back.data(), &n, back.size(), expected.data(),
                                   expected.size())),
                  1);
        // No tag was set on this context, so GCM's final would refuse. Its plaintext is already
        // complete after the update, so `n` is 100 without a tail.
        if (variant != CipherAlgorithm::Aes256Gcm) {  // GCM's final wants the tag
            ASSERT_EQ(ok(cipher_final(a, dec, back.data() + n, &tail, back.size() - n)), 1);
            n += tail;
        }
        back.resize(n);
        EXPECT_EQ(back, plain);
        ASSERT_TRUE(operations::free_handle(dec));
    }
}

// ---- key exchange, asymmetric cipher, KEM -------------------------------------------------------

TEST(KeyexchDelegation, EcdhSecretMatchesTheDefaultProvider) {
    using namespace operations::keyexch;
    auto ours = generate("EC", "P-256");
    auto peer = generate("EC", "P-256");
    // The ECDH secret is the x coordinate of the shared point, 32 bytes on P-256.
    Bytes expected(32);
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours.get(), nullptr);
        std::size_t n = expected.size();
        ASSERT_EQ(EVP_PKEY_derive_init(c), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(c, peer.get()), 1);
        ASSERT_EQ(EVP_PKEY_derive(c, expected.data(), &n), 1);
        EVP_PKEY_CTX_free(c);
    }
    const Algorithm km{KeymgmtAlgorithm::Ec};
    const Handle key = import_key(km, ours.get());
    const Handle peer_key = import_key(km, peer.get());
    const Algorithm a{KeyexchAlgorithm::Ecdh};
    const Handle ctx = ok(keyexch_newctx(a, Provider::handle()));
    ASSERT_EQ(ok(keyexch_init(a, ctx, key, nullptr)), 1);
    ASSERT_EQ(ok(keyexch_set_peer(a, ctx, peer_key)), 1);
    std::size_t n = 0;
    // A null output only asks for the size. The buffer is then made exactly that long and not
    // trimmed afterwards, so the comparison also fails if the reported size is wrong.
    ASSERT_EQ(ok(keyexch_derive(a, ctx, nullptr, &n, 0)), 1);
    Bytes secret(n);
    ASSERT_EQ(ok(keyexch_derive(a, ctx, secret.data(), &n, secret.size())), 1);
    EXPECT_EQ(secret, expected);

    // The context handle 0 is invalid too, yet the message is about the length pointer: that check
    // comes before the handle lookup.
    auto null_length = keyexch_derive(a, 0, nullptr, nullptr, 0);
    ASSERT_FALSE(null_length);
    EXPECT_EQ(null_length.error().message(),
              "Delegation operation failed: secretlen cannot be null");
    // The context is valid, but it is passed a second time in place of the key. The error must
    // concern the key argument, as the expected type in the message shows.
    auto wrong_key = keyexch_init(a, ctx, ctx, nullptr);
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().message().find("expected KeymgmtKeyData"), std::string::npos);
    // A key of another provider instance is refused before anything is locked or called.
    const Handle foreign = ok(operations::bound_keymgmt::keymgmt_new(km, other_provider_context()));
    // The foreign key has the right object type and the right algorithm. Only the provider
    // instance it belongs to differs, and that alone must cause the refusal.
    auto mismatch = keyexch_set_peer(a, ctx, foreign);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), DelegationError::Kind::ProviderContextMismatch);
    for (Handle h : {ctx, key, peer_key, foreign}) ASSERT_TRUE(operations::free_handle(h));
}

// The other key exchanges: X25519, X448 and finite-field DH on a named group give the default
// provider's secret.
TEST(KeyexchDelegation, X25519X448AndDhSecretsMatchTheDefaultProvider) {
    using namespace operations::keyexch;
    // The `generate` helper takes a curve or a bit size, while DH needs a named group here. Both
    // parties use ffdhe2048, since a secret can be agreed only within one group. If a step fails
    // the key stays null, which the assertion in the loop catches.
    const auto dh_key = [] {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* pkey = nullptr;
        if (c != nullptr && EVP_PKEY_keygen_init(c) == 1 &&
            EVP_PKEY_CTX_set_group_name(c, "ffdhe2048") == 1)
            EVP_PKEY_keygen(c, &pkey);
        EVP_PKEY_CTX_free(c);
        return PkeyPtr(pkey, EVP_PKEY_free);
    };
    // `exchange` and `keymgmt` have to describe the same key type, because the keys are imported
    // with one and used with the other. `name` serves as the key type for `generate` and as the
    // trace label.
    struct Case {
        KeyexchAlgorithm exchange;
        KeymgmtAlgorithm keymgmt;
        const char* name;
    };
    for (const Case& c : {Case{KeyexchAlgorithm::X25519, KeymgmtAlgorithm::X25519, "X25519"},
                          Case{KeyexchAlgorithm::X448, KeymgmtAlgorithm::X448, "X448"},
                          Case{KeyexchAlgorithm::Dh, KeymgmtAlgorithm::Dh, "DH"}}) {
        SCOPED_TRACE(c.name);
        const bool dh = c.exchange == KeyexchAlgorithm::Dh;
        auto ours = dh ? dh_key() : generate(c.name, nullptr);
        auto peer = dh ? dh_key() : generate(c.name, nullptr);
        ASSERT_TRUE(ours && peer);
        // Larger than any secret in the list: X25519 gives 32 bytes, X448 gives 56 and ffdhe2048
        // at most 256. The vector is cut to the real length after the derivation.
        Bytes expected(512);
        {
            EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(ours.get(), nullptr);
            std::size_t n = expected.size();
            ASSERT_EQ(EVP_PKEY_derive_init(d), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(d, peer.get()), 1);
            ASSERT_EQ(EVP_PKEY_derive(d, expected.data(), &n), 1);
            expected.resize(n);
            EVP_PKEY_CTX_free(d);
        }
        const Handle key = import_key(c.keymgmt, ours.get());
        const Handle peer_key = import_key(c.keymgmt, peer.get());
        const Algorithm a{c.exchange};
        const Handle ctx = ok(keyexch_newctx(a, Provider::handle()));
        ASSERT_EQ(ok(keyexch_init(a, ctx, key, nullptr)), 1);
        ASSERT_EQ(ok(keyexch_set_peer(a, ctx, peer_key)), 1);
        std::size_t n = 0;
        ASSERT_EQ(ok(keyexch_derive(a, ctx, nullptr, &n, 0)), 1);
        Bytes secret(n);
        ASSERT_EQ(ok(keyexch_derive(a, ctx, secret.data(), &n, secret.size())), 1);
        // The size query gives an upper bound. DH without padding drops leading zero bytes, so the
        // secret can be shorter than the 256 bytes announced, and both sides are trimmed before
        // the comparison.
        secret.resize(n);
        EXPECT_EQ(secret, expected);
        for (Handle h : {ctx, key, peer_key}) ASSERT_TRUE(operations::free_handle(h));
    }
}

// RSA encryption padding is random, so two ciphertexts of the same text cannot be compared. The
// test crosses over instead: what one side encrypts the other must decrypt. No parameters are set
// on either side, so both have to use the same default padding.
TEST(AsymCipherDelegation, RsaCiphertextsDecryptBothWays) {
    using namespace operations::asymmetric_ciphers;
    auto rsa = generate("RSA", nullptr, 2048);
    const Handle key = import_key(KeymgmtAlgorithm::Rsa, rsa.get());
    const Algorithm a(Category::AsymCipher, 3);  // the variant byte is ignored
    const Bytes plain = message(40);

    const Handle enc = ok(asym_cipher_newctx(a, Provider::handle()));
    ASSERT_EQ(ok(asym_cipher_encrypt_init(a, enc, key, nullptr)), 1);
    std::size_t n = 0;
    // Size query with a null output. A 2048-bit key gives 256 bytes, and the 40-byte plaintext
    // leaves enough space for the padding.
    ASSERT_EQ(ok(asym_cipher_encrypt(a, enc, nullptr, &n, 0, plain.data(), plain.size())), 1);
    Bytes cipher(n);
    ASSERT_EQ(ok(asym_cipher_encrypt(a, enc, cipher.data(), &n, cipher.size(), plain.data(),
                                     plain.size())),
              1);
    cipher.resize(n);
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa.get(), nullptr);
        Bytes back(256);
        std::size_t m = back.size();
        ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
        ASSERT_EQ(EVP_PKEY_decrypt(c, back.data(), &m, cipher.data(), cipher.size()), 1);
        back.resize(m);
        EXPECT_EQ(back, plain);
        // And the other way: the default provider encrypts, the forwarding decrypts.
        ASSERT_EQ(EVP_PKEY_encrypt_init(c), 1);
        // `m` held the plaintext length after the decryption. It has to be set back to the
        // buffer's capacity, 256, or the encryption would see too little room.
        m = cipher.size();
        ASSERT_EQ(EVP_PKEY_encrypt(c, cipher.data(), &m, plain.data(), plain.size()), 1);
        EVP_PKEY_CTX_free(c);
    }
    // The duplicate comes from an encryption context, outlives it, and is then initialised for
    // decryption. It must therefore own its state and accept a change of operation.
    const Handle dec = ok(asym_cipher_dupctx(a, enc));
    ASSERT_TRUE(operations::free_handle(enc));
    ASSERT_EQ(ok(asym_cipher_decrypt_init(a, dec, key, nullptr)), 1);
    Bytes back(256);
    std::size_t m = back.size();
    ASSERT_EQ(
        ok(asym_cipher_decrypt(a, dec, back.data(), &m, back.size(), cipher.data(), cipher.size())),
        1);
    back.resize(m);
    EXPECT_EQ(back, plain);
    auto mismatch = asym_cipher_settable_ctx_params(a, dec, other_provider_context());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), DelegationError::Kind::ProviderContextMismatch);
    for (Handle h : {dec, key}) ASSERT_TRUE(operations::free_handle(h));
}

// Applies only where the linked OpenSSL has no EC KEM; otherwise the test is skipped. The lookup
// has to fail with an error that names the function, its dispatch id and the algorithm, and since
// no context was created there is nothing to free.
TEST(KemDelegation, AnEcKemTheLinkedOpenSslLacksIsReportedNotFound) {
    const default_provider::DefaultProvider& provider =
        **default_provider::DefaultProvider::query_instance();
    if (provider.offers(KemAlgorithm::Ec)) GTEST_SKIP() << "this OpenSSL offers an EC KEM";
    auto created = operations::kem::kem_newctx(KemAlgorithm::Ec, Provider::handle());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(),
              "Function not found in default provider: kem_newctx with id 1 for "
              "EC:id-ecPublicKey:1.2.840.10045.2.1");
}

// ---- signatures -------------------------------------------------------------------------------

template <ObjectKind K>
class TestSignatureContext : public operations::signature::SignatureContextCore<K> {
  public:
    using operations::signature::SignatureContextCore<K>::SignatureContextCore;
};
using RsaContext = TestSignatureContext<ObjectKind::RsaSignatureVerifyContext>;
using EcdsaContext = TestSignatureContext<ObjectKind::EcdsaSignVerifyContext>;
using RsaSignature =
    operations::signature::SignatureDelegation<RsaContext,
                                               operations::signature::RsaSignatureModule>;
using EcdsaSignature =
    operations::signature::SignatureDelegation<EcdsaContext,
                                               operations::signature::EcdsaSignatureModule>;

// One-shot SHA-256 verification with the default provider. False covers a failed set-up as well as
// a signature that does not match.
bool default_verifies(EVP_PKEY* pkey, const Bytes& data, const Bytes& signature) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    const bool ok_ =
        EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
        EVP_DigestVerify(c, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok_;
}
// Signs with the default provider in two passes. The first call gives the largest possible size;
// an ECDSA signature is DER encoded and is often shorter, so the result is cut to the length the
// second call reports.
Bytes default_signs(EVP_PKEY* pkey, const Bytes& data) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    std::size_t n = 0;
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(c, nullptr, &n, data.data(), data.size());
    Bytes out(n);
    EVP_DigestSign(c, out.data(), &n, data.data(), data.size());
    out.resize(n);
    EVP_MD_CTX_free(c);
    return out;
}

// `Sig` supplies the forwarding functions under test. `Ctx` is needed only to register the
// duplicated context. The same steps run for RSA and ECDSA, so nothing in here may depend on a
// fixed signature length or on signatures being repeatable.
template <typename Sig, typename Ctx>
void signs_and_verifies_both_ways(Algorithm a, Algorithm km, EVP_PKEY* pkey) {
    const Handle key = import_key(km, pkey);
    const Bytes data = message(3000);
    const Handle ctx = ok(Sig::newctx(a, Provider::handle()));
    ASSERT_EQ(
        ok(Sig::digest_sign_init(a, ctx, "SHA256", key, static_cast<const OSSL_PARAM*>(nullptr))),
        1);
    ASSERT_EQ(ok(Sig::digest_sign_update(a, ctx, data.data(), 1000)), 1);
    ASSERT_EQ(ok(Sig::digest_sign_update(a, ctx, data.data() + 1000, 2000)), 1);
    std::size_t n = 0;
    // Asking for the size must not finish the digest, because the second call still has to sign
    // all 3000 bytes.
    ASSERT_EQ(ok(Sig::digest_sign_final(a, ctx, nullptr, &n, 0)), 1);
    Bytes signature(n);
    ASSERT_EQ(ok(Sig::digest_sign_final(a, ctx, signature.data(), &n, signature.size())), 1);
    // For P-384 the query reports up to 104 bytes, while the actual DER encoding varies with the
    // numbers r and s. Trailing unused bytes would make the verification fail.
    signature.resize(n);
    EXPECT_TRUE(default_verifies(pkey, data, signature));

    const Bytes theirs = default_signs(pkey, data);
    // The context that has just signed is initialised again for verification. This checks that an
    // init call replaces the earlier operation and its digest state.
    ASSERT_EQ(
        ok(Sig::digest_verify_init(a, ctx, "SHA256", key, static_cast<const OSSL_PARAM*>(nullptr))),
        1);
    ASSERT_EQ(ok(Sig::digest_verify_update(a, ctx, data.data(), data.size())), 1);
    EXPECT_EQ(ok(Sig::digest_verify_final(a, ctx, theirs.data(), theirs.size())), 1);
    Bytes tampered = theirs;
    // Flips a single bit in the middle. In an ECDSA signature it may hit the DER structure or one
    // of the two numbers, so the kind of failure is not fixed.
    tampered[tampered.size() / 2] ^= 0x40;
    ASSERT_EQ(
        ok(Sig::digest_verify_init(a, ctx, "SHA256", key, static_cast<const OSSL_PARAM*>(nullptr))),
        1);
    ASSERT_EQ(ok(Sig::digest_verify_update(a, ctx, data.data(), data.size())), 1);
    // Both 0 and a negative result count as refusal, since a damaged encoding may fail to parse
    // rather than fail to match. `ok` still requires that it comes back as a value.
    EXPECT_LE(ok(Sig::digest_verify_final(a, ctx, tampered.data(), tampered.size())), 0);

    // The duplicate is the caller's to register; it survives its source.
    ASSERT_EQ(
        ok(Sig::digest_verify_init(a, ctx, "SHA256", key, static_cast<const OSSL_PARAM*>(nullptr))),
        1);
    // Only the first 1000 bytes go in before the duplicate is taken. The copy gets the other 2000
    // after its source is freed, so it verifies only if the partial digest was copied.
    ASSERT_EQ(ok(Sig::digest_verify_update(a, ctx, data.data(), 1000)), 1);
    // Unlike `digest_dupctx`, this gives the software provider's raw context pointer and not a
    // handle. It has to be registered below before the other functions can use it.
    void* native = ok(Sig::dupctx(a, ctx));
    ASSERT_NE(native, nullptr);
    auto pc = (*OpensslFacade::object_manager())->get<KestrionProviderContext>(Provider::handle());
    const Handle copy = *operations::signature::register_signature_context<Ctx>(*pc, a, native);
    ASSERT_TRUE(operations::free_handle(ctx));
    ASSERT_EQ(ok(Sig::digest_verify_update(a, copy, data.data() + 1000, 2000)), 1);
    EXPECT_EQ(ok(Sig::digest_verify_final(a, copy, theirs.data(), theirs.size())), 1);

    char name[64] = {};
    OSSL_PARAM get[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, name, sizeof name),
                        OSSL_PARAM_END};
    EXPECT_EQ(ok(Sig::get_ctx_params(a, copy, get)), 1);
    // Providers may report a digest under an alias, such as SHA2-256 for SHA256. `EVP_MD_is_a`
    // accepts every name of the algorithm, where a string comparison would depend on the spelling.
    EXPECT_TRUE(EVP_MD_is_a(EVP_sha256(), name)) << name;
    auto mismatch = Sig::settable_ctx_params(a, copy, other_provider_context());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind(), DelegationError::Kind::ProviderContextMismatch);
    // Here the provider handle is valid and the context is not. A context of 0 is an error, in
    // contrast to the MAC query, which accepts 0 as "no context".
    EXPECT_FALSE(Sig::settable_ctx_params(a, 0, Provider::handle()));
    for (Handle h : {copy, key}) ASSERT_TRUE(operations::free_handle(h));
}

// Uses the default RSA signature padding, as no parameters are given on either side.
TEST(SignatureDelegation, RsaSignaturesVerifyBothWays) {
    auto rsa = generate("RSA", nullptr, 2048);
    signs_and_verifies_both_ways<RsaSignature, RsaContext>(SignatureAlgorithm::Rsa,
                                                           KeymgmtAlgorithm::Rsa, rsa.get());
}

// Pairs P-384 with SHA-256, so the digest is shorter than the curve's order. ECDSA allows that,
// and the shared helper can keep one digest for both key types.
TEST(SignatureDelegation, EcdsaSignaturesVerifyBothWays) {
    auto ec = generate("EC", "P-384");
    signs_and_verifies_both_ways<EcdsaSignature, EcdsaContext>(SignatureAlgorithm::Ecdsa,
                                                               KeymgmtAlgorithm::Ec, ec.get());
}

TEST(SignatureDelegation, AContextOfTheOtherModuleIsTheWrongType) {
    const Handle rsa_ctx = ok(RsaSignature::newctx(SignatureAlgorithm::Rsa, Provider::handle()));
    // Each module accepts only its own context type, even though both are signature contexts. The
    // null data and zero length play no part, since the handle lookup fails first.
    auto wrong = EcdsaSignature::digest_sign_update(SignatureAlgorithm::Ecdsa, rsa_ctx, nullptr, 0);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              fmt::format("Object manager operation failed: Object handle {} has wrong type, "
                          "expected EcdsaSignatureContext, got RsaSignatureVerifyContext",
                          rsa_ctx));
    ASSERT_TRUE(operations::free_handle(rsa_ctx));
    auto unregistered = RsaSignature::newctx(SignatureAlgorithm::Rsa, 0);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().message(),
              "Object manager operation failed: Object handle 0 not found");
}

// ---- key management ---------------------------------------------------------------------------

TEST(KeymgmtDelegation, GeneratedKeysMatchDuplicateAndAnswerContextFreeQueries) {
    using namespace operations::bound_keymgmt;
    const Algorithm a{KeymgmtAlgorithm::Ec};
    // The result holds an optional handle: an empty one means that software keys are not allowed,
    // which is neither a handle nor an error. The shared provider runs with ephemeral keys on, so
    // a handle is expected here.
    const auto started =
        ok(keymgmt_gen_init(a, Provider::handle(), OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr));
    ASSERT_TRUE(started);
    const Handle gen = *started;
    char group[] = "P-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group - 1),
        OSSL_PARAM_END};
    // The group is given after the init, while the second key below gets the same parameters at
    // init. Both ways of naming the curve are covered.
    ASSERT_EQ(ok(keymgmt_gen_set_params(a, gen, params)), 1);
    EXPECT_NE(ok(keymgmt_gen_settable_params(a, gen, Provider::handle())), nullptr);
    const Handle key = ok(keymgmt_gen(a, gen, nullptr, nullptr));
    ASSERT_TRUE(operations::free_handle(gen));  // the key outlives its generation context
    EXPECT_EQ(ok(keymgmt_has(a, key, OSSL_KEYMGMT_SELECT_KEYPAIR)), 1);
    EXPECT_EQ(ok(keymgmt_validate(a, key, OSSL_KEYMGMT_SELECT_KEYPAIR, 0)), 1);
    EXPECT_EQ(ok(keymgmt_match(a, key, key, OSSL_KEYMGMT_SELECT_KEYPAIR)), 1);
    const Handle copy = ok(keymgmt_dup(a, key, OSSL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(ok(keymgmt_match(a, key, copy, OSSL_KEYMGMT_SELECT_KEYPAIR)), 1);
    // The pair is compared in both orders, because matching works on two separate key objects and
    // the answer must not depend on which one comes first.
    EXPECT_EQ(ok(keymgmt_match(a, copy, key, OSSL_KEYMGMT_SELECT_KEYPAIR)), 1);
    const Handle other_gen =
        *ok(keymgmt_gen_init(a, Provider::handle(), OSSL_KEYMGMT_SELECT_KEYPAIR, params));
    const Handle other = ok(keymgmt_gen(a, other_gen, nullptr, nullptr));
    ASSERT_TRUE(operations::free_handle(other_gen));
    // The two keys share a curve but were generated separately, so their public parts differ. A
    // mismatch is a normal answer, 0 as a value.
    EXPECT_EQ(ok(keymgmt_match(a, key, other, OSSL_KEYMGMT_SELECT_PUBLIC_KEY)), 0);

    // An EC key serves several operations, so OpenSSL asks for the algorithm name by operation.
    // For signatures the answer must be ECDSA and not the key type's own name.
    EXPECT_STREQ(ok(keymgmt_query_operation_name(a, OSSL_OP_SIGNATURE)), "ECDSA");
    EXPECT_NE(ok(keymgmt_import_types(a, OSSL_KEYMGMT_SELECT_ALL)), nullptr);
    EXPECT_NE(ok(keymgmt_export_types(a, OSSL_KEYMGMT_SELECT_ALL)), nullptr);
    EXPECT_NE(ok(keymgmt_gettable_params(a, Provider::handle())), nullptr);

    // The pointer is valid and only the size is wrong. The load has to be refused on the size,
    // with both numbers in the message; the call below has the right size, 16, and a null pointer.
    auto small = keymgmt_load(a, &key, 8);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(),
              "Delegation operation failed: Invalid reference size for keymgmt_load: expected "
              "16, got 8");
    auto null = keymgmt_load(a, nullptr, 16);
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().message(),
              "Delegation operation failed: Null reference pointer in keymgmt_load");
    // `gen` was freed above, so neither argument refers to a live object and the call must end in
    // an error.
    auto template_kind = keymgmt_gen_set_template(a, gen, gen);
    ASSERT_FALSE(template_kind);
    for (Handle h : {key, copy, other}) ASSERT_TRUE(operations::free_handle(h));
}

// ---- decoders and random generators, driven by OpenSSL itself ---------------------------------

TEST(DecoderDelegation, DecodedKeysLoadThroughTheWrappedReference) {
    auto ec = generate("EC", "P-256");
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(ec.get());
    // With a null `der` the encoder allocates the buffer itself and returns its length. The buffer
    // has to be released with `OPENSSL_free`, after the block that reads from it.
    const int der_length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_GT(der_length, 0);
    // An uncompressed P-256 point: one format byte and two 32-byte coordinates.
    Bytes expected_pub(65);
    std::size_t pub_length = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(ec.get(), OSSL_PKEY_PARAM_PUB_KEY, expected_pub.data(),
                                        expected_pub.size(), &pub_length),
        1);

    {
        // Lives in an inner block, so the library context is destroyed after the decoder context
        // and the key made in it have been freed. With the second argument false, the decoded key
        // ends up in the forwarding provider's own key management, as the provider name below
        // confirms.
        const kestrion_test::ForwardingLibraryContext forwarding(pointer_of(Provider::handle()),
                                                                 false);
        OSSL_LIB_CTX* libctx = forwarding.get();
        ASSERT_NE(libctx, nullptr);
        EVP_PKEY* pkey = nullptr;
        OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "PrivateKeyInfo", "EC",
                                                               EVP_PKEY_KEYPAIR, libctx, nullptr);
        ASSERT_NE(dctx, nullptr);
        // Decoding advances this pointer and lowers `left`. Passing a copy keeps `der` at the
        // start of the buffer, where it must be for the free.
        const unsigned char* in = der;
        std::size_t left = static_cast<std::size_t>(der_length);
        ASSERT_EQ(OSSL_DECODER_from_data(dctx, &in, &left), 1);
        ASSERT_NE(pkey, nullptr);
        Bytes pub(65);
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                                  pub.size(), &pub_length),
                  1);
        EXPECT_EQ(pub, expected_pub);
        // Without this check the test could pass with a key that another provider had loaded. The
        // name shows that the reference from the decoder was taken by this provider's key
        // management.
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(pkey)), "kestrion-forwarder");
        EVP_PKEY_free(pkey);
        OSSL_DECODER_CTX_free(dctx);
    }
    OPENSSL_free(der);
}

// A decoder of this provider whose key goes to another provider's key management: OpenSSL asks
// the decoder to export the decoded object during the decode, and the software provider's
// reference, wrapped on its way out, is unwrapped for that export.
TEST(DecoderDelegation, AnotherProvidersKeyManagementTakesTheKeyThroughExportObject) {
    auto ec = generate("EC", "P-256");
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(ec.get());
    const int der_length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_GT(der_length, 0);
    // The counter is global and may already have been raised by other decoding, so the test looks
    // for an increase and not for a fixed number.
    const int exports_before = kestrion_test::export_object_calls.load();
    {
        // With true, the decoders come from this provider while the key lands in the provider
        // named "default", which the check after decoding confirms. This forces the export path.
        const kestrion_test::ForwardingLibraryContext decoders(pointer_of(Provider::handle()),
                                                               true);
        OSSL_LIB_CTX* libctx = decoders.get();
        ASSERT_NE(libctx, nullptr);
        EVP_PKEY* pkey = nullptr;
        OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "PrivateKeyInfo", "EC",
                                                               EVP_PKEY_KEYPAIR, libctx, nullptr);
        ASSERT_NE(dctx, nullptr);
        const unsigned char* in = der;
        std::size_t left = static_cast<std::size_t>(der_length);
        ASSERT_EQ(OSSL_DECODER_from_data(dctx, &in, &left), 1);
        ASSERT_NE(pkey, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(pkey)), "default");
        EXPECT_GT(kestrion_test::export_object_calls.load(), exports_before);
        // The whole key crossed over: the private half signs, the original verifies.
        EXPECT_EQ(EVP_PKEY_eq(pkey, ec.get()), 1);
        // Both holders are declared after `decoders`, so they are destroyed before the library
        // context that the signing uses. They keep their own reference to the key, so the
        // `EVP_PKEY_free` below may come first.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(),
                                                                       &EVP_MD_CTX_free);
        const unsigned char message[] = "exported";
        // A DER-encoded ECDSA signature on P-256 takes at most 72 bytes, so 80 are enough. The
        // call then stores the real length in `signature_length`.
        unsigned char signature[80];
        std::size_t signature_length = sizeof signature;
        ASSERT_EQ(
            EVP_DigestSignInit_ex(sign.get(), nullptr, "SHA256", libctx, nullptr, pkey, nullptr),
            1);
        ASSERT_EQ(EVP_DigestSign(sign.get(), signature, &signature_length, message, sizeof message),
                  1);
        ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, ec.get()), 1);
        EXPECT_EQ(
            EVP_DigestVerify(verify.get(), signature, signature_length, message, sizeof message),
            1);
        EVP_PKEY_free(pkey);
        OSSL_DECODER_CTX_free(dctx);
    }
    OPENSSL_free(der);
}

// A primary generator of this provider seeded by this provider's seed source, and 16 threads
// whose own generators reseed from that primary on every draw: the primary's lock is taken and
// its seed drawn through this provider's dispatch from all threads at once.
TEST(RandDelegation, SixteenThreadsReseedingFromASharedParentNeverDeadlock) {
    const kestrion_test::ForwardingLibraryContext forwarding(pointer_of(Provider::handle()), false);
    OSSL_LIB_CTX* libctx = forwarding.get();
    ASSERT_NE(libctx, nullptr);
    // Both algorithms are fetched from the forwarding library context, so that the calls between
    // generator and parent pass through this provider and not straight to OpenSSL's own.
    EVP_RAND* seed_src = EVP_RAND_fetch(libctx, "SEED-SRC", nullptr);
    EVP_RAND* drbg = EVP_RAND_fetch(libctx, "CTR-DRBG", nullptr);
    ASSERT_NE(seed_src, nullptr);
    ASSERT_NE(drbg, nullptr);
    char cipher[] = "AES-256-CTR";
    const OSSL_PARAM drbg_params[] = {
        OSSL_PARAM_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, sizeof cipher - 1), OSSL_PARAM_END};

    EVP_RAND_CTX* seed = EVP_RAND_CTX_new(seed_src, nullptr);
    ASSERT_NE(seed, nullptr);
    ASSERT_EQ(EVP_RAND_instantiate(seed, 0, 0, nullptr, 0, nullptr), 1);
    EVP_RAND_CTX* primary = EVP_RAND_CTX_new(drbg, seed);
    ASSERT_NE(primary, nullptr);
    // The primary is the one generator that several threads use, so it needs its lock before the
    // workers start. Each child belongs to a single thread and goes without one.
    ASSERT_EQ(EVP_RAND_enable_locking(primary), 1);
    ASSERT_EQ(EVP_RAND_instantiate(primary, 256, 0, nullptr, 0, drbg_params), 1);

    constexpr int threads = 16;
    constexpr int draws = 300;
    std::atomic<int> failures{0};
    // Sized before the threads start. Each worker writes only its own slot and the vector does not
    // grow, so no lock is needed.
    std::vector<Bytes> firsts(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        workers.emplace_back([&, t] {
            EVP_RAND_CTX* child = EVP_RAND_CTX_new(drbg, primary);
            // A reseed interval of one request makes the child go back to the primary for nearly
            // every draw. With 16 threads and 300 draws each, about 4800 generate calls compete
            // for the same lock.
            unsigned int every_time = 1;
            const OSSL_PARAM params[] = {
                OSSL_PARAM_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, sizeof cipher - 1),
                OSSL_PARAM_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &every_time), OSSL_PARAM_END};
            if (child == nullptr || EVP_RAND_instantiate(child, 256, 0, nullptr, 0, params) != 1) {
                // Failures are counted and checked after the joins, since an assertion in a worker
                // would leave only the lambda. Freeing a null child does nothing, so both causes
                // share this branch.
                ++failures;
                EVP_RAND_CTX_free(child);
                return;
            }
            Bytes out(48);
            for (int i = 0; i < draws; ++i) {
                if (EVP_RAND_generate(child, out.data(), out.size(), 256, 0, nullptr, 0) != 1) {
                    ++failures;
                    break;
                }
                if (i == 0) firsts[static_cast<std::size_t>(t)] = out;
            }
            EVP_RAND_CTX_free(child);
        });
    }
    // A deadlock would show here as a join that does not return. The joins also have to come
    // before `failures` and `firsts` are read.
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread's first 48 bytes are compared with those of thread 0. Equal output would mean
    // that children drew the same seed; by chance it is practically impossible.
    for (int t = 1; t < threads; ++t) EXPECT_NE(firsts[static_cast<std::size_t>(t)], firsts[0]);

    // The parent of a seed source is refused by the software provider: nothing is registered.
    auto refused = operations::rand::rand_newctx(RandAlgorithm::SeedSrc, Provider::handle(),
                                                 reinterpret_cast<void*>(1), nullptr);
    // The parent passed is a made-up address, which works only because a seed source accepts no
    // parent and refuses it without following the pointer. Unlike a refused operation, a refused
    // context is an error, since there is no handle to return.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), "OsslRandCtxError");

    // Goes from dependent to dependency: the children were freed in their threads, then the
    // primary, then the seed source it draws from, and last the fetched algorithms. The library
    // context ends with the scope.
    EVP_RAND_CTX_free(primary);
    EVP_RAND_CTX_free(seed);
    EVP_RAND_free(drbg);
    EVP_RAND_free(seed_src);
}

// Runs last: it restarts the provider with software keys disallowed. Alone (standalone mode) the
// provider then makes no software key; beside OpenSSL's provider it makes them as OpenSSL would.
TEST(ZKeymgmtGate, SoftwareKeyCreationNeedsTheOptionOnlyInStandaloneMode) {
    using namespace operations::bound_keymgmt;
    const Algorithm a{KeymgmtAlgorithm::Ec};
    // Replaces the provider shared by the earlier tests. Handles from before the restart no longer
    // apply, which is why each call asks for `Provider::handle()` again.
    Provider::start(false, true);
    // The call succeeds with an empty optional: creating the key is declined, not failed. `ok`
    // makes sure that no error is hidden behind it.
    EXPECT_FALSE(ok(keymgmt_gen_init(a, Provider::handle(), OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr)));
    EXPECT_FALSE(ok(keymgmt_load(a, nullptr, 8)));  // refused before the reference is read
    // Creating an empty key object is still allowed, since it holds no key material. The gate
    // applies when material would enter it, so the import below answers 0.
    const Handle key = ok(keymgmt_new(a, Provider::handle()));
    EXPECT_EQ(ok(keymgmt_import(a, key, OSSL_KEYMGMT_SELECT_ALL, nullptr)), 0);
    ASSERT_TRUE(operations::free_handle(key));

    // The ephemeral option stays off and only standalone mode changes. Generation works again, so
    // the refusal above needs both conditions: standalone mode on and the option off. This
    // provider stays up until the environment's `TearDown`.
    Provider::start(false, false);
    const auto gen =
        ok(keymgmt_gen_init(a, Provider::handle(), OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr));
    ASSERT_TRUE(gen);
    ASSERT_TRUE(operations::free_handle(*gen));
}

}  // namespace
