// Key management and signatures through the module's own dispatch tables (as OpenSSL finds them
// through the operation query), with the session replaced by a double whose "HSM" signs with a
// real software key: every signature is checked by stock OpenSSL with the public key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <kestrion_sdk_common/event_loop.hpp>

#include <atomic>
#include <cstring>
#include <memory>

#include "kestrion_openssl_provider/algorithms.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/keymgmt_binding.hpp"
#include "kestrion_openssl_provider/keymgmt_key_data.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"
#include "kestrion_openssl_provider/signature_parameters.hpp"
#include "mock_session.hpp"
#include "test_support.hpp"

namespace {
namespace kc = kestrion_core;
namespace ks = kestrion_core::session;
namespace facade = kestrion_openssl_provider::facade;
namespace sig = kestrion_openssl_provider::signature;
using kc::Bytes;
using kc::objects::attributes::Attribute;
using kc::objects::attributes::Kind;
using ::testing::_;
using ::testing::NiceMock;

// Signs through the module's key management and signature tables while a mock session plays the
// HSM, then verifies the results with stock OpenSSL. A key is imported with its private number
// replaced by reference_number; the mock finds a key for that number, ScriptedAttributes supplies
// the public values from hsm_public_, and the signing calls open a stream that ends in
// SoftwareHsm, which counts signatures. A test must therefore set hsm_public_ before importing,
// and hsm_.key before anything is signed by the HSM. A count of 0 shows that work stayed in
// software or was refused in time. Native handles come from the tables and must go back through
// their matching free functions.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
// For parameter arrays allocated by libcrypto, from EVP_PKEY_todata or a parameter builder. Arrays
// made on the stack or in a vector must not be handed to it.
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The stand-in private number the "HSM" recognises. It has the key reference layout of an RSA
// and of an EC key both (the module sends only such numbers to the HSMs; others are software).
const Bytes reference_number = {0xEA, 0xFC, 0xFC, 0xEE, 0xEA, 0xFC, 0xFC, 0xEE,
                                0x07, 0,    0,    0,    0xEA, 0xFC, 0xFC, 0xEE};

// Answers how many bytes a signing stream will still give: nothing while input is arriving, the
// fixed length at the final step. The tests use 256 for RSA with a 2048-bit key and 64 for ECDSA
// on P-256 (two numbers of 32 bytes).
template <typename E>
class FixedLength final : public kc::GetExpectedOutputLength<E> {
  public:
    explicit FixedLength(std::uint64_t n) : n_(n) {}
    std::string debug() const override { return "FixedLength"; }
    kc::Pending<std::uint64_t, E> get_expected_output_length(std::size_t, bool final) override {
        co_return final ? n_ : 0;
    }

  private:
    std::uint64_t n_;
};

// Wraps the bytes EVP_PKEY_sign produced for an EC key, which are already a DER signature. Both
// byte array forms return those same bytes, and the r and s form is an empty pair, so the ECDSA
// test cannot pass through that last one.
class SoftwareEcdsaSignature final : public ks::ecdsa::sign_verify::EcdsaSignature {
  public:
    explicit SoftwareEcdsaSignature(Bytes der) : der_(std::move(der)) {}
    std::string debug() const override { return "SoftwareEcdsaSignature"; }
    std::expected<Bytes, ks::ecdsa::sign_verify::signature::EcdsaSignatureConversionError>
    into_concatenated_non_der_encoded_byte_array() override {
        return der_;
    }
    std::expected<Bytes, ks::ecdsa::sign_verify::signature::EcdsaSignatureConversionError>
    into_concatenated_der_encoded_byte_array() override {
        return der_;
    }
    std::expected<std::pair<Bytes, Bytes>,
                  ks::ecdsa::sign_verify::signature::EcdsaSignatureConversionError>
    into_r_and_s() override {
        return std::pair<Bytes, Bytes>{};
    }

  private:
    Bytes der_;
};

// The software "HSM": one private key, a counter of signatures made.
struct SoftwareHsm {
    // Not owned: the test's PkeyPtr keeps the key and must outlive the signing. It stays null in
    // tests where nothing may reach the HSM.
    EVP_PKEY* key = nullptr;
    // Atomic because signatures are made on the runtime's threads while the test thread reads the
    // count.
    std::atomic<int> signatures{0};

    // Signs input as it stands, since EVP_PKEY_sign does no hashing. Padding 0, a null md and a
    // negative salt each mean "leave unset", which is how EC calls it. For PKCS#1 without an md
    // the input is padded as given, so the module has to send a complete DigestInfo: for SHA-256
    // that is 19 bytes of prefix and 32 of digest, 51 in all. A bare digest would be signed too,
    // but verification would fail.
    Bytes sign(Bytes input, int padding, const char* md, int salt) {
        // Counted before anything can fail, so the number tells how often the HSM was asked and
        // not how often it succeeded.
        ++signatures;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        if (padding != 0) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
        }
        if (md != nullptr) {
            // Needed for PSS, where the padding itself depends on the hash. libcrypto then also
            // requires the input to have that digest's length.
            EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(md)), 1);
        }
        // The test is for 0 or more because an empty salt is a valid PSS choice, while -1 is the
        // mark for "not set".
        if (salt >= 0) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt), 1);
        }
        std::size_t length = 0;
        // The first call only asks for the largest possible size. An ECDSA signature in DER varies
        // in length, so the second call writes the real one and the buffer is cut to it: for P-256
        // from 72 down to, say, 70 or 71.
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()), 1);
        Bytes out(length);
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &length, input.data(), input.size()), 1);
        out.resize(length);
        return out;
    }
};

