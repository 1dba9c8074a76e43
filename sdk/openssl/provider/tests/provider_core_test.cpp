// The catalogue, the private software-provider context, the object manager and the operation
// context objects, against the OpenSSL of this machine.
#include <gtest/gtest.h>
#include <openssl/core_dispatch.h>

#include <set>
#include <thread>

#include "kestrion_openssl_provider/algorithms.hpp"
#include "kestrion_openssl_provider/default_provider.hpp"
#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/object_manager.hpp"
#include "kestrion_openssl_provider/operation_contexts.hpp"

namespace {
using namespace kestrion_openssl_provider;
using namespace kestrion_openssl_provider::context::delegation::algorithms;
using context::delegation::default_provider::DefaultProvider;
using context::error::ObjectManagerError;
using context::operation_contexts::CipherContextData;
using context::operation_contexts::DigestContextData;
using object_manager::KestrionProviderContext;
using object_manager::Object;
using object_manager::ObjectManager;

// Tests the layers below the module's entry points, using the default provider of the linked
// OpenSSL. The catalogue from all_algorithms feeds DefaultProvider::create, the loaded provider
// goes into a KestrionProviderContext, and that context is what the object manager stores and what
// the operation contexts refer back to. make_provider_context builds this chain afresh for a test,
// so a test can drop its context without touching another's. Two tests expect the answer "Library
// is not initialized" and so depend on no facade being installed in this process. Native contexts
// must be freed while their provider context still lives.
std::shared_ptr<KestrionProviderContext> make_provider_context() {
    auto provider = DefaultProvider::create(all_algorithms());
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function returning a shared_ptr. By default gtest reports the exception as a failure of the
    // calling test.
    if (!provider) throw std::runtime_error(provider.error().message());
    return std::make_shared<KestrionProviderContext>(std::move(*provider));
}

TEST(Catalogue, HoldsSeventyFiveDistinctEntriesInCachingOrder) {
    const auto all = all_algorithms();
    ASSERT_EQ(all.size(), 75u);
    // The key is the pair of category and variant, because a variant number alone repeats between
    // categories: RSA as key management and RSA as a signature must count as two entries.
    std::set<std::pair<int, int>> distinct;
    for (const auto a : all) distinct.emplace(static_cast<int>(a.category), a.variant);
    EXPECT_EQ(distinct.size(), 75u);
    // Sampled positions pin the order as well as the content. An entry inserted before index 10,
    // for example, would move Aes128Ecb to 11 and fail here even if the count were adjusted.
    EXPECT_EQ(all[10], Algorithm(CipherAlgorithm::Aes128Ecb));
    EXPECT_EQ(all[19], Algorithm(CipherAlgorithm::Aes128Gcm));
    EXPECT_EQ(all[all.size() - 3], Algorithm(DecoderAlgorithm::EncryptedPrivateKeyInfoDerToDer));
    EXPECT_EQ(all.back(), Algorithm(DecoderAlgorithm::SubjectPublicKeyInfoDerToEd25519));
}

TEST(Catalogue, NamesCategoriesAndSingleVariantMatching) {
    struct Case {
        Algorithm algorithm;
        std::string_view name;
        std::string_view category;
    };
    // Typed enumerators convert to Algorithm and bring their category with them. The MAC built
    // from the bare number 7 must still be named HMAC, just as number 3 compares equal to Hmac
    // below and number 9 finds the MAC functions in the provider test: for this category the
    // number does not select a variant.
    const Case cases[] = {
        {KeymgmtAlgorithm::Dhx, "DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "KEYMGMT"},
        {SignatureAlgorithm::Rsa, "RSA:rsaEncryption:1.2.840.113549.1.1.1", "SIGNATURE"},
        {DigestAlgorithm::Sha256, "SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", "DIGEST"},
        {Algorithm(Category::Mac, 7), "HMAC", "MAC"},
        {Algorithm(Category::Kdf, 5), "TLS1-PRF", "KDF"},
        {StoreAlgorithm::File, "file", "STORE"},
        {DecoderAlgorithm::DhDerToDh, "DH", "DECODER"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.algorithm.as_str(), c.name);
        EXPECT_EQ(category_name(c.algorithm.category), c.category);
        // The formatter must print the same full name list as as_str, since error messages are
        // built with it and other tests compare them literally.
        EXPECT_EQ(fmt::format("{}", c.algorithm), c.name);
    }
    EXPECT_EQ(Algorithm(Category::Mac, 3), Algorithm(MacAlgorithm::Hmac));
    // Equality has to include the category. Both sides are RSA, but one names key management and
    // the other signatures, and mixing them up would look up functions in the wrong table.
    EXPECT_NE(Algorithm(KeymgmtAlgorithm::Rsa), Algorithm(SignatureAlgorithm::Rsa));
    EXPECT_EQ(decoder_property(DecoderAlgorithm::DhDerToDh), "input=der,structure=dh");
}

TEST(DefaultProvider, CachesEveryEntryTheLinkedOpenSslOffers) {
    auto provider = DefaultProvider::create(all_algorithms());
    ASSERT_TRUE(provider) << provider.error().message();
    // Two dereferences: the first opens the expected result, the second the owning pointer inside
    // it.
    const auto& p = **provider;
    // OpenSSL 3.0 has no EC KEM: that optional entry alone may be missing.
    EXPECT_GE(p.size(), 72u);
    // The size check gives only a lower bound and cannot tell which entry is absent. This loop
    // names each required entry that the provider failed to offer, and passes over the optional
    // ones.
    for (const auto a : all_algorithms()) {
        if (!is_optional(a)) {
            EXPECT_TRUE(p.offers(a)) << a.as_str();
        }
    }
    EXPECT_NE(p.find_algorithm_function(DigestAlgorithm::Sha256, OSSL_FUNC_DIGEST_NEWCTX), nullptr);
    EXPECT_NE(p.find_algorithm_function(Algorithm(Category::Mac, 9), OSSL_FUNC_MAC_NEWCTX),
              nullptr);
    // An id the algorithm's table does not hold answers null. The delegation frame turns this null
    // into its "Function not found" error.
    EXPECT_EQ(p.find_algorithm_function(DigestAlgorithm::Sha256, 9999), nullptr);
    EXPECT_NE(p.delegate_ptr(), nullptr);
    // The RSA decoder of the "rsa" structure, not the PrivateKeyInfo one.
    const auto rsa =
        p.find_algorithm_function(DecoderAlgorithm::RsaDerToRsa, OSSL_FUNC_DECODER_NEWCTX);
    const auto pki = p.find_algorithm_function(DecoderAlgorithm::PrivateKeyInfoDerToRsa,
                                               OSSL_FUNC_DECODER_NEWCTX);
    // A lookup that ignored the structure property and took the first RSA decoder for both entries
    // would return the same address twice. The non-null check comes first so that one missing
    // decoder cannot pass as a difference.
    ASSERT_NE(rsa, nullptr);
    EXPECT_NE(rsa, pki);
}

TEST(ObjectManager, LookupsCheckHandleAndKind) {
    ObjectManager manager;
    auto context = make_provider_context();
    const auto handle = manager.add(Object::of(context));
    ASSERT_TRUE(handle);
    // Handles travel to OpenSSL cast to pointers, as provctx_ does in the signing tests, so 0 must
    // stay free to mean null.
    EXPECT_NE(*handle, 0u);

    auto found = manager.get<KestrionProviderContext>(*handle);
    ASSERT_TRUE(found);
    // Comparing addresses shows that the manager hands back the stored object itself and not a
    // copy.
    EXPECT_EQ(found->get(), context.get());

    auto zero = manager.get<KestrionProviderContext>(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Object handle 0 not found");

    // The handle exists, so the error must be about the kind and name both the expected and the
    // stored one. Returning the pointer regardless would let a caller treat a provider context as
    // a cipher context.
    auto wrong = manager.get<CipherContextData>(*handle);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(
        wrong.error().message(),
        fmt::format(
            "Object handle {} has wrong type, expected CipherContext, got KestrionProviderContext",
            *handle));

    // Removal takes effect at once: the next lookup fails, and a second removal reports
    // InvalidHandle instead of succeeding quietly, which lets a caller notice a double free of a
    // handle.
    ASSERT_TRUE(manager.remove(*handle));
    EXPECT_FALSE(manager.get<KestrionProviderContext>(*handle));
    auto again = manager.remove(*handle);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ObjectManagerError::Kind::InvalidHandle);
}

// Each handle is removed before the next add, which is when a manager that recycled numbers would
// repeat one. With fresh numbers a stale handle held by the host cannot come to mean a newer
// object.
TEST(ObjectManager, HandlesAreNeverReusedAndAReservedHandleStaysReachable) {
    ObjectManager manager;
    auto context = make_provider_context();
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 100; ++i) {
        auto h = manager.add(Object::of(context));
        ASSERT_TRUE(h);
        EXPECT_TRUE(seen.insert(*h).second);
        ASSERT_TRUE(manager.remove(*h));
    }
    // The reserved number is one that was already handed out and removed. Storing an object under
    // it explicitly must work, and a hundred ordinary adds afterwards must leave it reachable.
    const std::uint64_t reserved = *seen.begin();
    manager.add_object_with_handle(Object::of(context), reserved);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(manager.add(Object::of(context)));
    auto found = manager.get<KestrionProviderContext>(reserved);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), context.get());
}

