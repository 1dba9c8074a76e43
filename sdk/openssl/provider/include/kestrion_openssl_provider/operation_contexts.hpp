// Operation context objects: a software-provider context wrapped for the object manager. The
// object owns the native context and frees it with the software provider's own free function when
// its last reference goes; it never keeps the provider context alive.
#pragma once

#include <openssl/core_dispatch.h>

#include <memory>
#include <mutex>

#include "kestrion_openssl_provider/object_manager.hpp"

namespace kestrion_openssl_provider::context::operation_contexts {

using delegation::algorithms::Algorithm;
using delegation::algorithms::Category;
using error::ObjectManagerError;
using object_manager::Handle;
using object_manager::KestrionProviderContext;
using object_manager::ObjectKind;

// A table row per object kind describes how a native context is named, freed and reported, and the
// template class below is one wrapper that works from it. A new native context is wrapped with a
// weak link to its provider context and registered, and OpenSSL gets the handle. Lookups by handle
// compare the stored kind with the one the traits at the end give for the requested type. When the
// last shared reference goes, the destructor passes the row, owner, algorithm, lock and native
// pointer to one common release function. Key data and key generation contexts have rows here too,
// but classes of their own.
struct FamilyRow {
    ObjectKind kind;
    Category category;
    // OpenSSL numbers the functions of each operation separately, so this id means something only
    // together with `category`. It names whatever ends the object's life: a freectx for most
    // kinds, but close for a store, gen cleanup for key generation and free for key data.
    int free_function_id;
    // Usually spelled like the enumerator, but not for EcdsaSignVerifyContext, whose name is
    // "EcdsaSignatureContext". Take the text from here rather than deriving it from the kind.
    std::string_view kind_name;       // display name and expected name of a lookup
    std::string_view dropped_format;  // "{}" is the algorithm name (absent for Rand)
    // Takes the algorithm name at "{}" in each row, including Rand, whose `dropped_format` has no
    // placeholder.
    std::string_view missing_format;
    // The native-context error of the family: its variant name and its display prefix.
    std::string_view native_error_variant;
    // The two signature kinds share this text and the variant name, so an error built from them
    // does not tell RSA from ECDSA.
    std::string_view native_error_text;
    // The rows below all pass this value explicitly, so the default matters only to a row built
    // without it.
    bool missing_is_warning = false;  // the ECDSA signature context logs a missing free at WARN
};

// Declared but not defined: a kind without a specialization below has no `row`, and using it fails
// at compile time instead of at cleanup. The provider context is such a kind, since it is no
// wrapped native context.
template <ObjectKind K>
struct Family;

// The arguments fill FamilyRow by position, so their order must follow its members. Five of them
// are string views, and two swapped texts would still compile. KIND becomes both the
// specialization's key and the row's `kind`, which keeps the two equal. A static constexpr member
// is implicitly inline, so the header can be included in many sources and `row` remains one object
// that references can bind to.
#define KESTRION_OPERATION_FAMILY(KIND, NAME, CATEGORY, FREE_ID, DROPPED, MISSING, ERROR, TEXT, \
                                  WARN)                                                         \
    template <>                                                                                 \
    struct Family<ObjectKind::KIND> {                                                           \
        static constexpr FamilyRow row{ObjectKind::KIND,                                        \
                                       Category::CATEGORY,                                      \
                                       FREE_ID,                                                 \
                                       NAME,                                                    \
                                       DROPPED,                                                 \
                                       MISSING,                                                 \
                                       ERROR,                                                   \
                                       TEXT,                                                    \
                                       WARN};                                                   \
    };

// For a cipher context the row pairs category Cipher with OSSL_FUNC_CIPHER_FREECTX. With an
// algorithm named X, its first text would read "Provider context already dropped during X Cipher
// context cleanup".
KESTRION_OPERATION_FAMILY(CipherContext, "CipherContext", Cipher, OSSL_FUNC_CIPHER_FREECTX,
                          "Provider context already dropped during {} Cipher context cleanup",
                          "Cipher freectx function not found for algorithm {} during cleanup",
                          "OsslCipherCtxError", "OpenSSL cipher context error", false)
KESTRION_OPERATION_FAMILY(AsymCipherContext, "AsymCipherContext", AsymCipher,
                          OSSL_FUNC_ASYM_CIPHER_FREECTX,
                          "Provider context already dropped during {} AsymCipher context cleanup",
                          "AsymCipher freectx function not found for algorithm {} during cleanup",
                          "OsslAsymCipherCtxError", "OpenSSL asym cipher context error", false)
KESTRION_OPERATION_FAMILY(MacContext, "MacContext", Mac, OSSL_FUNC_MAC_FREECTX,
                          "Provider context already dropped during {} MAC context cleanup",
                          "MAC freectx function not found for algorithm {} during cleanup",
                          "OsslMacCtxError", "OpenSSL MAC context error", false)
