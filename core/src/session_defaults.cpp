// The default bodies the capability interfaces supply in terms of their other operations.
// Kept in one translation unit: every one of them is a coroutine.
#include <fmt/format.h>

#include <algorithm>

#include <kestrion_sdk_common/logging.hpp>

#include "kestrion_core/session.hpp"

namespace kestrion_core::session {

namespace {

using objects::attributes::Kind;

// Returns a pointer into the caller's vector, or null when no attribute has that kind. The pointer
// is only good while the vector keeps its elements, so callers copy the value out, or stop using
// the pointer, before they move the vector on. With duplicates the first one decides: a list
// holding Aes and then Rsa as key types is treated as Aes.
template <class T>
const Attribute* first_of_kind(const std::vector<Attribute>& attributes, Kind kind) {
    const auto found = std::find_if(attributes.begin(), attributes.end(),
                                    [kind](const Attribute& a) { return a.kind() == kind; });
    return found == attributes.end() ? nullptr : &*found;
}

// Tells "this provider lacks the operation" apart from a real failure, for any error type that can
// embed a CommonProviderError. Used by find_objects to tolerate one missing half of a search.
template <class E>
bool is_operation_not_implemented(const E& error) {
    // Only the Provider variant is looked into; every other variant counts as a real failure.
    if (error.variant() != E::Variant::Provider) {
        return false;
    }
    // The template keyword is required because error has a dependent type. The lookup yields a
    // pointer, so null is ruled out before the variant is read.
    const auto* provider = error.template embedded<CommonProviderError>();
    return provider != nullptr &&
           provider->variant() == CommonProviderError::Variant::OperationNotImplemented;
}

}  // namespace

namespace policy {
// Default for implementations that don't supply the listing: it fails with the not-implemented
// provider error, so callers can tell a missing feature from a failed one.
Pending<std::vector<ClusterPolicy>, GetPolicyError> PolicyManagement::list_policy() {
    co_return std::unexpected(
        GetPolicyError(CommonProviderError::operation_not_implemented("List Policy")));
}
}  // namespace policy

namespace find {

// Runs a search in three steps: create the builder, load the attributes into it, open the stream.
// Each step returns its own error at once, so a rejected attribute means that no search is
// started.
Pending<KeyIterator, FindKeysError> FindKeys::find_keys(std::vector<Attribute> attributes) {
    auto builder = create_find_keys_builder();
    if (!builder) {
        // A builder that can't be created is reported as InternalError, with the inner cause
        // shared rather than dropped.
        co_return std::unexpected(
            FindKeysError(FindKeysError::Variant::InternalError, builder.error().shared_inner()));
    }
    auto added = objects::attributes::add_attributes_to_builder(std::move(attributes), **builder);
    if (!added) {
        co_return std::unexpected(FindKeysError(std::move(added.error())));
    }
    // Awaiting here, instead of handing the pending operation back, keeps the builder in this
    // coroutine's frame until the stream has been built.
    co_return co_await (*builder)->build_find_keys_stream();
}

// Combines the key search and the certificate search into one result. A side that is not
// implemented is tolerated as long as the other side works; any other error on either side fails
// the whole call.
Pending<std::pair<KeyIterator, CertificateIterator>, FindObjectsError> FindObjects::find_objects(
    std::vector<Attribute> attributes) {
    // The first search gets a copy of the attributes because the second still needs them; only the
    // second may take them by move.
    auto keys = co_await find_keys(attributes);
    // Runs even when the key search has already failed, since results are examined only
    // afterwards. If both sides fail with real errors, the key error is the one returned because
    // it is checked first.
    auto certificates = co_await find_certificates(std::move(attributes));

    bool keys_not_implemented = false;
    bool certificates_not_implemented = false;
    // These stay default-constructed for a side that is not implemented. With keys unsupported and
    // certificates found, the caller gets a default KeyIterator next to the real
    // CertificateIterator.
    KeyIterator found_keys;
    CertificateIterator found_certificates;
    if (keys) {
        found_keys = std::move(*keys);
    } else if (is_operation_not_implemented(keys.error())) {
        keys_not_implemented = true;
    } else {
        co_return std::unexpected(to_find_objects_error(std::move(keys.error())));
    }
    if (certificates) {
        found_certificates = std::move(*certificates);
    } else if (is_operation_not_implemented(certificates.error())) {
        certificates_not_implemented = true;
    } else {
        co_return std::unexpected(to_find_objects_error(std::move(certificates.error())));
    }
    // Only when both sides are missing does the caller see not-implemented, and then under the
    // combined name "Find Objects" instead of either partial one.
    if (keys_not_implemented && certificates_not_implemented) {
        co_return std::unexpected(
            FindObjectsError(CommonProviderError::operation_not_implemented("Find Objects")));
    }
    co_return std::pair{std::move(found_keys), std::move(found_certificates)};
}

}  // namespace find

namespace key_import {

namespace {
constexpr std::string_view log_target = "kestrion_core::session::key_import";
}

// Picks a typed import builder from the Object Class and Key Type in the template, fills it with
// the whole template and runs the import. A missing attribute gives IncompleteTemplate, while a
// pair with no builder gives InvalidTemplate.
Pending<objects::SharedKey, KeyImportError> ImportKeyBuilder::import_key(
    std::vector<Attribute> attributes) {
    using objects::KeyType;
    using objects::ObjectClass;
    const auto incomplete = [] {
        return std::unexpected(KeyImportError(
            CommonAttributeError(CommonAttributeError::Variant::IncompleteTemplate)));
    };
    const Attribute* class_attribute = first_of_kind<ObjectClass>(attributes, Kind::ObjectClass);
    if (class_attribute == nullptr) {
        KLOG_ERROR("Attribute Object Class is missing for this operation.");
        co_return incomplete();
    }
    const Attribute* type_attribute = first_of_kind<KeyType>(attributes, Kind::KeyType);
    if (type_attribute == nullptr) {
        KLOG_ERROR("Attribute Key Type is missing for this operation.");
        co_return incomplete();
    }
    // Both values are copied out here because the pointers refer to elements of the attributes
    // vector, which is moved into the builder further down. The dereference relies on an
    // attribute's kind matching the type asked for.
    const ObjectClass object_class = *class_attribute->get<ObjectClass>();
    const KeyType key_type = *type_attribute->get<KeyType>();

    // Starts empty so that each branch can fill it. Every path past the chain has assigned it, as
    // the final else returns; a new branch must either assign it or return too.
    std::optional<ImportBuilderResult> builder;
    // Class and type are matched as a pair, not separately. SecretKey with Aes finds a builder,
    // but PublicKey with Aes falls through to InvalidTemplate even though each value is valid by
    // itself.
    if (object_class == ObjectClass::SecretKey && key_type == KeyType::Aes) {
        builder = create_import_aes_key_builder();
    } else if (object_class == ObjectClass::SecretKey && key_type == KeyType::Des3) {
        builder = create_import_triple_des_key_builder();
    } else if (object_class == ObjectClass::SecretKey && key_type == KeyType::GenericSecret) {
        builder = create_import_generic_secret_key_builder();
    } else if (object_class == ObjectClass::PublicKey && key_type == KeyType::Ec) {
        builder = create_import_ec_public_key_builder();
    } else if (object_class == ObjectClass::PublicKey && key_type == KeyType::Rsa) {
        builder = create_import_rsa_public_key_builder();
    } else if (object_class == ObjectClass::PrivateKey && key_type == KeyType::Ec) {
        builder = create_import_ec_private_key_builder();
    } else if (object_class == ObjectClass::PrivateKey && key_type == KeyType::Rsa) {
        builder = create_import_rsa_private_key_builder();
    } else {
        KLOG_ERROR("Invalid Object Class/Key Type combination for importing a key: {}, {}",
                   objects::object_class::display_name(object_class),
                   objects::key_type::display_name(key_type));
        co_return std::unexpected(
            KeyImportError(CommonAttributeError(CommonAttributeError::Variant::InvalidTemplate)));
    }
    // Two layers are unwrapped: the optional, known to be filled by now, and then the result
    // inside it, which may hold the creation error. Here that error becomes the Provider variant.
    if (!*builder) {
        co_return std::unexpected(
            KeyImportError(KeyImportError::Variant::Provider, (*builder).error().shared_inner()));
    }
    // Ownership moves to a local so the builder outlives the awaited import below.
    auto import_builder = std::move(**builder);
    // The full list goes in, including the class and type attributes that were used to choose the
    // builder.
    auto added =
        objects::attributes::add_attributes_to_builder(std::move(attributes), *import_builder);
    if (!added) {
        co_return std::unexpected(KeyImportError(std::move(added.error())));
    }
    co_return co_await import_builder->import();
}

}  // namespace key_import

namespace object_import {

// Routes a template by Object Class: certificates go to create_certificate, everything else to
// import_key. Errors from either are nested in a variant naming the step that failed.
Pending<ImportedObject, ImportObjectError> ImportObject::import_object(
    std::vector<Attribute> attributes) {
    const Attribute* class_attribute =
        first_of_kind<objects::ObjectClass>(attributes, Kind::ObjectClass);
    if (class_attribute == nullptr) {
        co_return std::unexpected(
            ImportObjectError(ImportObjectError::Variant::MissingObjectClass));
    }
    // The class is read before the vector is moved in either branch; class_attribute must not be
    // used after that move.
    if (*class_attribute->get<objects::ObjectClass>() == objects::ObjectClass::Certificate) {
        auto certificate = co_await create_certificate(std::move(attributes));
        if (!certificate) {
            co_return std::unexpected(ImportObjectError(
                ImportObjectError::Variant::CertificateCreation, std::move(certificate.error())));
        }
        co_return ImportedObject(std::move(*certificate));
    }
    // Classes other than Certificate are not vetted here. import_key does that, so a secret key
    // template without a Key Type surfaces as KeyImport wrapping an IncompleteTemplate error.
    auto key = co_await import_key(std::move(attributes));
    if (!key) {
        co_return std::unexpected(
            ImportObjectError(ImportObjectError::Variant::KeyImport, std::move(key.error())));
    }
    // The result is built from a clone made through the shared key, not from the shared handle
    // itself.
    co_return ImportedObject((*key)->clone_box());
}

}  // namespace object_import

namespace key_info {

// Answers a single-key query through the batch call get_keys_info, by passing a list of one and
// taking the first entry of the reply.
Pending<ClusterKeyInfo, GetKeyInfoError> KeyInformation::get_key_info(objects::KeyRef key) {
    std::vector<objects::KeyRef> keys;
    keys.push_back(std::move(key));
    auto infos = co_await get_keys_info(std::move(keys));
    if (!infos) {
        co_return std::unexpected(std::move(infos.error()));
    }
    // A successful but empty reply is turned into NoKeyFound. The check also has to come before
    // front(), which is undefined on an empty vector.
    if (infos->empty()) {
        co_return std::unexpected(GetKeyInfoError(GetKeyInfoError::Variant::NoKeyFound));
    }
    co_return std::move(infos->front());
}

}  // namespace key_info

namespace generate_csr {

// Default that fails with the not-implemented provider error; the parameters are unnamed because
// nothing reads them.
Pending<Bytes, GenerateCSRError> GenerateCSR::generate_csr(objects::KeyRef,
                                                           GenerateCSRInputParameters) {
    co_return std::unexpected(
        GenerateCSRError(CommonProviderError::operation_not_implemented("Generate CSR")));
}

}  // namespace generate_csr

namespace des3_dukpt {

// Default for the CBC form. It and the ECB form below fail alike but carry different operation
// names, so the error shows which mode was asked for.
Pending<DukptStreams, OperationError> Des3Dukpt::des3_cbc_dukpt_decrypt_for_bdk_ipek(KeyRef, Bytes,
                                                                                     std::uint8_t,
                                                                                     Bytes,
                                                                                     std::uint8_t) {
    co_return std::unexpected(OperationError(
        CommonProviderError::operation_not_implemented("DES3 CBC DUKPT for BDK IPEK")));
}

Pending<DukptStreams, OperationError> Des3Dukpt::des3_ecb_dukpt_decrypt_for_bdk_ipek(KeyRef,
                                                                                     std::uint8_t,
                                                                                     Bytes,
                                                                                     std::uint8_t) {
    co_return std::unexpected(OperationError(
        CommonProviderError::operation_not_implemented("DES3 ECB DUKPT for BDK IPEK")));
}

}  // namespace des3_dukpt

namespace aes_gcm {

namespace {
constexpr std::string_view log_target = "kestrion_core::session::aes_gcm";
// Shared by the wrap and unwrap sides as the split point of the combined format. Changing it would
// make data wrapped earlier split at the wrong offset.
constexpr std::size_t gcm_iv_length = 12;
}  // namespace

// Produces one self-contained buffer: the 12-byte IV followed by the output of wrap_key_aes_gcm.
// For example, 48 bytes of output give a 60-byte result, which unwrap_key_kestrion_aes_gcm takes
// apart again.
Pending<Bytes, wrap_key::WrapKeyError> AesGcm::wrap_key_kestrion_aes_gcm(
    KeyRef wrapping_key, KeyRef key, OptionalBytes aad, std::optional<std::size_t> tag_len_bits,
    OptionalApproval first_approval, OptionalApproval second_approval) {
    // No IV is supplied; the one used is taken from the result and must travel with the data, or
    // the receiver could not unwrap it.
    auto wrapped = co_await wrap_key_aes_gcm(std::move(wrapping_key), std::move(key), std::nullopt,
                                             std::move(aad), tag_len_bits,
                                             std::move(first_approval), std::move(second_approval));
    if (!wrapped) {
        co_return std::unexpected(std::move(wrapped.error()));
    }
    auto& [iv, bytes] = *wrapped;
    // The format stores no IV length, so any other size must be refused. A 16-byte IV would be cut
    // at 12 when unwrapping, and its last 4 bytes would be read as wrapped data.
    if (iv.size() != gcm_iv_length) {
        KLOG_ERROR("AES GCM IV unexpected byte length: {}", iv.size());
        co_return std::unexpected(wrap_key::WrapKeyError(
            CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    // The IV must come first, as the unwrap side reads it from the front. Since iv is a reference
    // into the result, the move reuses its buffer, which is then extended.
    Bytes out = std::move(iv);
    out.insert(out.end(), bytes.begin(), bytes.end());
    co_return out;
}

namespace wrap_unwrap::builder {

// Splits the combined buffer into IV and remainder, then delegates to unwrap_key_aes_gcm. The aad
// and tag length are not part of the buffer, so the caller has to pass them again.
Pending<objects::SharedKey, UnwrapKeyError> AesGcmUnwrapKeyBuilder::unwrap_key_kestrion_aes_gcm(
    KeyRef unwrapping_key, Bytes wrapped, OptionalBytes aad,
    std::optional<std::size_t> tag_len_bits, OptionalApproval approval) {
    // Guards the iterator arithmetic below: with 11 bytes, begin() + 12 would pass the end.
    // Exactly 12 bytes gets through with an empty remainder, leaving the verdict to
    // unwrap_key_aes_gcm.
    if (wrapped.size() < gcm_iv_length) {
        KLOG_ERROR("Expect length of wrapped key data to be at least {} bytes", gcm_iv_length);
        co_return std::unexpected(UnwrapKeyError(UnwrapKeyError::Variant::ArgumentsBad));
    }
    Bytes iv(wrapped.begin(), wrapped.begin() + gcm_iv_length);
    Bytes rest(wrapped.begin() + gcm_iv_length, wrapped.end());
    co_return co_await unwrap_key_aes_gcm(std::move(unwrapping_key), std::move(rest), std::move(iv),
                                          std::move(aad), tag_len_bits, std::move(approval));
}

}  // namespace wrap_unwrap::builder
}  // namespace aes_gcm

namespace wrap_key {

// Dispatches on the parameter variant to the matching mechanism. Only one branch runs, so the
// approvals can be moved in each of them. Most mechanisms yield plain bytes; AesGcm yields a pair.
Pending<WrapResult, WrapKeyError> WrapKey::wrap_key(KeyRef wrapping_key, KeyRef key,
                                                    WrapParams params,
                                                    OptionalApproval first_approval,
                                                    OptionalApproval second_approval) {
    // Starts as a failure so that a parameter alternative without a branch ends in FunctionFailed.
    // A default-constructed expected would instead count as success with empty bytes.
    std::expected<Bytes, WrapKeyError> wrapped = std::unexpected(
        WrapKeyError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    if (auto* p = std::get_if<params::AesNoPadding>(&params)) {
        wrapped =
            co_await wrap_key_aes_no_pad(wrapping_key, key, std::move(p->iv),
                                         std::move(first_approval), std::move(second_approval));
    } else if (auto* p = std::get_if<params::AesZeroPadding>(&params)) {
        wrapped =
            co_await wrap_key_aes_zero_pad(wrapping_key, key, std::move(p->iv),
                                           std::move(first_approval), std::move(second_approval));
    } else if (auto* p = std::get_if<params::AesPkcs5Padding>(&params)) {
        wrapped =
            co_await wrap_key_aes_pkcs5_pad(wrapping_key, key, std::move(p->iv),
                                            std::move(first_approval), std::move(second_approval));
    } else if (auto* p = std::get_if<params::RsaAes>(&params)) {
        wrapped = co_await wrap_key_rsa_aes(wrapping_key, key, p->params, std::move(first_approval),
                                            std::move(second_approval));
    } else if (auto* p = std::get_if<params::RsaOaep>(&params)) {
        wrapped = co_await wrap_key_rsa_oaep(wrapping_key, key, p->hash, p->mgf,
                                             std::move(first_approval), std::move(second_approval));
    } else if (std::holds_alternative<params::RsaPkcs>(params)) {
        wrapped = co_await wrap_key_rsa_pkcs_pad(wrapping_key, key, std::move(first_approval),
                                                 std::move(second_approval));
    } else if (auto* p = std::get_if<params::AesGcm>(&params)) {
        // The one mechanism that returns its IV separately, so it can't share the Bytes variable
        // and returns from inside the branch. The caller must keep both halves.
        auto pair = co_await wrap_key_aes_gcm(
            wrapping_key, key, std::move(p->iv), std::move(p->aad), p->tag_len_bits,
            std::move(first_approval), std::move(second_approval));
        if (!pair) {
            co_return std::unexpected(std::move(pair.error()));
        }
        co_return WrapResult(std::move(*pair));
    } else if (auto* p = std::get_if<params::KestrionAesGcm>(&params)) {
        // Returns the IV already joined to the data, so it fits the common Bytes path below.
        wrapped = co_await wrap_key_kestrion_aes_gcm(wrapping_key, key, std::move(p->aad),
                                                     p->tag_len_bits, std::move(first_approval),
                                                     std::move(second_approval));
    }
    if (!wrapped) {
        co_return std::unexpected(std::move(wrapped.error()));
    }
    co_return WrapResult(std::move(*wrapped));
}

}  // namespace wrap_key

namespace unwrap_key {

namespace {
constexpr std::string_view log_target = "kestrion_core::session::unwrap_key";
constexpr std::size_t aes_wrap_iv_length = 8;

// Fills the builder with the template, then runs its unwrap.
template <class Builder, class Unwrap>
Pending<objects::SharedKey, UnwrapKeyError> fill_and_unwrap(BuilderResult<Builder> created,
                                                            std::vector<Attribute> template_,
                                                            Unwrap unwrap) {
    // Takes the creation result unexamined, so callers can pass the create call straight in and
    // have its error converted here. On this or a template error the unwrap callable is never
    // invoked.
    if (!created) {
        co_return std::unexpected(to_unwrap_key_error(std::move(created.error())));
    }
    std::unique_ptr<Builder> builder = std::move(*created);
    auto added = objects::attributes::add_attributes_to_builder(std::move(template_), *builder);
    if (!added) {
        co_return std::unexpected(UnwrapKeyError(std::move(added.error())));
    }
    // The callable runs at most once, which matters because the callers' lambdas move their
    // captured data out. Awaiting here also keeps the builder alive until the unwrap ends.
    co_return co_await unwrap(*builder);
}

// Absent stays absent; exactly 8 bytes is the IV; anything else is refused.
std::expected<std::optional<std::array<std::uint8_t, 8>>, UnwrapKeyError> unwrap_iv(
    const OptionalBytes& iv) {
    if (!iv) {
        return std::nullopt;
    }
    // An IV that is present but empty is refused too, as 0 is not 8; only a missing one passes
    // through as absent.
    if (iv->size() != aes_wrap_iv_length) {
        return std::unexpected(UnwrapKeyError(
            UnwrapKeyError::Variant::InvalidIv,
            {plain_field(fmt::format("IV for unwrap must be {} bytes", aes_wrap_iv_length))}));
    }
    // The size check above is what makes this copy fit, because std::copy writes as many bytes as
    // the source holds.
    std::array<std::uint8_t, 8> out{};
    std::copy(iv->begin(), iv->end(), out.begin());
    return out;
}

}  // namespace

// Reads key type and class from the template, creates the builder for the chosen mechanism, fills
// it with that template and unwraps. Each handled mechanism returns from its own branch.
Pending<objects::SharedKey, UnwrapKeyError> UnwrapKey::unwrap_key(
    Bytes wrapped, KeyRef unwrapping_key, std::vector<Attribute> template_, UnwrapParams params,
    OptionalApproval approval, ShareUsers share_users) {
    const auto incomplete = [] {
        return std::unexpected(UnwrapKeyError(
            CommonAttributeError(CommonAttributeError::Variant::IncompleteTemplate)));
    };
    const Attribute* type_attribute = first_of_kind<objects::KeyType>(template_, Kind::KeyType);
    if (type_attribute == nullptr) {
        KLOG_ERROR("No Key Type specified for unwrap");
        co_return incomplete();
    }
    const Attribute* class_attribute =
        first_of_kind<objects::ObjectClass>(template_, Kind::ObjectClass);
    if (class_attribute == nullptr) {
        KLOG_ERROR("No Object Class specified for unwrap");
        co_return incomplete();
    }
    // Copied out before the template is moved into a builder, which would leave both attribute
    // pointers unusable.
    const auto key_type = *type_attribute->get<objects::KeyType>();
    const auto object_class = *class_attribute->get<objects::ObjectClass>();

    if (std::holds_alternative<params::AesZeroPadding>(params)) {
        co_return co_await fill_and_unwrap(
            create_aes_zero_padding_unwrap_key_builder(key_type, object_class,
                                                       std::move(share_users)),
            std::move(template_),
            [&](aes_wrap_unwrap::zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder& b) {
                // The lambda captures by reference. That holds because this coroutine stays
                // suspended, with its frame intact, until the awaited helper has finished.
                return b.unwrap_key_aes_zero_padding(unwrapping_key, std::move(wrapped),
                                                     std::move(approval));
            });
    }
    // Written out rather than passed to fill_and_unwrap because the IV is converted between
    // filling the builder and unwrapping. A bad template is therefore reported ahead of a bad IV.
    if (auto* p = std::get_if<params::AesPkcs5Padding>(&params)) {
        auto created = create_aes_pkcs5_padding_unwrap_key_builder(key_type, object_class,
                                                                   std::move(share_users));
        if (!created) {
            co_return std::unexpected(to_unwrap_key_error(std::move(created.error())));
        }
        auto builder = std::move(*created);
        auto added = objects::attributes::add_attributes_to_builder(std::move(template_), *builder);
        if (!added) {
            co_return std::unexpected(UnwrapKeyError(std::move(added.error())));
        }
        auto iv = unwrap_iv(p->iv);
        if (!iv) {
            co_return std::unexpected(std::move(iv.error()));
        }
        co_return co_await builder->unwrap_key_aes_pkcs5_padding(unwrapping_key, std::move(wrapped),
                                                                 *iv, std::move(approval));
    }
    // Follows the same sequence as the PKCS5 branch, including the 8-byte IV rule; keep the two in
    // step when changing the error order.
    if (auto* p = std::get_if<params::AesNoPadding>(&params)) {
        auto created = create_aes_no_padding_unwrap_key_builder(key_type, object_class,
                                                                std::move(share_users));
        if (!created) {
            co_return std::unexpected(to_unwrap_key_error(std::move(created.error())));
        }
        auto builder = std::move(*created);
        auto added = objects::attributes::add_attributes_to_builder(std::move(template_), *builder);
        if (!added) {
            co_return std::unexpected(UnwrapKeyError(std::move(added.error())));
        }
        auto iv = unwrap_iv(p->iv);
        if (!iv) {
            co_return std::unexpected(std::move(iv.error()));
        }
        co_return co_await builder->unwrap_key_aes_no_padding(unwrapping_key, std::move(wrapped),
                                                              *iv, std::move(approval));
    }
    if (auto* p = std::get_if<params::RsaAes>(&params)) {
        const RsaAesParams rsa_aes = p->params;
        co_return co_await fill_and_unwrap(
            create_rsa_aes_unwrap_key_builder(key_type, object_class, std::move(share_users)),
            std::move(template_), [&](rsa_aes::wrap_unwrap::builder::RsaAesUnwrapKeyBuilder& b) {
                return b.unwrap_key_rsa_aes(unwrapping_key, std::move(wrapped), rsa_aes,
                                            std::move(approval));
            });
    }
    if (auto* p = std::get_if<params::RsaOaep>(&params)) {
        const auto hash = p->hash;
        const auto mgf = p->mgf;
        co_return co_await fill_and_unwrap(
            create_rsa_pkcs_oaep_unwrap_key_builder(key_type, object_class, std::move(share_users)),
            std::move(template_),
            [&](rsa_pkcs_oaep::wrap_unwrap::builder::RsaPkcsOaepUnwrapKeyBuilder& b) {
                return b.unwrap_key_rsa_pkcs_oaep(unwrapping_key, std::move(wrapped), hash, mgf,
                                                  std::move(approval));
            });
    }
    if (std::holds_alternative<params::RsaPkcs>(params)) {
        co_return co_await fill_and_unwrap(
            create_rsa_pkcs_unwrap_key_builder(key_type, object_class, std::move(share_users)),
            std::move(template_), [&](rsa_pkcs::wrap_unwrap::builder::RsaPkcsUnwrapKeyBuilder& b) {
                return b.unwrap_key_rsa_pkcs(unwrapping_key, std::move(wrapped),
                                             std::move(approval));
            });
    }
    if (auto* p = std::get_if<params::AesGcm>(&params)) {
        // Moved into a local that lives in this frame for the whole await, so the lambda can move
        // the IV and aad out of it.
        params::AesGcm gcm = std::move(*p);
        co_return co_await fill_and_unwrap(
            create_aes_gcm_unwrap_key_builder(key_type, object_class, std::move(share_users)),
            std::move(template_), [&](aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder& b) {
                return b.unwrap_key_aes_gcm(unwrapping_key, std::move(wrapped), std::move(gcm.iv),
                                            std::move(gcm.aad), gcm.tag_len_bits,
                                            std::move(approval));
            });
    }
    // The last alternative is assumed, not tested: std::get throws std::bad_variant_access for
    // anything else, so a new parameter type needs its own branch above this line.
    auto& gcm = std::get<params::KestrionAesGcm>(params);
    co_return co_await fill_and_unwrap(
        create_aes_gcm_unwrap_key_builder(key_type, object_class, std::move(share_users)),
        std::move(template_), [&](aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder& b) {
            // Uses the same builder type as plain AesGcm but passes no IV, since this method takes
            // it from the first 12 bytes of the wrapped data.
            return b.unwrap_key_kestrion_aes_gcm(unwrapping_key, std::move(wrapped),
                                                 std::move(gcm.aad), gcm.tag_len_bits,
                                                 std::move(approval));
        });
}

}  // namespace unwrap_key
}  // namespace kestrion_core::session
