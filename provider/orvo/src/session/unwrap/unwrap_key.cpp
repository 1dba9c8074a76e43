/*
 * Builds an HSM unwrap request for several AES and RSA mechanisms and returns the unwrapped key as
 * a SharedKey. A builder gathers the new key's attributes, then one unwrap call checks its
 * parameters and packs them into a Mechanism variant. That variant travels through do_key_unwrap,
 * where a creation flow calls unwrap_on_hsm, down to build_request, which picks the matching wire
 * encoder. Attributes must be added before the unwrap call, because that call moves the collected
 * state out of the builder. Encoder errors and HSM refusals are translated to UnwrapKeyError on
 * the way back.
 */
#include <provider_orvo/session/unwrap/unwrap_key.hpp>

#include "../key_management/key_creation_flow.hpp"
#include "../operation_family.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/aes_gcm_wrap_unwrap/aes_gcm_wrap_unwrap.hpp>
#include <orvo_marshaling/key_mgmt/template_errors.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <variant>

namespace provider_orvo::session::unwrap {

namespace {

using namespace crypto_support;
using namespace key_management::key_creation;
using kestrion_core::CommonAttributeError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonSessionError;
using kestrion_core::ErrorAttribute;
using kestrion_core::HashAlgorithm;
using kestrion_core::objects::SharedKey;
using kestrion_core::objects::SubTemplateAttribute;
using ks::OptionalBytes;
using ks::quorum::OptionalApproval;
using E = ks::unwrap_key::UnwrapKeyError;
using FV = FirmwareError::Variant;
using AV = CommonAttributeError::Variant;
namespace wrap_wire = orvo_marshaling::wrap_key;
namespace unwrap_wire = orvo_marshaling::key_mgmt::unwrap;
namespace template_wire = orvo_marshaling::key_mgmt::template_;
namespace gcm_wire = orvo_marshaling::aes_gcm_wrap_unwrap;

constexpr std::string_view unwrap_target =
    "kestrion_provider::orvo::session::key_management::unwrap";
// The default initial value of AES key wrap. All eight bytes are equal, so its integer form is the
// same on either endianness. fmt::join prints the bytes in decimal, so messages show 166 eight
// times rather than A6.
constexpr std::array<std::uint8_t, 8> kRfc3394Iv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
constexpr std::size_t kGcmIvLength = 12;
// The service whose last approved token do_key_unwrap clears once a key has been unwrapped.
constexpr auto kManageKey = static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_MANAGE_KEY);

// ---------------------------------------------------------------- the mechanisms

struct AesKeyWrap {
    ErrorWrapUnwrapMechanism mechanism;  // AesNoPad, AesPkcsPad or AesZeroPad
    // Stays zero for AesZeroPad and is not read there, since build_request passes a literal 0 to
    // that encoder.
    std::array<std::uint8_t, 8> iv;
};
struct AesCbc {
    std::array<std::uint8_t, 16> iv;
};
struct AesGcm {
    std::array<std::uint8_t, kGcmIvLength> iv;
    // Empty when the caller gave no additional data; it goes to the encoder as an optional, so
    // absent and zero-length stay distinct up to that point.
    std::optional<Bytes> aad;
    // Counted in bytes, while callers give bits: a 96-bit tag is stored as 12.
    std::size_t tag_bytes;
};
struct RsaPkcs {};
// One hash is enough for both the digest and the mask generation function, because the builder
// methods refuse a call in which the two differ.
struct RsaHashed {
    ErrorWrapUnwrapMechanism mechanism;  // RsaOaep or RsaAes
    HashAlgorithm hash;
};
using Mechanism = std::variant<AesKeyWrap, AesCbc, AesGcm, RsaPkcs, RsaHashed>;

// Names the mechanism for log lines. An AesKeyWrap must hold one of its three AES values: anything
// other than AesNoPad or AesPkcsPad is reported as zero padding, the same fallback that
// build_request uses when it picks an encoder.
std::string_view mechanism_text(const Mechanism& mechanism) {
    if (const auto* kw = std::get_if<AesKeyWrap>(&mechanism)) {
        switch (kw->mechanism) {
            case ErrorWrapUnwrapMechanism::AesNoPad:
                return "AES No Padding";
            case ErrorWrapUnwrapMechanism::AesPkcsPad:
                return "AES PKCS5 Padding";
            default:
                return "AES Zero Padding";
        }
    }
    if (std::holds_alternative<AesCbc>(mechanism)) return "AES CBC";
    if (std::holds_alternative<AesGcm>(mechanism)) return "AES GCM";
    if (std::holds_alternative<RsaPkcs>(mechanism)) return "RSA PKCS";
    return std::get<RsaHashed>(mechanism).mechanism == ErrorWrapUnwrapMechanism::RsaOaep
               ? "RSA PKCS OAEP"
               : "RSA AES";
}

// ---------------------------------------------------------------- error mapping

E attribute(AV variant, std::optional<kestrion_core::objects::attributes::Attribute> a = {}) {
    // These two variants concern the template as a whole, so they carry no attribute and a passed
    // one is dropped. Other variants name the attribute, or say unknown when the caller could not
    // find it.
    if (variant == AV::InvalidTemplate || variant == AV::IncompleteTemplate)
        return E(CommonAttributeError(variant));
    return E(CommonAttributeError::with_attribute(
        variant, a ? ErrorAttribute(*a) : ErrorAttribute::unknown()));
}

// The HSM's refusal of an unwrap, the same for every mechanism; every kind is logged.
namespace of = operation_family;
// Several firmware codes share an outcome. InvalidObject, InvalidKey, KeyNotFound and
// UnwrappingKeyInvalid, for example, all become KeyHandleInvalid, so a caller can't tell them
// apart from the returned outcome. The table is handed to send_request_answered in unwrap_on_hsm.
constexpr of::ErrorRow kUnwrapRows[] = {
    {FV::FunctionFailed, of::Outcome::FunctionFailed},
    {FV::KeyNotPermitted, of::Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, of::Outcome::DeviceError},
    {FV::TokenNotPresent, of::Outcome::Disconnected},
    {FV::UserNotLoggedIn, of::Outcome::UserNotLoggedIn},
    {FV::InvalidObject, of::Outcome::KeyHandleInvalid},
    {FV::InvalidKey, of::Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, of::Outcome::KeyHandleInvalid},
    {FV::UnwrappingKeyInvalid, of::Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, of::Outcome::KeyTypeInconsistent},
    {FV::UnwrappingKeyInconsistent, of::Outcome::KeyTypeInconsistent},
    {FV::AttributeReadOnly, of::Outcome::AttributeReadOnly},
    {FV::AttributeTypeInvalid, of::Outcome::InvalidAttribute},
    {FV::AttributeValueInvalid, of::Outcome::InvalidAttributeValue},
    {FV::TemplateInconsistent, of::Outcome::InvalidTemplate},
    {FV::InvalidInputData, of::Outcome::DataInvalid},
};

// The attribute an attribute-buffer refusal names, found again in the template by its kind name.
std::optional<kestrion_core::objects::attributes::Attribute> named_attribute(
    const template_wire::AttributesToBufferError& error, const AttributeMap& attributes) {
    // A linear search by display text; the first match wins. With no match the result is empty,
    // and attribute() then reports an unknown attribute.
    for (const auto& [kind, a] : attributes)
        if (a.display() == error.attribute_display()) return a;
    return std::nullopt;
}

// Turns an encoder failure into the error the caller sees, before anything is sent to the HSM.
// Needs the attribute map still intact, because an attribute failure is traced back to its entry
// there. Cases that break out of the switch end in the InternalError at the bottom, which keeps
// the whole original error as its cause.
E map_request_error(unwrap_wire::CreateUnwrapKeyRequestError error, const Mechanism& mechanism,
                    const AttributeMap& attributes) {
    static constexpr std::string_view log_target = unwrap_target;
    using RV = unwrap_wire::CreateUnwrapKeyRequestError::Variant;
    switch (error.variant()) {
        case RV::WrappedKeyLengthConversion:
            KLOG_ERROR("Length of wrapped key for {} Unwrap is invalid. Reason: {}",
                       mechanism_text(mechanism), error.message());
            return E(kestrion_core::CommonDataError(
                kestrion_core::CommonDataError::Variant::DataLenRange));
        // Both conversions concern the size of the template rather than one attribute, so the
        // result is a plain InvalidTemplate.
        case RV::AttributeCountConversion:
        case RV::TemplateLengthConversion:
            KLOG_ERROR("{}", error.message());
            return attribute(AV::InvalidTemplate);
        case RV::AttributesToBuffer:
            // The cause is inspected only if it really is an AttributesToBufferError; otherwise
            // the case falls through to the general InternalError.
            if (const auto* inner = error.embedded<template_wire::AttributesToBufferError>()) {
                KLOG_ERROR("{}", inner->message());
                using K = template_wire::AttributesToBufferError::Kind;
                if (inner->kind() == K::UnsupportedAttribute ||
                    inner->kind() == K::InvalidAttribute)
                    return attribute(AV::InvalidAttribute, named_attribute(*inner, attributes));
                // Other buffer failures are not the fault of a particular attribute. The inner
                // error is passed on directly, without the request error wrapped around it.
                return E(E::Variant::InternalError, error.shared_inner());
            }
            break;
        case RV::SubTemplateToBuffer:
            KLOG_ERROR("{}", error.message());
            return E(
                CommonAttributeError::invalid_sub_template(SubTemplateAttribute::UnwrapTemplate));
        case RV::Internal:
            // Prefers the inner cause, which avoids nesting one internal error in another. Without
            // a cause, the request error itself is kept below.
            if (error.shared_inner()) return E(E::Variant::InternalError, error.shared_inner());
            break;
    }
    return E(E::Variant::InternalError, std::move(error));
}

// The AES-GCM encoder has its own error type, hence this second mapper. It receives no attribute
// map, so an attribute failure is reported with an unknown attribute, unlike in map_request_error.
E map_gcm_request_error(gcm_wire::AesGcmUnwrapRequestError error) {
    static constexpr std::string_view log_target = unwrap_target;
    using RV = gcm_wire::AesGcmUnwrapRequestError::Variant;
    switch (error.variant()) {
        case RV::InvalidAttribute:
        case RV::UnsupportedAttribute:
            KLOG_ERROR("{}", error.message());
            return attribute(AV::InvalidAttribute);
        case RV::InvalidSubTemplate:
            KLOG_ERROR("{}", error.message());
            return E(
                CommonAttributeError::invalid_sub_template(SubTemplateAttribute::UnwrapTemplate));
        case RV::InvalidWrappedKeyLength:
            KLOG_ERROR("Length of wrapped key for AES GCM Unwrap is invalid. Reason: {}",
                       error.message());
            return E(kestrion_core::CommonDataError(
                kestrion_core::CommonDataError::Variant::DataLenRange));
        // Carries the encoder's message as the error's field. The builder has already limited the
        // tag to 8, 12 or 16 bytes, so this covers what the encoder itself refuses beyond that.
        case RV::InvalidTagLength:
            return E(E::Variant::TagLengthInvalid, {kestrion_core::plain_field(error.message())});
        default:
            break;
    }
    return E(E::Variant::InternalError, std::move(error));
}

// ---------------------------------------------------------------- one request per connection

std::uint64_t memory_order_u64(const std::array<std::uint8_t, 8>& bytes) {
    // Copies the bytes unchanged into the integer, so writing the integer back to memory in native
    // order restores the caller's byte sequence. On a little-endian machine the bytes 01 02 00 00
    // 00 00 00 00 give 0x0201, which is 513.
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

// Encodes one unwrap request for one session handle. The inputs are taken by value because the
// encoders consume them; a caller that may need a second request must pass copies, as the build
// lambda in unwrap_on_hsm does.
std::expected<HsmRequest, E> build_request(std::uint32_t session_handle, Bytes wrapped,
                                           std::uint64_t unwrapping_handle,
                                           const Mechanism& mechanism, AttributeMap attributes,
                                           SubTemplateMap sub_templates,
                                           std::optional<std::vector<std::uint16_t>> ids) {
    static constexpr std::string_view log_target = unwrap_target;
    // The encoders take a flat list without the map's keys. The values are copied, not moved,
    // since request_error searches the map after the list has been given away.
    std::vector<kestrion_core::objects::attributes::Attribute> list;
    for (const auto& [kind, a] : attributes) list.push_back(a);
    auto request_error = [&](unwrap_wire::CreateUnwrapKeyRequestError error) {
        return map_request_error(std::move(error), mechanism, attributes);
    };
    // Starts as an error so that the variable has a value before the visit; each branch below
    // overwrites it with a request or a mapped error.
    std::expected<HsmRequest, E> out = std::unexpected(E(E::Variant::ArgumentsBad));
    // The visitor runs exactly one branch, and a conditional expression evaluates only the encoder
    // it selects. That is why the same inputs can be moved in several places: a single move
    // happens per call.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, AesKeyWrap>) {
                KLOG_TRACE("Generating {} Unwrap request", mechanism_text(mechanism));
                const std::uint64_t iv = memory_order_u64(m.iv);
                std::expected<HsmRequest, unwrap_wire::CreateUnwrapKeyRequestError> made =
                    m.mechanism == ErrorWrapUnwrapMechanism::AesNoPad
                        ? orvo_marshaling::aes_wrap_unwrap::AesNoPaddingUnwrapKey::create_request(
                              session_handle, std::move(wrapped), unwrapping_handle, iv,
                              std::move(list), std::move(sub_templates), std::move(ids))
                    : m.mechanism == ErrorWrapUnwrapMechanism::AesPkcsPad
                        ? orvo_marshaling::aes_wrap_unwrap::AesPkcs5PaddingUnwrapKey::
                              create_request(session_handle, std::move(wrapped), unwrapping_handle,
                                             iv, std::move(list), std::move(sub_templates),
                                             std::move(ids))
                        : orvo_marshaling::aes_wrap_unwrap::AesZeroPaddingUnwrapKey::create_request(
                              session_handle, std::move(wrapped), unwrapping_handle, 0,
                              std::move(list), std::move(sub_templates), std::move(ids));
                if (made)
                    out = std::move(*made);
                else
                    out = std::unexpected(request_error(std::move(made.error())));
            } else if constexpr (std::is_same_v<M, AesCbc>) {
                // This encoder takes no user ids. unwrap_on_hsm has already emptied share_users
                // for AES-CBC, so the ids that are left out here name nobody.
                auto made =
                    orvo_marshaling::aes_cbc_wrap_unwrap::AesCbcNoPaddingUnwrapKey::create_request(
                        session_handle, std::move(wrapped), unwrapping_handle, m.iv,
                        std::move(list), std::move(sub_templates));
                if (made)
                    out = std::move(*made);
                else
                    out = std::unexpected(request_error(std::move(made.error())));
            } else if constexpr (std::is_same_v<M, AesGcm>) {
                KLOG_TRACE("Generating AES GCM Unwrap request");
                // The encoder wants a fixed-size IV block. The 12 IV bytes go to the front and the
                // remaining bytes stay zero through the value initialisation.
                std::array<std::uint8_t, gcm_wire::kIvBlockSize> block{};
                std::copy(m.iv.begin(), m.iv.end(), block.begin());
                auto made = gcm_wire::create_aes_gcm_unwrap_key_request(
                    session_handle, std::move(wrapped), unwrapping_handle, block, m.aad,
                    m.tag_bytes, std::move(list), std::move(sub_templates), std::move(ids));
                if (made)
                    out = std::move(*made);
                else
                    out = std::unexpected(map_gcm_request_error(std::move(made.error())));
            } else if constexpr (std::is_same_v<M, RsaPkcs>) {
                auto made =
                    orvo_marshaling::rsa::rsa_pkcs::wrap_unwrap::RsaPkcsUnwrapKey::create_request(
                        session_handle, std::move(wrapped), unwrapping_handle, std::move(list),
                        std::move(sub_templates), std::move(ids));
                if (made)
                    out = std::move(*made);
                else
                    out = std::unexpected(request_error(std::move(made.error())));
            } else {
                // OAEP and RSA AES take the same arguments, including a single hash, so they
                // differ only in the encoder selected by the mechanism value.
                auto made =
                    m.mechanism == ErrorWrapUnwrapMechanism::RsaOaep
                        ? orvo_marshaling::rsa::rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepUnwrapKey::
                              create_request(session_handle, std::move(wrapped), unwrapping_handle,
                                             std::move(list), std::move(sub_templates),
                                             std::move(ids), m.hash)
                        : orvo_marshaling::rsa::rsa_aes::wrap_unwrap::RsaAesUnwrapKey::
                              create_request(session_handle, std::move(wrapped), unwrapping_handle,
                                             std::move(list), std::move(sub_templates),
                                             std::move(ids), m.hash);
                if (made)
                    out = std::move(*made);
                else
                    out = std::unexpected(request_error(std::move(made.error())));
            }
        },
        mechanism);
    return out;
}