// A streaming operation over the software HSM, run as a task on the runtime.
template <typename Item, typename E, typename OperationE, typename Make>
kc::Pending<kc::ChannelStreams<Bytes, Item, E>, OperationE> open_streams(std::uint64_t length,
                                                                         Make make_item) {
    // One channel carries the caller's chunks in, the other carries status items out. The task
    // keeps the receiving end of the first and the sending end of the second, and the caller gets
    // the opposite ends.
    auto [input, input_receiver] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [output, output_receiver] =
        kestrion_sdk_common::UnboundedChannel<std::expected<Item, E>>::create();
    auto executor = co_await boost::asio::this_coro::executor;
    // The channels and make_item are passed as parameters and not captured. Parameters are moved
    // into the coroutine's frame, whereas captures would belong to the lambda object, which is
    // gone before the detached task has finished.
    boost::asio::co_spawn(
        executor,
        [](auto in, auto out, Make make) -> boost::asio::awaitable<void> {
            Bytes all;
            // Collects until the input channel is closed, then calls make once on everything. Each
            // chunk is answered with InProgress, so two chunks give InProgress, InProgress and
            // then the result. A caller that does not close its input gets no signature.
            while (auto chunk = co_await in.receive()) {
                all.insert(all.end(), chunk->begin(), chunk->end());
                (void)out.send(Item{ks::sign_verify::InProgress{}});
            }
            (void)out.send(Item{make(std::move(all))});
        }(std::move(input_receiver), std::move(output), std::move(make_item)),
        boost::asio::detached);
    // Returned without waiting for the task, which goes on running beside the caller and is
    // reached only through the channels.
    co_return kc::ChannelStreams<Bytes, Item, E>(std::move(input), std::move(output_receiver),
                                                 std::make_unique<FixedLength<E>>(length));
}

// Stands for the HSM's attribute query: add_attribute notes the kinds asked for, and fetch answers
// them from the public key. The module compares these values with the imported public key, so
// whatever key is given here decides which imports can sign.
class ScriptedAttributes final : public ks::attribute::GetAttributesBuilder {
  public:
    // The key is borrowed from the fixture's hsm_public_, so the builder must not outlive a change
    // of that pointer.
    explicit ScriptedAttributes(EVP_PKEY* key) : key_(key) {}
    std::expected<void, ks::attribute::add_attribute::AddAttributeError> add_attribute(
        Attribute requested) override {
        kinds_.push_back(requested.kind());
        return {};
    }
    std::expected<ks::attribute::add_attribute::AddAttribute*,
                  ks::add_sub_template::AddSubTemplateError>
    add_sub_template(kc::objects::SubTemplateAttribute) override {
        return this;
    }
    kc::Pending<std::vector<ks::attribute::get_attribute::get_attributes::AttributeResult>,
                ks::attribute::GetObjectAttributesError>
    fetch() override {
        std::vector<ks::attribute::get_attribute::get_attributes::AttributeResult> results;
        // One result for each requested kind, in the order of the requests, so a caller may match
        // them by position.
        for (const auto kind : kinds_) results.emplace_back(read(kind));
        co_return results;
    }

  private:
    // Knows three values: the EC point, the modulus, and the public exponent for whatever other
    // kind is asked for. The key must be of the matching type, because the numbers below are read
    // without checking the result.
    Attribute read(Kind kind) const {
        if (kind == Kind::EcPoint) {
            unsigned char point[200];
            std::size_t length = 0;
            EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                            &length);
            // HSMs hand the point out wrapped in a DER OCTET STRING.
            Bytes wrapped{0x04, static_cast<std::uint8_t>(length)};
            // The header is the tag 04 and one length byte, the DER short form, which holds up to
            // 127. An uncompressed P-256 point has 1 + 32 + 32 = 65 bytes, so the header is 04 41.
            // The point's own first byte is 04 as well, for "uncompressed", and must not be
            // mistaken for the tag.
            wrapped.insert(wrapped.end(), point, point + length);
            return Attribute(kind, wrapped);
        }
        // Starts as null so that libcrypto allocates the number, which is freed below.
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(
            key_, kind == Kind::Modulus ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_RSA_E, &bn);
        // BN_num_bytes gives the shortest big-endian form without leading zeros: 256 bytes for a
        // 2048-bit modulus, 3 for the exponent 65537 (01 00 01).
        Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, bytes.data());
        BN_free(bn);
        return Attribute(kind, kc::BigEndianUnsignedBigInteger(std::move(bytes)));
    }
    EVP_PKEY* key_;
    std::vector<Kind> kinds_;
};