KESTRION_OPERATION_FAMILY(DigestContext, "DigestContext", Digest, OSSL_FUNC_DIGEST_FREECTX,
                          "Provider context already dropped during {} Digest context cleanup",
                          "Digest freectx function not found for algorithm {} during cleanup",
                          "OsslDigestCtxError", "OpenSSL digest context error", false)
KESTRION_OPERATION_FAMILY(Tls13KdfContext, "Tls13KdfContext", Kdf, OSSL_FUNC_KDF_FREECTX,
                          "Provider context already dropped during {} KDF context cleanup",
                          "KDF freectx function not found for algorithm {} during cleanup",
                          "OsslKdfCtxError", "OpenSSL KDF context error", false)
KESTRION_OPERATION_FAMILY(KeyexchContext, "KeyexchContext", Keyexch, OSSL_FUNC_KEYEXCH_FREECTX,
                          "Provider context already dropped during {} Keyexch context cleanup",
                          "Keyexch freectx function not found for algorithm {} during cleanup",
                          "OsslKeyexchCtxError", "OpenSSL key exchange context error", false)
KESTRION_OPERATION_FAMILY(RandContext, "RandContext", Rand, OSSL_FUNC_RAND_FREECTX,
                          "Provider context already dropped during Rand context cleanup",
                          "Rand freectx function not found for algorithm {} during cleanup",
                          "OsslRandCtxError", "OpenSSL RAND context error", false)
KESTRION_OPERATION_FAMILY(KemContext, "KemContext", Kem, OSSL_FUNC_KEM_FREECTX,
                          "Provider context already dropped during {} Kem context cleanup",
                          "Kem freectx function not found for algorithm {} during cleanup",
                          "OsslKemCtxError", "OpenSSL KEM context error", false)
KESTRION_OPERATION_FAMILY(StoreContext, "StoreContext", Store, OSSL_FUNC_STORE_CLOSE,
                          "Provider context already dropped during {} Store context cleanup",
                          "Store close function not found for algorithm {} during cleanup",
                          "OsslStoreCtxError", "OpenSSL STORE context error", false)
KESTRION_OPERATION_FAMILY(DecoderContext, "DecoderContext", Decoder, OSSL_FUNC_DECODER_FREECTX,
                          "Provider context already dropped during {} Decoder context cleanup",
                          "Decoder freectx function not found for algorithm {} during cleanup",
                          "OsslDecoderCtxError", "OpenSSL DECODER context error", false)
KESTRION_OPERATION_FAMILY(KeymgmtGenContext, "KeymgmtGenContext", Keymgmt,
                          OSSL_FUNC_KEYMGMT_GEN_CLEANUP,
                          "Provider context already dropped during {} Keymgmt gen context cleanup",
                          "Keymgmt gen cleanup function not found for algorithm {} during cleanup",
                          "OsslGenCtxError", "OpenSSL key generation context error", false)
KESTRION_OPERATION_FAMILY(KeymgmtKeyData, "KeymgmtKeyData", Keymgmt, OSSL_FUNC_KEYMGMT_FREE,
                          "Provider context already dropped during {} Keymgmt key data cleanup",
                          "Keymgmt free function not found for algorithm {} during cleanup",
                          "OsslKeyDataError", "OpenSSL key data error", false)
KESTRION_OPERATION_FAMILY(RsaSignatureVerifyContext, "RsaSignatureVerifyContext", Signature,
                          OSSL_FUNC_SIGNATURE_FREECTX,
                          "Provider context already dropped during {} Signature context cleanup",
                          "Signature freectx function not found for algorithm {} during cleanup",
                          "OsslSignVerifyContextError", "OpenSSL signature/verify context error",
                          false)
KESTRION_OPERATION_FAMILY(EcdsaSignVerifyContext, "EcdsaSignatureContext", Signature,
                          OSSL_FUNC_SIGNATURE_FREECTX,
                          "Provider context already dropped during {} Signature context cleanup",
                          "Signature freectx function not found for algorithm {} during cleanup",
                          "OsslSignVerifyContextError", "OpenSSL signature/verify context error",
                          true)
#undef KESTRION_OPERATION_FAMILY

// A new object of a family must be of the family's category.
std::expected<void, ObjectManagerError> check_category(const FamilyRow& row, Algorithm algorithm);
// Registers a new object in the facade's object manager; when that fails the object is dropped
// (which releases its native context) and the error returned.
std::expected<Handle, ObjectManagerError> register_object(object_manager::Object object);