// ---------------------------------------------------------------- the unwrap step

// The step the creation flow calls once: the unwrap on an HSM holding the unwrapping key (with
// the session's retries), giving the new key's handle and that HSM's connection.
boost::asio::awaitable<std::expected<Created, E>> unwrap_on_hsm(
    Bytes wrapped, KeyRef unwrapping_key, Mechanism mechanism,
    std::shared_ptr<RirazuSession> session, AttributeMap attributes, SubTemplateMap sub_templates,
    kestrion_core::ShareUsers share_users) {
    static constexpr std::string_view log_target = unwrap_target;
    // Clears this coroutine's copy of the wrapped bytes on every way out, including the early
    // error returns and an exception. It is declared after the parameter it refers to and
    // therefore destroyed before it.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{wrapped};
    auto key = hsm_key_of<E>(unwrapping_key);
    if (!key) co_return std::unexpected(std::move(key.error()));
    KLOG_TRACE("Successfully retrieved unwrapping HSM key");
    auto internal = session->internal();
    // Finds the unwrapping key's handle before any request is built. The build lambda still uses
    // the handle passed to it, not this one, so it follows whichever connection it is called for.
    auto handle = co_await handle_for<E>(internal, *key, log_target, "");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("Unwrapping HSM key handle is {}", *handle);
    // AES-CBC never shares the new key.
    if (std::holds_alternative<AesCbc>(mechanism)) share_users.reset();

    // Captures by value and is not mutable, so each call hands fresh copies to build_request and a
    // repeated attempt starts from the same inputs. The lambda is a coroutine that reads its
    // captures after suspending, so the closure must stay alive until the awaitable finishes; it
    // is moved into send_request_answered for that.
    auto build =
        [session, wrapped, mechanism, attributes, sub_templates, share_users](
            ConnectionPtr connection,
            std::uint64_t unwrapping) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        // The user ids and the session handle are both obtained through the connection given to
        // this call. They must not be cached outside the lambda, or a later attempt on another
        // connection would reuse values from the earlier one.
        auto ids = co_await share_user_ids<E>(session, connection, share_users);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle)
            co_return std::unexpected(
                errors::map_common_errors<E>(std::move(session_handle.error())));
        co_return build_request(*session_handle, wrapped, unwrapping, mechanism, attributes,
                                sub_templates, std::move(*ids));
    };
    // Holding the mechanism by reference works because it lives in this coroutine's frame, which
    // outlasts the awaited call below.
    auto parse = [&mechanism](HsmResponse response) {
        KLOG_TRACE("Processing {} Unwrap response", mechanism_text(mechanism));
        return unwrap_wire::process_unwrap_key_response_common(response);
    };
    // The answer pairs the new key's handle with the connection that produced it. They are kept
    // together in Created because a handle alone does not say which HSM it belongs to.
    auto created = co_await of::send_request_answered<E, std::uint64_t>(
        internal, *key, *handle, std::move(build), std::move(parse), kUnwrapRows, log_target);
    if (!created) co_return std::unexpected(std::move(created.error()));
    KLOG_TRACE("Successfully received unwrapped key handle {}", created->first);
    co_return Created{created->first, std::move(created->second)};
}