TEST(ObjectManager, ConcurrentAddGetRemove) {
    ObjectManager manager;
    auto context = make_provider_context();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread works only on handles it added itself, so 8 threads times 500 rounds must
        // end with an empty manager. An ASSERT that fails in here leaves just this lambda, not the
        // test.
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto h = manager.add(Object::of(context));
                ASSERT_TRUE(h);
                ASSERT_TRUE(manager.get<KestrionProviderContext>(*h));
                ASSERT_TRUE(manager.remove(*h));
            }
        });
    }
    // Join before reading the size and before the manager goes out of scope, since the threads
    // hold references to it.
    for (auto& t : threads) t.join();
    EXPECT_EQ(manager.size(), 0u);
}

TEST(OperationContexts, WrongCategoryIsRefusedAndMissingFacadeFreesTheNativeContext) {
    auto context = make_provider_context();
    const auto& provider = context->default_provider();
    // The lookup returns a generic function pointer, so the cast must match the digest newctx
    // signature. Its argument is the default provider's own context, obtained from delegate_ptr,
    // and not our KestrionProviderContext.
    auto newctx = reinterpret_cast<void* (*)(void*)>(
        provider.find_algorithm_function(DigestAlgorithm::Sha256, OSSL_FUNC_DIGEST_NEWCTX));
    ASSERT_NE(newctx, nullptr);

    void* native = newctx(context->delegate_ptr());
    ASSERT_NE(native, nullptr);
    auto wrong = context::operation_contexts::AsymCipherContextData::new_and_add_to_object_manager(
        context, native, DigestAlgorithm::Sha256);
    // A category refusal leaves the native context with the caller, which is why the same pointer
    // can be passed on to the second attempt below.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Invalid algorithm type: expected ASYM_CIPHER, got DIGEST");

    // No facade here: the context is released through the living provider context at once.
    auto unregistered =
        DigestContextData::new_and_add_to_object_manager(context, native, DigestAlgorithm::Sha256);
    // By now the native context has been released by the failed registration, so it must not be
    // freed or used again here.
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().message(), "Library is not initialized");
}