// Shares one runtime across the suite but gives each test a new session, facade, object manager
// and provider context. Tests reach the module through function and import, and steer the HSM side
// with hsm_ and hsm_public_.
class SigningTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The streams run as coroutines on this runtime, so it must be up before any test signs.
        ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime());
    }
    // The stand-in HSM signs with libcrypto on the runtime's threads, which keep per-thread state
    // there (error queue, random generators) until they end; ended here, before OpenSSL's
    // exit-time cleanup, which frees no other thread's state.
    static void TearDownTestSuite() { kestrion_sdk_common::event_loop::finalize_runtime(); }

    // The order counts: the facade has to be installed before SetUpProviderContext can ask it for
    // the object manager. The mock's default answers may follow, as nothing calls the session in
    // between that the tests rely on.
    void SetUp() override {
        session_ = std::make_shared<NiceMock<kc::testing::MockSession>>();
        // The two flags are those the standalone test turns on. With both false, an ordinary
        // private key is accepted on import and handled in software.
        facade::OpensslFacade::install_for_testing(session_, false, false);
        SetUpProviderContext();

        ON_CALL(*session_, find_key_by_private_number(_, _))
            .WillByDefault(
                [](Bytes number, kc::objects::KeyType)
                    -> kc::Pending<std::optional<kc::objects::BoxedKey>, ks::find::FindKeysError> {
                    // A number that is no key reference is answered with a parsing error and not
                    // with an empty result. This is the path an ordinary private exponent takes if
                    // it is looked up at all.
                    if (number != reference_number) {
                        co_return std::unexpected(ks::find::FindKeysError(
                            ks::find::FindKeysError::Variant::KeyReferenceParsing,
                            {kc::text_field("no key reference pattern")}));
                    }
                    // The key's number 7 is arbitrary. The signing doubles ignore which key they
                    // are given and use hsm_.key.
                    co_return std::optional<kc::objects::BoxedKey>(
                        std::make_unique<kc::testing::FakeKey>(7));
                });
        // hsm_public_ is read when the module asks and not here, so a test can set or exchange it
        // after SetUp and the next query sees the new key.
        ON_CALL(*session_, build_get_attribute_collection_builder(_))
            .WillByDefault([this](kc::objects::KeyRef) {
                return std::expected<std::unique_ptr<ks::attribute::GetAttributesBuilder>,
                                     ks::attribute::CreateGetAttributesBuilderError>(
                    std::make_unique<ScriptedAttributes>(hsm_public_.get()));
            });
        // 256 is the length of a signature by a 2048-bit RSA key. The digest argument is ignored
        // and no md is set for the signing, so these tests verify only if the module has already
        // encoded the digest for PKCS#1.
        ON_CALL(*session_, rsa_pkcs_sign(_, _, _))
            .WillByDefault([this](kc::objects::KeyRef, ks::OptionalDigest, ks::OptionalApproval) {
                return open_streams<ks::SignStatus<>,
                                    ks::rsa_pkcs::sign_verify::RsaPkcsSignStreamError,
                                    ks::rsa_pkcs::sign_verify::OperationError>(
                    256, [this](Bytes data) {
                        return hsm_.sign(std::move(data), RSA_PKCS1_PADDING, nullptr, -1);
                    });
            });
    }

    // A fresh object manager comes with every install: the provider context goes into it.
    void SetUpProviderContext() {
        // The manager belongs to the facade installed last. After another install the old handle
        // means nothing to the new manager, which is why the standalone test calls this function
        // again each time.
        auto manager = facade::OpensslFacade::object_manager();
        ASSERT_TRUE(manager);
        auto provider = kestrion_openssl_provider::context::delegation::default_provider::
            DefaultProvider::create(
                kestrion_openssl_provider::context::delegation::algorithms::all_algorithms());
        ASSERT_TRUE(provider);
        provider_context_ =
            std::make_shared<kestrion_openssl_provider::object_manager::KestrionProviderContext>(
                std::move(*provider));
        auto handle = (*manager)->add(
            kestrion_openssl_provider::object_manager::Object::of(provider_context_));
        ASSERT_TRUE(handle);
        // What OpenSSL would hold as provctx is the handle number cast to a pointer. It is not an
        // address: it may be passed to the module's functions but not dereferenced.
        provctx_ = reinterpret_cast<void*>(static_cast<std::uintptr_t>(*handle));
    }

    // Removes the facade so that the next test starts from its own install and no handle of this
    // test can be resolved there.
    void TearDown() override { facade::OpensslFacade::reset_for_testing(); }

    template <typename Fn>
    Fn* function(int operation, std::string_view name, int id) {
        // Repeats the query on each call, so the answer fits the mode of the facade installed at
        // that moment: X25519 key management, for instance, is looked up only after standalone
        // mode is on.
        int no_cache = 0;
        const OSSL_ALGORITHM* table =
            kestrion_provider_query_operation(provctx_, operation, &no_cache);
        for (; table != nullptr && table->algorithm_names != nullptr; ++table) {
            // Matches the start of the name list and takes the first hit. "RSA:" with its colon
            // cannot match "RSA-PSS:", while plain "RSA", as import passes it, relies on RSA
            // standing before RSA-PSS in the table.
            if (std::string_view(table->algorithm_names).starts_with(name)) {
                // A dispatch table ends at function id 0. The cast is right only if Fn is the type
                // that belongs to this id, which the compiler cannot check.
                for (const OSSL_DISPATCH* d = table->implementation; d->function_id != 0; ++d) {
                    if (d->function_id == id) return reinterpret_cast<Fn*>(d->function);
                }
            }
        }
        // Null means that the algorithm or the function is not offered. Callers that do not check
        // it would call through a null pointer.
        return nullptr;
    }

    // Imports `key` as key material whose private number is `number`, into a new key of ours.
    void* import(const char* algorithm, EVP_PKEY* key, const Bytes& number, int* result) {
        // Owns the exported array until the function returns. The entries copied into params below
        // still point into its data, so it must not be freed before import_key has run.
        ParamPtr exported;
        OSSL_PARAM* raw = nullptr;
        EXPECT_EQ(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &raw), 1);
        exported.reset(raw);
        // The private number has a different parameter name for each key type, and import looks
        // for the key reference under that name.
        const char* private_name =
            std::string_view(algorithm) == "EC" ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_RSA_D;
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                              OSSL_PARAM_BLD_free);
        BIGNUM* bn = BN_bin2bn(number.data(), static_cast<int>(number.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(build.get(), private_name, bn);
        // The builder keeps only a pointer to the number until the array is made here, so bn may
        // be freed after this line but not before it.
        ParamPtr replacement(OSSL_PARAM_BLD_to_param(build.get()));
        BN_free(bn);
        std::vector<OSSL_PARAM> params;
        for (const OSSL_PARAM* p = exported.get(); p->key != nullptr; ++p) {
            // Drops every private value of the real key, for RSA the primes and their companions
            // along with d. Otherwise the module would receive the true private key next to the
            // reference, and signing in software could hide a failure to use the HSM.
            if (kestrion_openssl_provider::key_management::is_private_parameter(p->key)) continue;
            params.push_back(*p);
        }
        // Copies the descriptor only and not the number behind it, so replacement too has to stay
        // alive through the import. The end marker must follow as the last element.
        params.push_back(replacement.get()[0]);
        params.push_back(OSSL_PARAM_construct_end());
        auto* new_key =
            function<OSSL_FUNC_keymgmt_new_fn>(OSSL_OP_KEYMGMT, algorithm, OSSL_FUNC_KEYMGMT_NEW);
        auto* import_key = function<OSSL_FUNC_keymgmt_import_fn>(OSSL_OP_KEYMGMT, algorithm,
                                                                 OSSL_FUNC_KEYMGMT_IMPORT);
        EXPECT_TRUE(new_key && import_key);
        void* keydata = new_key(provctx_);
        *result = import_key(keydata, OSSL_KEYMGMT_SELECT_ALL, params.data());
        // The key object is returned whatever the import answered. The caller has to free it even
        // after a refusal, and reads the outcome from result.
        return keydata;
    }

    std::shared_ptr<NiceMock<kc::testing::MockSession>> session_;
    std::shared_ptr<kestrion_openssl_provider::object_manager::KestrionProviderContext>
        provider_context_;
    void* provctx_ = nullptr;
    SoftwareHsm hsm_;
    // The public key the HSM claims to hold, kept apart from hsm_.key so that a test can let it
    // differ from the imported one.
    PkeyPtr hsm_public_;
};

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Checks a signature without the module, with an ordinary EVP key and the message itself, which
// EVP_DigestVerify hashes. Any failure gives false. For PSS the salt must be exactly as long as
// the digest, so a signature with another salt length is rejected. pctx belongs to ctx and is not
// freed separately.
bool verifies(EVP_PKEY* key, const char* md, const Bytes& message, const Bytes& signature,
              bool pss) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr) != 1) {
        return false;
    }
    if (pss) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