// The common sequence: approval, the creation flow around the unwrap step, token clean-up.
Pending<SharedKey, E> do_key_unwrap(KeyBuilderState builder, Bytes wrapped, KeyRef unwrapping_key,
                                    Mechanism mechanism, OptionalApproval approval) {
    static constexpr std::string_view log_target = unwrap_target;
    // Taken before the builder is moved into the creation flow. The strong pointer keeps the
    // session alive across all the suspensions below; a session that has already gone ends the
    // unwrap here, before any token is approved.
    auto session = builder.provider_session.lock();
    if (!session)
        co_return std::unexpected(
            E(CommonSessionError(CommonSessionError::Variant::SessionHandleInvalid)));
    KLOG_TRACE("Successfully retrieved provider session");
    // Approval comes before the creation flow, so a rejected token means that no unwrap is
    // attempted.
    if (approval) {
        auto approved =
            co_await session->approve_quorum_token(approval->token, approval->signatures);
        if (!approved)
            co_return std::unexpected(
                E(E::Variant::ApproveQuorumToken, std::move(approved.error())));
    }
    KLOG_TRACE("Doing unwrap with HSM");
    // The key the step needs outlives the caller's borrow.
    KeyRef unwrapping = unwrapping_key ? unwrapping_key->clone_box() : nullptr;
    // A plain lambda that returns the coroutine's awaitable. The captured values are copied into
    // the parameters of unwrap_on_hsm, so that coroutine does not depend on this closure staying
    // alive, and its wipe acts on its own copy of the bytes. A null unwrapping key stays null and
    // reaches hsm_key_of.
    CreateKey<E> step = [wrapped = std::move(wrapped), unwrapping, mechanism](
                            std::shared_ptr<RirazuSession> s, AttributeMap a, SubTemplateMap t,
                            kestrion_core::ShareUsers u) {
        return unwrap_on_hsm(wrapped, unwrapping, mechanism, std::move(s), std::move(a),
                             std::move(t), std::move(u));
    };
    // The flow owns the builder state from here on. It turns the attributes, sub-templates and
    // share users into the arguments of the step and gives back the finished key.
    auto key = co_await create_and_try_replicate_key<E>(std::move(builder), std::move(step));
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Done after every successful unwrap, even when this call carried no approval. The deletion
    // below differs in that it needs the approval's own token.
    session->internal()->clear_last_approved_token(kManageKey);
    if (approval) {
        auto deleted = co_await session->delete_quorum_tokens(approval->token, std::nullopt);
        // When the deletion fails, the caller gets DeleteTokens in place of the key.
        if (!deleted)
            co_return std::unexpected(E(E::Variant::DeleteTokens, std::move(deleted.error())));
    }
    KLOG_TRACE("Successfully unwrapped the key: {}", (*key)->debug());
    co_return key;
}