// Cleans up one native context as its family says (logs, never throws).
void release_native_context(const FamilyRow& row,
                            const std::weak_ptr<KestrionProviderContext>& owner,
                            Algorithm algorithm, std::mutex& mutex, void* native) noexcept;

// Used for kinds that need no state beyond the native context. A kind must have one data class
// only: the object manager stores a `shared_ptr<void>` and casts it by kind alone. Instantiating
// this for KeymgmtKeyData, which has its own class, would put two types under one kind, and a
// lookup could return the wrong one.
template <ObjectKind K>
class OperationContextData {
  public:
    // A reference to the family's single row, not a copy, so what the destructor reads is the same
    // data that the traits use for lookups.
    static constexpr const FamilyRow& row = Family<K>::row;

    // Takes over `native` without checking it or the algorithm's category. From here on the
    // destructor releases it, so the caller must not free it as well.
    OperationContextData(std::weak_ptr<KestrionProviderContext> owner, void* native,
                         Algorithm algorithm)
        : owner_(std::move(owner)), native_(native), algorithm_(algorithm) {}
    // Runs in whichever thread drops the last reference. A lookup hands out a shared pointer, so
    // removing the handle while another thread still uses the object delays this until that thread
    // is done. The members are still alive in the body, which is why the lock and the weak owner
    // can be passed by reference. A destructor is noexcept by default, so an exception leaving it
    // would end the process; the release function is noexcept itself.
    ~OperationContextData() { release_native_context(row, owner_, algorithm_, mutex_, native_); }
    // A copy would hold the same native pointer, and both destructors would release it. Declaring
    // these two as deleted also leaves the class without implicit moves, so it is shared through a
    // `shared_ptr`.
    OperationContextData(const OperationContextData&) = delete;
    OperationContextData& operator=(const OperationContextData&) = delete;

    // Registers a new native context of this family; returns its handle. A context that cannot be
    // registered is released at once.
    static std::expected<Handle, ObjectManagerError> new_and_add_to_object_manager(
        std::shared_ptr<KestrionProviderContext> provider_context, void* native,
        Algorithm algorithm);

    // May have expired. Lock it, check the result, and keep that shared pointer for as long as the
    // software provider is being called, because the last reference to the provider context
    // unloads it.
    const std::weak_ptr<KestrionProviderContext>& owner() const noexcept { return owner_; }
    Algorithm algorithm() const noexcept { return algorithm_; }
    // Held around every call into the software provider that uses `native()`.
    std::mutex& mutex() noexcept { return mutex_; }
    // The pointer stays owned by this object: keep a shared pointer to the object while using it,
    // and take `mutex()` first.
    void* native() const noexcept { return native_; }

  private:
    // Weak because a shared pointer here would keep the software provider loaded until the last
    // context is freed.
    std::weak_ptr<KestrionProviderContext> owner_;
    // Not mutable, so `mutex()` is non-const and a caller holding only a const reference can read
    // `native()` but cannot lock it.
    std::mutex mutex_;
    void* native_;
    Algorithm algorithm_;
};

using CipherContextData = OperationContextData<ObjectKind::CipherContext>;
using AsymCipherContextData = OperationContextData<ObjectKind::AsymCipherContext>;
using MacContextData = OperationContextData<ObjectKind::MacContext>;
using DigestContextData = OperationContextData<ObjectKind::DigestContext>;
using Tls13KdfContextData = OperationContextData<ObjectKind::Tls13KdfContext>;
using KeyexchContextData = OperationContextData<ObjectKind::KeyexchContext>;
using RandContextData = OperationContextData<ObjectKind::RandContext>;
using KemContextData = OperationContextData<ObjectKind::KemContext>;
using StoreContextData = OperationContextData<ObjectKind::StoreContext>;
using DecoderContextData = OperationContextData<ObjectKind::DecoderContext>;

}  // namespace kestrion_openssl_provider::context::operation_contexts

namespace kestrion_openssl_provider::object_manager {
// Covers the whole template at once. The general traits read `T::object_kind`, which
// OperationContextData does not have, so neither `Object::of` nor `ObjectManager::get` would
// compile for it without this.
template <ObjectKind K>
struct ObjectTraits<context::operation_contexts::OperationContextData<K>> {
    // Registration and lookup both take the kind from here, which is what makes the cast in `get`
    // match the stored type. If a MAC context's handle is looked up as CipherContextData, the
    // stored MacContext differs from CipherContext, and `get` returns a wrong-type error before
    // any cast.
    static constexpr ObjectKind kind = K;
    // Taken from the row, so the expected name in a mismatch error follows the table:
    // "CipherContext" in the case above.
    static constexpr std::string_view expected_name =
        context::operation_contexts::Family<K>::row.kind_name;
};
}  // namespace kestrion_openssl_provider::object_manager