Bytes sha(const char* md, const Bytes& message) {
    // Sized for the largest digest and then cut to the length reported, for example from 64 to 32
    // bytes for SHA-256. Signing checks the exact digest length, so trailing zeros would matter.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &length, EVP_get_digestbyname(md),
               nullptr);
    out.resize(length);
    return out;
}

// Export callback that records parameter names and no values. Returning 1 tells the exporter that
// the data was taken; 0 would make the export fail.
int collect_names(const OSSL_PARAM params[], void* argument) {
    auto* names = static_cast<std::vector<std::string>*>(argument);
    for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) names->emplace_back(p->key);
    return 1;
}

TEST_F(SigningTest, BoundRsaKeyAnswersItsSizeInOneCallAndNeverItsPrivateHalf) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_.key = rsa.get();
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    int imported = 0;
    void* key = import("RSA", rsa.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);

    auto* get_params = function<OSSL_FUNC_keymgmt_get_params_fn>(
        OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_GET_PARAMS);
    int bits = 0, security = 0, max_size = 0;
    // All three sizes are asked for together, as the answer must fill each of them in one call.
    // For 2048 bits the signature takes 2048 / 8 = 256 bytes, and 112 is the usual security
    // strength for that length.
    OSSL_PARAM sizes[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_BITS, &bits),
                          OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_SECURITY_BITS, &security),
                          OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_MAX_SIZE, &max_size),
                          OSSL_PARAM_construct_end()};
    ASSERT_EQ(get_params(key, sizes), 1);
    EXPECT_EQ(bits, 2048);
    EXPECT_EQ(security, 112);
    EXPECT_EQ(max_size, 256);
    BIGNUM* d = nullptr;
    // A parameter with no buffer asks only for the size needed. Even that is refused for the
    // private exponent.
    OSSL_PARAM private_exponent[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_D, nullptr, 0),
                                     OSSL_PARAM_construct_end()};
    EXPECT_EQ(get_params(key, private_exponent), 0);
    BN_free(d);

    auto* export_key =
        function<OSSL_FUNC_keymgmt_export_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_EXPORT);
    std::vector<std::string> names;
    // Selecting everything succeeds but yields the public values alone, whereas asking for just
    // the private key fails below. A caller thus gets no success that silently lacks what it asked
    // for.
    ASSERT_EQ(export_key(key, OSSL_KEYMGMT_SELECT_ALL, collect_names, &names), 1);
    EXPECT_THAT(names, ::testing::Contains("n"));
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("d")));
    EXPECT_EQ(export_key(key, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, collect_names, &names), 0);

    auto* has = function<OSSL_FUNC_keymgmt_has_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_HAS);
    // The key pair counts as present although the private half lies in the HSM. OpenSSL asks this
    // before using a key to sign, and a 0 would make the key look public only.
    EXPECT_EQ(has(key, OSSL_KEYMGMT_SELECT_KEYPAIR), 1);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

TEST_F(SigningTest, SoftwareKeysSignInSoftwareAndSwappedPublicKeysAreRefused) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    auto* free_key =
        function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE);

    // Starts at -1, so a result that import did not write cannot be read as either answer.
    int imported = -1;
    // An ordinary private key (no key reference) is a software key: the software provider's,
    // as it would be without this provider, and nothing of it reaches the HSM.
    BIGNUM* d = nullptr;
    // Reads the real private exponent. BN_clear_free wipes the number when releasing it, as suits
    // private material.
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    Bytes real_d(static_cast<std::size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, real_d.data());
    BN_clear_free(d);
    // Importing the key with its own exponent makes it an ordinary private key again, though
    // without the primes, which import leaves out.
    void* software = import("RSA", rsa.get(), real_d, &imported);
    ASSERT_EQ(imported, 1);
    {
        const int op = OSSL_OP_SIGNATURE;
        auto* newctx =
            function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
        auto* init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
            op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
        auto* one_shot = function<OSSL_FUNC_signature_digest_sign_fn>(
            op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN);
        auto* freectx =
            function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);
        void* ctx = newctx(provctx_, nullptr);
        // No parameters are given, so the context signs with its default padding, PKCS#1, which is
        // also what the verification below assumes.
        ASSERT_EQ(init(ctx, "SHA256", software, nullptr), 1);
        const Bytes message = text("software");
        Bytes signature(256);
        std::size_t length = signature.size();
        ASSERT_EQ(one_shot(ctx, signature.data(), &length, signature.size(), message.data(),
                           message.size()),
                  1);
        // The signature verifies although the HSM was not asked, so it must have been made in
        // software. hsm_.key is still null in this test.
        EXPECT_EQ(hsm_.signatures, 0);
        EXPECT_TRUE(verifies(rsa.get(), "SHA256", message, signature, false));
        freectx(ctx);
    }
    free_key(software);

    // A key reference beside a public key that is not the HSM key's: taken (so that no other
    // provider takes the reference for a private key), but nothing signs with it.
    const auto refuses_to_sign = [&](const char* keymgmt, const char* signature, void* key) {
        auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(OSSL_OP_SIGNATURE, signature,
                                                               OSSL_FUNC_SIGNATURE_NEWCTX);
        auto* init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
            OSSL_OP_SIGNATURE, signature, OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
        auto* sign_init = function<OSSL_FUNC_signature_sign_init_fn>(OSSL_OP_SIGNATURE, signature,
                                                                     OSSL_FUNC_SIGNATURE_SIGN_INIT);
        auto* freectx = function<OSSL_FUNC_signature_freectx_fn>(OSSL_OP_SIGNATURE, signature,
                                                                 OSSL_FUNC_SIGNATURE_FREECTX);
        // Both ways of starting a signature are tried on one context, digest-sign and plain sign.
        // Each has to refuse at init, before any data is accepted.
        void* ctx = newctx(provctx_, nullptr);
        EXPECT_EQ(init(ctx, "SHA256", key, nullptr), 0);
        EXPECT_EQ(sign_init(ctx, key, nullptr), 0);
        freectx(ctx);
        // Frees the key it was given, so callers must not use or free it afterwards.
        function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, keymgmt, OSSL_FUNC_KEYMGMT_FREE)(key);
    };
    // The number leads to the HSM key made from rsa, but the public half comes from other, so the
    // moduli differ.
    void* swapped = import("RSA", other.get(), reference_number, &imported);
    EXPECT_EQ(imported, 1);
    refuses_to_sign("RSA:", "RSA:", swapped);

    // The same for EC: the point must be the HSM key's point.
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PkeyPtr ec_other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // From here the attribute double answers with the EC key's point. The RSA keys above have been
    // freed by now, so none of them meets the change.
    hsm_public_.reset(EVP_PKEY_dup(ec.get()));
    auto* free_ec =
        function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "EC:", OSSL_FUNC_KEYMGMT_FREE);
    void* swapped_ec = import("EC", ec_other.get(), reference_number, &imported);
    EXPECT_EQ(imported, 1);
    refuses_to_sign("EC:", "ECDSA", swapped_ec);
    // The counterpart with the matching point. Import answers 1 in both cases, so a mismatch shows
    // only when a signature is started.
    free_ec(import("EC", ec.get(), reference_number, &imported));
    EXPECT_EQ(imported, 1);
}