// The argument is in bits, as the caller gave it, so the message shows the caller's number and not
// the byte count kept in AesGcm.
E tag_length_invalid(std::size_t bits) {
    return E(E::Variant::TagLengthInvalid,
             {kestrion_core::plain_field(
                 fmt::format("Tag length {} should be a multiple of 32 between {} bits and {} bits",
                             bits, 64, 128))});
}

// The mask generation hash comes first, in the parameters as well as in the error's fields. Both
// have the same type, so swapped arguments would compile and simply report the two names the wrong
// way round.
E unsupported_mgf(HashAlgorithm mgf, HashAlgorithm hash) {
    return E(E::Variant::UnsupportedMaskGenerationFunctionForDigest,
             {kestrion_core::plain_field(
                  std::string(kestrion_core::constants::hash_algorithm::debug_name(mgf))),
              kestrion_core::plain_field(
                  std::string(kestrion_core::constants::hash_algorithm::debug_name(hash)))});
}

// Gives a failed parameter check the same awaitable result type as a real unwrap. The builder
// methods are ordinary functions, and through this they can return either this or run().
template <class T>
Pending<SharedKey, E> refuse(E error) {
    co_return std::unexpected(std::move(error));
}

// Collects the template and starts one unwrap. The methods check their parameters before calling
// run(), so a refused call leaves the collected attributes in place. Once run() has been called,
// the state has been moved out and the builder is spent.
class ProviderUnwrapKeyBuilder final : public UnwrapKeyBuilderAll {
  public:
    ProviderUnwrapKeyBuilder(std::weak_ptr<RirazuSession> session, OperationMode mode,
                             kestrion_core::ShareUsers share_users)
        : state_{ProviderAttributeTemplateBuilder(mode), std::move(session),
                 std::move(share_users)} {}