TEST(OperationContexts, ContextOutlivingItsProviderContextIsNotFreedThroughIt) {
    auto context = make_provider_context();
    auto newctx =
        reinterpret_cast<void* (*)(void*)>(context->default_provider().find_algorithm_function(
            DigestAlgorithm::Sha256, OSSL_FUNC_DIGEST_NEWCTX));
    auto freectx =
        reinterpret_cast<void (*)(void*)>(context->default_provider().find_algorithm_function(
            DigestAlgorithm::Sha256, OSSL_FUNC_DIGEST_FREECTX));
    void* native = newctx(context->delegate_ptr());
    {
        DigestContextData data(context, native, DigestAlgorithm::Sha256);
        // The data refers to its provider context weakly: it can tell whether the owner still
        // lives without keeping it alive.
        EXPECT_FALSE(data.owner().expired());
    }  // freed by the cleanup here
    void* second = newctx(context->delegate_ptr());
    auto data = std::make_unique<DigestContextData>(context, second, DigestAlgorithm::Sha256);
    // The data will not free its native context once the owner has gone, so the test does it while
    // freectx can still be called. From here on data holds a stale pointer that its destructor
    // must leave alone.
    freectx(second);  // released by hand: the provider context goes first
    // Drops the last strong reference, which takes the default provider with it. If the data held
    // a strong reference, the owner would not be expired on the next line.
    context.reset();
    EXPECT_TRUE(data->owner().expired());
    data.reset();  // must not call into the unloaded provider
}

}  // namespace