TEST_F(SigningTest, RsaDigestSignHashesHereSignsOnceAndCopiesFinishIndependently) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_.key = rsa.get();
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    int imported = 0;
    void* key = import("RSA", rsa.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);

    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
    auto* update = function<OSSL_FUNC_signature_digest_sign_update_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE);
    auto* final = function<OSSL_FUNC_signature_digest_sign_final_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL);
    auto* dupctx = function<OSSL_FUNC_signature_dupctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_DUPCTX);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);
    auto* get_ctx_params = function<OSSL_FUNC_signature_get_ctx_params_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS);
    ASSERT_TRUE(newctx && init && update && final && dupctx && freectx && get_ctx_params);

    void* ctx = newctx(provctx_, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(init(ctx, "SHA256", key, nullptr), 1);
    const Bytes first = text("hello "), second = text("world");
    ASSERT_EQ(update(ctx, first.data(), first.size()), 1);
    ASSERT_EQ(update(ctx, second.data(), second.size()), 1);
    std::size_t length = 0;
    // A null buffer asks for the length. It must neither finish the operation nor sign, as the
    // count of 0 below shows; the context is still open for the copy and for its own final.
    ASSERT_EQ(final(ctx, nullptr, &length, 0), 1);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(hsm_.signatures, 0);

    // Copied after both updates, so the copy has to carry the running hash of "hello world" and be
    // able to finish without the original.
    void* copy = dupctx(ctx);
    ASSERT_NE(copy, nullptr);
    Bytes signature(length);
    // Too small: nothing is consumed, the operation stays open.
    ASSERT_EQ(final(copy, signature.data(), &length, 255), 0);
    // The size check comes before the HSM is asked. Signing first and failing afterwards would
    // spend a signature that nobody receives.
    EXPECT_EQ(hsm_.signatures, 0);
    // The same copy now succeeds with 256 bytes, which shows that the refusal before left the hash
    // unfinished.
    ASSERT_EQ(final(copy, signature.data(), &length, signature.size()), 1);
    EXPECT_TRUE(verifies(rsa.get(), "SHA256", text("hello world"), signature, false));
    Bytes original(256);
    ASSERT_EQ(final(ctx, original.data(), &length, original.size()), 1);
    EXPECT_TRUE(verifies(rsa.get(), "SHA256", text("hello world"), original, false));
    // One signature for each of the two contexts. The length query and the refused attempt added
    // nothing.
    EXPECT_EQ(hsm_.signatures, 2);
    // A finished operation signs nothing more.
    EXPECT_EQ(final(ctx, original.data(), &length, original.size()), 0);

    unsigned char id[64];
    OSSL_PARAM query[] = {
        OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, id, sizeof(id)),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(get_ctx_params(copy, query), 1);
    // return_size tells how much of the 64-byte buffer was filled. Those bytes must equal the
    // encoded identifier for PKCS#1 with SHA-256, the form that is placed in a certificate beside
    // the signature.
    EXPECT_EQ(Bytes(id, id + query[0].return_size),
              sig::rsa_pkcs1_algorithm_id(sig::DigestMechanism::DigestSha256));
    // A context not yet used needs no software context, nor does its copy, until it verifies.
    auto* verify_init = function<OSSL_FUNC_signature_digest_verify_init_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT);
    auto* verify_update = function<OSSL_FUNC_signature_digest_verify_update_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE);
    auto* verify_final = function<OSSL_FUNC_signature_digest_verify_final_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL);
    ASSERT_TRUE(verify_init && verify_update && verify_final);
    const Bytes message = text("hello world");
    void* unused = newctx(provctx_, nullptr);
    ASSERT_NE(unused, nullptr);
    void* unused_copy = dupctx(unused);
    ASSERT_NE(unused_copy, nullptr);
    // The original goes before the copy is used, so the copy may not lean on anything the original
    // owned.
    freectx(unused);
    // Verification works with the HSM key too, since it needs the public half only. The signature
    // checked is the one the copy made above.
    ASSERT_EQ(verify_init(unused_copy, "SHA256", key, nullptr), 1);
    ASSERT_EQ(verify_update(unused_copy, message.data(), message.size()), 1);
    EXPECT_EQ(verify_final(unused_copy, signature.data(), signature.size()), 1);
    freectx(unused_copy);
    freectx(copy);
    freectx(ctx);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