    // Passes the attribute to the template builder, which was constructed with the operation mode
    // and reports its own errors.
    std::expected<void, AddAttributeError> add_attribute(
        kestrion_core::objects::attributes::Attribute attribute) override {
        return state_.template_builder.add_attribute(std::move(attribute));
    }
    std::expected<AddAttribute*, AddSubTemplateError> add_sub_template(
        SubTemplateAttribute kind) override {
        return state_.template_builder.add_sub_template(kind);
    }

    Pending<SharedKey, E> unwrap_key_aes_no_padding(KeyRef unwrapping_key, Bytes wrapped,
                                                    std::optional<std::array<std::uint8_t, 8>> iv,
                                                    OptionalApproval approval) override {
        // No other IV is accepted here: an absent IV and an explicit default lead to the same
        // request, and anything else is refused before the HSM is involved.
        if (iv && *iv != kRfc3394Iv) {
            return refuse<void>(
                E(E::Variant::InvalidIv, {kestrion_core::plain_field(fmt::format(
                                             "IV should only be NULL or [{}] for AES No Padding",
                                             fmt::join(kRfc3394Iv, ", ")))}));
        }
        return run(std::move(wrapped), std::move(unwrapping_key),
                   AesKeyWrap{ErrorWrapUnwrapMechanism::AesNoPad, kRfc3394Iv}, std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_aes_pkcs5_padding(
        KeyRef unwrapping_key, Bytes wrapped, std::optional<std::array<std::uint8_t, 8>> iv,
        OptionalApproval approval) override {
        static constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::aes_wrap_unwrap::pkcs5_padding::builder";
        if (!iv)
            KLOG_TRACE("No IV is provided, using default IV [{}]", fmt::join(kRfc3394Iv, ", "));
        // Unlike the variant without padding, this one passes on whatever eight bytes the caller
        // chose and falls back to the default only when there are none.
        return run(std::move(wrapped), std::move(unwrapping_key),
                   AesKeyWrap{ErrorWrapUnwrapMechanism::AesPkcsPad, iv.value_or(kRfc3394Iv)},
                   std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_aes_zero_padding(KeyRef unwrapping_key, Bytes wrapped,
                                                      OptionalApproval approval) override {
        return run(std::move(wrapped), std::move(unwrapping_key),
                   AesKeyWrap{ErrorWrapUnwrapMechanism::AesZeroPad, {}}, std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_aes_cbc_no_padding(KeyRef unwrapping_key, Bytes wrapped,
                                                        Bytes iv, OptionalApproval) override {
        // AES-CBC needs an IV of one full AES block. The check also protects the copy below, which
        // writes into a fixed array of 16 bytes.
        if (iv.size() != 16) {
            return refuse<void>(E(E::Variant::InvalidIv,
                                  {kestrion_core::plain_field(fmt::format(
                                      "Invalid IV length {}, expect {} bytes", iv.size(), 16))}));
        }
        AesCbc cbc{};
        std::copy(iv.begin(), iv.end(), cbc.iv.begin());
        // The approval parameter is unnamed and nullopt is passed on, so for this mechanism
        // do_key_unwrap neither approves nor deletes a quorum token.
        return run(std::move(wrapped), std::move(unwrapping_key), cbc, std::nullopt);
    }
    Pending<SharedKey, E> unwrap_key_aes_gcm(KeyRef unwrapping_key, Bytes wrapped, Bytes iv,
                                             OptionalBytes aad,
                                             std::optional<std::size_t> tag_len_bits,
                                             OptionalApproval approval) override {
        // The tag is checked before the IV, so a call with both wrong reports the tag. There is no
        // default length.
        if (!tag_len_bits) return refuse<void>(E(E::Variant::TagLengthRequired));
        const std::size_t t = *tag_len_bits;
        // Leaves exactly 64, 96 and 128. For example, 80 lies within the range but is refused
        // because 80 % 32 is 16.
        if (t < 64 || t > 128 || t % 32 != 0) return refuse<void>(tag_length_invalid(t));
        if (iv.size() != kGcmIvLength) {
            return refuse<void>(
                E(E::Variant::InvalidIv,
                  {kestrion_core::plain_field(fmt::format("Invalid IV length {}, expect {} bytes",
                                                          iv.size(), kGcmIvLength))}));
        }
        // The division is exact after the check above: 64, 96 and 128 bits become 8, 12 and 16
        // bytes.
        AesGcm gcm{{}, std::move(aad), t / 8};
        std::copy(iv.begin(), iv.end(), gcm.iv.begin());
        return run(std::move(wrapped), std::move(unwrapping_key), std::move(gcm),
                   std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_rsa_aes(KeyRef unwrapping_key, Bytes wrapped,
                                             ks::RsaAesParams params,
                                             OptionalApproval approval) override {
        // Only 256-bit AES keys are accepted. The error lists the expected size first and the
        // given one second.
        if (params.aes_key_bits != 256) {
            return refuse<void>(E(E::Variant::InvalidAesKeySize,
                                  {kestrion_core::number_field(256),
                                   kestrion_core::number_field(params.aes_key_bits)}));
        }
        // The encoder receives a single hash for both purposes, so a differing pair could not be
        // expressed in the request.
        if (params.hash != params.mgf)
            return refuse<void>(unsupported_mgf(params.mgf, params.hash));
        return run(std::move(wrapped), std::move(unwrapping_key),
                   RsaHashed{ErrorWrapUnwrapMechanism::RsaAes, params.hash}, std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_rsa_pkcs(KeyRef unwrapping_key, Bytes wrapped,
                                              OptionalApproval approval) override {
        return run(std::move(wrapped), std::move(unwrapping_key), RsaPkcs{}, std::move(approval));
    }
    Pending<SharedKey, E> unwrap_key_rsa_pkcs_oaep(KeyRef unwrapping_key, Bytes wrapped,
                                                   HashAlgorithm hash, HashAlgorithm mgf,
                                                   OptionalApproval approval) override {
        if (hash != mgf) return refuse<void>(unsupported_mgf(mgf, hash));
        return run(std::move(wrapped), std::move(unwrapping_key),
                   RsaHashed{ErrorWrapUnwrapMechanism::RsaOaep, hash}, std::move(approval));
    }

  private:
    Pending<SharedKey, E> run(Bytes wrapped, KeyRef unwrapping_key, Mechanism mechanism,
                              OptionalApproval approval) {
        // Moving state_ hands the template, session reference and share users to the coroutine,
        // which therefore does not need this builder object to stay alive.
        return do_key_unwrap(std::move(state_), std::move(wrapped), std::move(unwrapping_key),
                             std::move(mechanism), std::move(approval));
    }
    // Complete until the first run() and moved-from afterwards.
    KeyBuilderState state_;
};

// The unwrap mode of a key type and class, as the mechanism allows it.
std::optional<OperationMode> unwrap_mode(KeyType key_type, ObjectClass object_class,
                                         ErrorWrapUnwrapMechanism mechanism) {
    const bool secret = object_class == ObjectClass::SecretKey;
    const bool private_key = object_class == ObjectClass::PrivateKey;
    // Symmetric key types need the secret key class and asymmetric ones the private key class. A
    // mismatch, such as an AES private key, or an unlisted key type gives an empty result, which
    // create_unwrap_key_builder turns into an error.
    switch (key_type) {
        case KeyType::Aes:
            if (secret) return OperationMode::UnwrapAesKey;
            break;
        case KeyType::Des3:
            if (secret) return OperationMode::UnwrapTripleDesKey;
            break;
        case KeyType::GenericSecret:
            if (secret) return OperationMode::UnwrapGenericSecretKey;
            break;
        case KeyType::Ec:
            // An EC private key can be unwrapped by every mechanism except RsaPkcs; RsaOaep is
            // allowed here, though not for RSA keys below.
            if (private_key && mechanism != ErrorWrapUnwrapMechanism::RsaPkcs)
                return OperationMode::UnwrapEcPrivateKey;
            break;
        case KeyType::Rsa:
            // Both direct RSA mechanisms are excluded, since they carry less data than one
            // modulus. OAEP with SHA-256 under a 2048-bit key holds at most 256 - 2 * 32 - 2 = 190
            // bytes. RsaAes and the AES mechanisms remain.
            if (private_key && mechanism != ErrorWrapUnwrapMechanism::RsaPkcs &&
                mechanism != ErrorWrapUnwrapMechanism::RsaOaep)
                return OperationMode::UnwrapRsaPrivateKey;
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<UnwrapKeyBuilderAll>, ks::unwrap_key::UnwrapKeyBuilderError>
create_unwrap_key_builder(std::weak_ptr<RirazuSession> session, KeyType key_type,
                          ObjectClass object_class, ErrorWrapUnwrapMechanism mechanism,
                          kestrion_core::ShareUsers share_users) {
    // The mechanism only helps to choose the mode here and is not stored in the builder; the
    // unwrap method called later sets the one that is used.
    auto mode = unwrap_mode(key_type, object_class, mechanism);
    if (!mode) {
        return std::unexpected(
            ks::unwrap_key::UnwrapKeyBuilderError::key_type_object_class_not_supported(
                key_type, object_class, mechanism));
    }
    // The session is neither locked nor checked at this point. If it has expired, that shows up as
    // SessionHandleInvalid when an unwrap runs.
    return std::make_unique<ProviderUnwrapKeyBuilder>(std::move(session), *mode,
                                                      std::move(share_users));
}

}  // namespace provider_orvo::session::unwrap