namespace {
using kestrion_openssl_provider::context::delegation::operations::common::
    call_delegation_function_typed;
using kestrion_openssl_provider::context::delegation::operations::common::free_handle;

TEST(DelegationFrame, CallsTheSoftwareProviderOrReportsTheMissingFunction) {
    auto context = make_provider_context();
    // The frame looks the function up by algorithm and id, casts it to the given type and passes
    // it to the lambda. The text "digest_newctx" serves the error message, while the id decides
    // which function is called.
    auto created = call_delegation_function_typed<OSSL_FUNC_digest_newctx_fn>(
        DigestAlgorithm::Sha256, "digest_newctx", OSSL_FUNC_DIGEST_NEWCTX, *context,
        [&](OSSL_FUNC_digest_newctx_fn* fn) { return fn(context->delegate_ptr()); });
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_NE(*created, nullptr);
    // Takes over the created context. Being declared after context, data is destroyed first, so
    // the native context is freed while its provider is still loaded.
    DigestContextData data(context, *created, DigestAlgorithm::Sha256);

    auto init = call_delegation_function_typed<OSSL_FUNC_digest_init_fn>(
        DigestAlgorithm::Sha256, "digest_init", OSSL_FUNC_DIGEST_INIT, *context,
        [&](OSSL_FUNC_digest_init_fn* fn) {
            // The native context is used under the mutex of its data object, so that two calls on
            // one context cannot overlap.
            std::lock_guard lock(data.mutex());
            return fn(data.native(), nullptr);
        });
    // Two results are nested here: the expected says that the function was found and called, and
    // the inner 1 is the software provider's own answer.
    ASSERT_TRUE(init);
    EXPECT_EQ(*init, 1);

    // With id 9999 the lookup fails, and the error carries the function name, the id and the
    // algorithm's full name list. The lambda's 0 must not come back as a result.
    auto missing = call_delegation_function_typed<OSSL_FUNC_digest_init_fn>(
        DigestAlgorithm::Sha256, "digest_init", 9999, *context,
        [](OSSL_FUNC_digest_init_fn*) { return 0; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Function not found in default provider: digest_init with id 9999 for "
              "SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1");
}

TEST(DelegationFrame, FreeBeforeInitialisationReportsTheFacade) {
    // The number 42 is arbitrary: without a facade there is no object manager to look it up in.
    // The error puts its own prefix before the facade's message, so both layers remain visible.
    auto freed = free_handle(42);
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().message(),
              "Failed to get object from facade: Library is not initialized");
}
}  // namespace