// EVP_DigestSignInit and EVP_PKEY_sign_init on a used context pass no key: the operation starts
// over with the key the context has; a context that never had one is refused.
TEST_F(SigningTest, ReinitialisingWithoutAKeyStartsOverWithTheContextsKey) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_.key = rsa.get();
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    int imported = 0;
    void* key = import("RSA", rsa.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);

    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* digest_init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
    auto* update = function<OSSL_FUNC_signature_digest_sign_update_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE);
    auto* final = function<OSSL_FUNC_signature_digest_sign_final_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL);
    auto* sign_init =
        function<OSSL_FUNC_signature_sign_init_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_SIGN_INIT);
    auto* sign = function<OSSL_FUNC_signature_sign_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_SIGN);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);
    ASSERT_TRUE(newctx && digest_init && update && final && sign_init && sign && freectx);

    void* fresh = newctx(provctx_, nullptr);
    // Without a key given or remembered there is nothing to start with, so both kinds of init
    // refuse. The context itself remains valid and still has to be freed.
    EXPECT_EQ(digest_init(fresh, "SHA256", nullptr, nullptr), 0);
    EXPECT_EQ(sign_init(fresh, nullptr, nullptr), 0);
    freectx(fresh);

    void* ctx = newctx(provctx_, nullptr);
    const Bytes message = text("signed twice");
    Bytes signature(256);
    std::size_t length = 0;
    // The first round passes the key, the second passes null and must fall back on the remembered
    // one. The cast gives both list elements the type void*, which the loop needs.
    for (void* given : {key, static_cast<void*>(nullptr)}) {
        // Starting over must also clear the hash and the finished state of the round before.
        // Otherwise the second signature would cover the message twice, or final would refuse.
        ASSERT_EQ(digest_init(ctx, "SHA384", given, nullptr), 1);
        ASSERT_EQ(update(ctx, message.data(), message.size()), 1);
        ASSERT_EQ(final(ctx, signature.data(), &length, signature.size()), 1);
        EXPECT_TRUE(verifies(rsa.get(), "SHA384", message, signature, false));
    }
    // A one-shot sign after a digest-sign on the same context, again without the key (the
    // digest set before still applies).
    ASSERT_EQ(sign_init(ctx, nullptr, nullptr), 1);
    // Plain sign takes a finished digest. It has to be SHA-384, 48 bytes, to fit the digest the
    // context kept from the loop.
    const Bytes digest = sha("SHA384", message);
    ASSERT_EQ(sign(ctx, signature.data(), &length, signature.size(), digest.data(), digest.size()),
              1);
    // Two digest-signs from the loop and one plain sign.
    EXPECT_EQ(hsm_.signatures, 3);
    freectx(ctx);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

TEST_F(SigningTest, OneShotSignDefaultsToPkcs1AndChecksTheBufferFirst) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_.key = rsa.get();
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    int imported = 0;
    void* key = import("RSA", rsa.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);
    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* init =
        function<OSSL_FUNC_signature_sign_init_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_SIGN_INIT);
    auto* set = function<OSSL_FUNC_signature_set_ctx_params_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS);
    auto* sign = function<OSSL_FUNC_signature_sign_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_SIGN);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);

    void* ctx = newctx(provctx_, nullptr);
    // Starts without a digest, which is set afterwards as a parameter. The order is allowed
    // because the digest is needed only when sign checks its input.
    ASSERT_EQ(init(ctx, key, nullptr), 1);
    char sha256[] = "SHA256";
    // A size of 0 lets OpenSSL measure the string itself. The text sits in a writable array
    // because the constructor takes a plain char pointer.
    OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, sha256, 0),
                           OSSL_PARAM_construct_end()};
    ASSERT_EQ(set(ctx, digest), 1);
    char properties[] = "x";
    OSSL_PARAM unknown[] = {OSSL_PARAM_construct_utf8_string("properties", properties, 0),
                            OSSL_PARAM_construct_end()};
    // A parameter the module cannot honour is refused instead of ignored, so a caller is not left
    // believing that it took effect. The digest set before survives the refusal, as the signature
    // below shows.
    EXPECT_EQ(set(ctx, unknown), 0);

    const Bytes hash = sha("SHA256", text("message"));
    std::size_t length = 0;
    ASSERT_EQ(sign(ctx, nullptr, &length, 0, hash.data(), hash.size()), 1);
    ASSERT_EQ(length, 256u);
    Bytes signature(256);
    // One byte short of 256 fails, and the count shows that the HSM was not asked.
    EXPECT_EQ(sign(ctx, signature.data(), &length, 255, hash.data(), hash.size()), 0);
    EXPECT_EQ(hsm_.signatures, 0);
    // The context expects a SHA-256 digest of 32 bytes, so 20 bytes are refused although the
    // buffer is large enough. This too happens before the HSM is reached.
    EXPECT_EQ(sign(ctx, signature.data(), &length, 256, hash.data(), 20), 0);
    EXPECT_EQ(hsm_.signatures, 0);
    // Neither refusal has used up the context, so the same call with fitting sizes goes through.
    ASSERT_EQ(sign(ctx, signature.data(), &length, 256, hash.data(), hash.size()), 1);
    EXPECT_EQ(hsm_.signatures, 1);
    EXPECT_TRUE(verifies(rsa.get(), "SHA256", text("message"), signature, false));
    freectx(ctx);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

TEST_F(SigningTest, PssOneShotDigestSignSendsOneSignatureWithTheDigestLengthSalt) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    hsm_.key = rsa.get();
    hsm_public_.reset(EVP_PKEY_dup(rsa.get()));
    // The module hashes the message itself and sends only the digest, but has to name the hash and
    // the salt length, since the HSM builds the PSS padding. The salt received here is used for
    // the real signature, so a wrong one makes the verification fail.
    ON_CALL(*session_, rsa_pkcs_pss_sign_with_no_digest(_, _, _, _))
        .WillByDefault([this](kc::objects::KeyRef, std::size_t salt, kc::HashAlgorithm hash,
                              ks::OptionalApproval) {
            EXPECT_EQ(hash, kc::HashAlgorithm::Sha256);
            return open_streams<ks::SignStatus<>, ks::rsa_pkcs_pss::RsaPkcsPssSignStreamError,
                                ks::rsa_pkcs_pss::OperationError>(256, [this, salt](Bytes digest) {
                return hsm_.sign(std::move(digest), RSA_PKCS1_PSS_PADDING, "SHA256",
                                 static_cast<int>(salt));
            });
        });
    int imported = 0;
    void* key = import("RSA", rsa.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);
    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
    auto* digest_sign =
        function<OSSL_FUNC_signature_digest_sign_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN);
    auto* get_ctx_params = function<OSSL_FUNC_signature_get_ctx_params_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);

    void* ctx = newctx(provctx_, nullptr);
    char pss[] = "pss", digest_salt[] = "digest";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, pss, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, digest_salt, 0),
        OSSL_PARAM_construct_end()};
    // Parameters given at init take effect at once, so no separate set call is needed. "SHA2-256"
    // checks that the digest's other name is understood as well as "SHA256".
    ASSERT_EQ(init(ctx, "SHA2-256", key, params), 1);
    const Bytes message = text("a handshake transcript");
    Bytes signature(256);
    std::size_t length = signature.size();
    ASSERT_EQ(digest_sign(ctx, signature.data(), &length, signature.size(), message.data(),
                          message.size()),
              1);
    EXPECT_EQ(hsm_.signatures, 1);
    // Accepts only a salt as long as the digest, so this confirms that "digest" reached the
    // signature as 32 bytes.
    EXPECT_TRUE(verifies(rsa.get(), "SHA256", message, signature, true));

    unsigned char id[128];
    int salt = 0;
    OSSL_PARAM query[] = {
        OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, id, sizeof(id)),
        OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, &salt),
        OSSL_PARAM_construct_end()};
    ASSERT_EQ(get_ctx_params(ctx, query), 1);
    // The salt length was given as the word "digest" but is read back as the number it stands for
    // with SHA-256.
    EXPECT_EQ(salt, 32);
    // For PSS the identifier carries the parameters as well, so it has to name SHA-256 in both
    // places and the salt of 32. A verifier reads the salt length from there, and a wrong value
    // would spoil an otherwise good signature.
    EXPECT_EQ(Bytes(id, id + query[0].return_size),
              sig::rsa_pss_algorithm_id(sig::DigestMechanism::DigestSha256,
                                        sig::DigestMechanism::DigestSha256, 32));
    freectx(ctx);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

TEST_F(SigningTest, EcdsaTakesTheDigestAfterInitAndSignsDigestsAndMessages) {
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    hsm_.key = ec.get();
    hsm_public_.reset(EVP_PKEY_dup(ec.get()));
    // The stream announces 64 bytes, the plain length of r and s together, while the signature the
    // module hands to OpenSSL is DER and may be longer. The buffer sizes below therefore go by the
    // DER limit and not by this number.
    ON_CALL(*session_, ecdsa_sign_with_no_digest(_, _))
        .WillByDefault([this](kc::objects::KeyRef, ks::OptionalApproval) {
            return open_streams<
                ks::SignStatus<std::unique_ptr<ks::ecdsa::sign_verify::EcdsaSignature>>,
                ks::ecdsa::sign_verify::EcdsaSignStreamError,
                ks::ecdsa::sign_verify::OperationError>(64, [this](Bytes digest) {
                return std::unique_ptr<ks::ecdsa::sign_verify::EcdsaSignature>(
                    std::make_unique<SoftwareEcdsaSignature>(
                        hsm_.sign(std::move(digest), 0, nullptr, -1)));
            });
        });
    int imported = 0;
    void* key = import("EC", ec.get(), reference_number, &imported);
    ASSERT_EQ(imported, 1);
    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "ECDSA", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* sign_init =
        function<OSSL_FUNC_signature_sign_init_fn>(op, "ECDSA", OSSL_FUNC_SIGNATURE_SIGN_INIT);
    auto* set = function<OSSL_FUNC_signature_set_ctx_params_fn>(op, "ECDSA",
                                                                OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS);
    auto* sign = function<OSSL_FUNC_signature_sign_fn>(op, "ECDSA", OSSL_FUNC_SIGNATURE_SIGN);
    auto* digest_init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
        op, "ECDSA", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
    auto* digest_sign =
        function<OSSL_FUNC_signature_digest_sign_fn>(op, "ECDSA", OSSL_FUNC_SIGNATURE_DIGEST_SIGN);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "ECDSA", OSSL_FUNC_SIGNATURE_FREECTX);

    void* ctx = newctx(provctx_, nullptr);
    ASSERT_EQ(sign_init(ctx, key, nullptr), 1);
    char sha384[] = "SHA384";
    OSSL_PARAM digest[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, sha384, 0),
                           OSSL_PARAM_construct_end()};
    // The digest arrives after init, as the test's name says. SHA-384 gives 48 bytes, more than
    // P-256 can use; ECDSA takes the leftmost 32 on both the signing and the verifying side.
    ASSERT_EQ(set(ctx, digest), 1);
    const Bytes hash = sha("SHA384", text("certificate"));
    std::size_t length = 0;
    ASSERT_EQ(sign(ctx, nullptr, &length, 0, hash.data(), hash.size()), 1);
    // The largest DER signature for P-256: each number takes up to 33 bytes with a leading zero,
    // plus 2 for its header, and the sequence adds 2, so 2 * 35 + 2 = 72.
    ASSERT_EQ(length, 72u);
    Bytes signature(length);
    // 71 bytes are refused although many signatures would fit. The real length is known only after
    // signing, so the check has to use the maximum to keep the HSM from signing for nothing.
    EXPECT_EQ(sign(ctx, signature.data(), &length, 71, hash.data(), hash.size()), 0);
    EXPECT_EQ(hsm_.signatures, 0);
    ASSERT_EQ(sign(ctx, signature.data(), &length, signature.size(), hash.data(), hash.size()), 1);
    // Cut to the length that was written. Bytes left over after the DER structure would make the
    // verification fail.
    signature.resize(length);
    EXPECT_TRUE(verifies(ec.get(), "SHA384", text("certificate"), signature, false));
    freectx(ctx);

    // A new context for the second way of signing, in which the module receives the whole message
    // and hashes it itself.
    ctx = newctx(provctx_, nullptr);
    ASSERT_EQ(digest_init(ctx, "SHA256", key, nullptr), 1);
    const Bytes message = text("TLS 1.3, server CertificateVerify");
    Bytes streamed(72);
    length = streamed.size();
    ASSERT_EQ(
        digest_sign(ctx, streamed.data(), &length, streamed.size(), message.data(), message.size()),
        1);
    streamed.resize(length);
    // One signature from the plain sign and one from here. The length query and the refused call
    // are not in the count.
    EXPECT_EQ(hsm_.signatures, 2);
    EXPECT_TRUE(verifies(ec.get(), "SHA256", message, streamed, false));
    freectx(ctx);
    function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "EC:", OSSL_FUNC_KEYMGMT_FREE)(key);
}

TEST_F(SigningTest, KeyDataDecidesDelegationOnceAndTakesOnlyKeyManagementAlgorithms) {
    using kestrion_openssl_provider::facade::objects::KeymgmtKeyDataInner;
    namespace algorithms = kestrion_openssl_provider::context::delegation::algorithms;
    // Created directly, without a native key and without the object manager, so the state rules
    // can be checked alone.
    KeymgmtKeyDataInner data(provider_context_, nullptr, algorithms::KeymgmtAlgorithm::Rsa);
    EXPECT_FALSE(data.get_hsm_key());
    EXPECT_FALSE(data.get_key_size_bits());
    EXPECT_FALSE(data.maybe_should_delegate());
    // Writing "undecided" over "undecided" changes nothing and is allowed. The next two calls make
    // the decision and repeat it, which is allowed as well, so callers need not check first
    // whether it was already made.
    EXPECT_TRUE(data.set_maybe_should_delegate(std::nullopt));
    EXPECT_FALSE(data.maybe_should_delegate());
    EXPECT_TRUE(data.set_maybe_should_delegate(true));
    EXPECT_TRUE(data.set_maybe_should_delegate(true));
    // Once made, the decision can be neither reversed nor cleared. Otherwise a key treated as a
    // software key at one moment could be treated as an HSM key at the next.
    auto changed = data.set_maybe_should_delegate(false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              "Internal error: Cannot change maybe_should_delegate from true to false");
    auto cleared = data.set_maybe_should_delegate(std::nullopt);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(),
              "Internal error: Cannot clear maybe_should_delegate (currently true)");

    // The category is checked before the object is registered, so a signature algorithm does not
    // get as far as receiving a handle.
    auto wrong = KeymgmtKeyDataInner::new_and_add_to_object_manager(
        provider_context_, nullptr, algorithms::Algorithm(algorithms::SignatureAlgorithm::Rsa));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Invalid algorithm type: expected KEYMGMT, got SIGNATURE");
}

TEST_F(SigningTest, StandaloneModeForwardsSoftwareKeysOnlyWithEphemeralSoftwareKeys) {
    PkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    Bytes real_d(static_cast<std::size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, real_d.data());
    BN_clear_free(d);
    // Looked up before the facade is exchanged and used after it as well. The pointer is to a
    // function of the module and does not belong to one install.
    auto* free_key =
        function<OSSL_FUNC_keymgmt_free_fn>(OSSL_OP_KEYMGMT, "RSA:", OSSL_FUNC_KEYMGMT_FREE);

    // Standalone mode without software keys. The install replaces the facade from SetUp, so the
    // provider context has to be registered anew and provctx_ changes.
    facade::OpensslFacade::install_for_testing(session_, true, false);
    SetUpProviderContext();
    int imported = -1;
    // The import must be refused, but the key object exists all the same and is freed at once.
    free_key(import("RSA", rsa.get(), real_d, &imported));
    EXPECT_EQ(imported, 0);
    auto* x25519_gen_init = function<OSSL_FUNC_keymgmt_gen_init_fn>(OSSL_OP_KEYMGMT, "X25519",
                                                                    OSSL_FUNC_KEYMGMT_GEN_INIT);
    ASSERT_NE(x25519_gen_init, nullptr);
    // Key generation is refused the same way: the algorithm is listed in standalone mode, yet no
    // generation context is handed out. An ephemeral X25519 key would be a software key too.
    EXPECT_EQ(x25519_gen_init(provctx_, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr), nullptr);

    // The second flag now allows software keys. Everything refused above has to work with it, so
    // the refusals came from the mode and not from the key or the parameters.
    facade::OpensslFacade::install_for_testing(session_, true, true);
    SetUpProviderContext();
    void* key = import("RSA", rsa.get(), real_d, &imported);
    ASSERT_EQ(imported, 1);
    const int op = OSSL_OP_SIGNATURE;
    auto* newctx = function<OSSL_FUNC_signature_newctx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_NEWCTX);
    auto* init = function<OSSL_FUNC_signature_digest_sign_init_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT);
    auto* update = function<OSSL_FUNC_signature_digest_sign_update_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE);
    auto* final = function<OSSL_FUNC_signature_digest_sign_final_fn>(
        op, "RSA:", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL);
    auto* freectx =
        function<OSSL_FUNC_signature_freectx_fn>(op, "RSA:", OSSL_FUNC_SIGNATURE_FREECTX);
    void* ctx = newctx(provctx_, nullptr);
    ASSERT_EQ(init(ctx, "SHA256", key, nullptr), 1);
    const Bytes message = text("software");
    ASSERT_EQ(update(ctx, message.data(), message.size()), 1);
    Bytes signature(256);
    std::size_t length = signature.size();
    ASSERT_EQ(final(ctx, signature.data(), &length, signature.size()), 1);
    // The signature comes from the software provider in this mode too, and the message was passed
    // on through update and final instead of in one call.
    EXPECT_EQ(hsm_.signatures, 0);
    EXPECT_TRUE(verifies(rsa.get(), "SHA256", message, signature, false));
    freectx(ctx);
    free_key(key);

    // The same function pointer as before, but with the new provctx_. The generation context
    // returned is released through gen_cleanup without generating a key.
    void* gen = x25519_gen_init(provctx_, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr);
    ASSERT_NE(gen, nullptr);
    function<OSSL_FUNC_keymgmt_gen_cleanup_fn>(OSSL_OP_KEYMGMT, "X25519",
                                               OSSL_FUNC_KEYMGMT_GEN_CLEANUP)(gen);
}

}  // namespace
