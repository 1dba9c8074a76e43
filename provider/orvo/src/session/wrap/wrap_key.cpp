/*
 * Asks the HSM to wrap one key under another, by AES, RSA or AES-GCM, and returns the wrapped
 * bytes. Free functions take quorum approvals along with the keys, while context objects fix
 * mechanism, IV or hash at creation and wrap on demand without approvals. Either way the key
 * references become HSM keys, then handles, then a request built for whichever connection carries
 * it, and the reply is decoded. Approvals must be registered before the request goes out, and
 * tokens are deleted only once a wrap has succeeded. An HSM refusal is translated through one
 * table and also reported to the connection's metrics.
 */
#include <provider_orvo/session/wrap/wrap_key.hpp>

#include "../operation_family.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/get_attributes.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/aes_gcm_wrap_unwrap/aes_gcm_wrap_unwrap.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace provider_orvo::session::wrap {

namespace {

using namespace crypto_support;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using ks::wrap_key_context::ErrorWrapUnwrapMechanism;
using E = WrapKeyError;
using FV = FirmwareError::Variant;
namespace wire = orvo_marshaling::wrap_key;
namespace gcm_wire = orvo_marshaling::aes_gcm_wrap_unwrap;

constexpr std::string_view wrap_target = "kestrion_provider::orvo::session::key_management::wrap";
constexpr std::string_view gcm_target = "kestrion_provider::orvo::session::aes_gcm::wrap";
// Handed to both request builders, so a change here reaches the AES, RSA and AES-GCM requests
// alike.
constexpr std::size_t kMaxWrapped = 8192;
// The default initial value of RFC 3394 key wrap. The no-padding and PKCS#5 mechanisms both use
// it, and it is the one IV a caller may name for them.
constexpr std::array<std::uint8_t, 8> kRfc3394Iv = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// The default for zero padding, sent when the caller gives no IV.
constexpr std::array<std::uint8_t, 8> kZeroIv = {};
// In bytes, so 96 bits. It sizes the all-zero IV that wrap_key_aes_gcm compares against.
constexpr std::size_t kGcmIvLength = 12;
constexpr auto kManageKey = static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_MANAGE_KEY);

// The switch has no default label, so a compiler can warn when a new mechanism is not listed.
// RsaPkcs breaks out to the return below it, which gives every path a value.
ErrorWrapUnwrapMechanism error_mechanism(WrapMechanism mechanism) {
    switch (mechanism) {
        case WrapMechanism::AesZeroPadding:
            return ErrorWrapUnwrapMechanism::AesZeroPad;
        case WrapMechanism::AesPkcs5Padding:
            return ErrorWrapUnwrapMechanism::AesPkcsPad;
        case WrapMechanism::AesNoPadding:
            return ErrorWrapUnwrapMechanism::AesNoPad;
        case WrapMechanism::RsaAes:
            return ErrorWrapUnwrapMechanism::RsaAes;
        case WrapMechanism::RsaOaep:
            return ErrorWrapUnwrapMechanism::RsaOaep;
        case WrapMechanism::RsaPkcs:
            break;
    }
    return ErrorWrapUnwrapMechanism::RsaPkcs;
}

// The accepted IVs as the refusal names them: "[166, 166, ...]" each.
E invalid_iv(const std::vector<Bytes>& accepted, ErrorWrapUnwrapMechanism mechanism) {
    // Each IV gets its own brackets inside the outer pair. The RFC 3394 IV alone reads "one of
    // [[166, 166, 166, 166, 166, 166, 166, 166]]", and an empty list reads "one of []".
    std::vector<std::string> shown;
    for (const auto& iv : accepted) shown.push_back(fmt::format("[{}]", fmt::join(iv, ", ")));
    return E(E::Variant::InvalidIv,
             {kestrion_core::plain_field(
                 fmt::format("IV should only be NULL or one of [{}] for {}", fmt::join(shown, ", "),
                             ks::wrap_key_context::display_text(mechanism)))});
}

E tag_length_invalid(std::size_t bits) {
    return E(E::Variant::TagLengthInvalid,
             {kestrion_core::plain_field(
                 fmt::format("Tag length {} should be a multiple of 32 between {} bits and {} bits",
                             bits, 64, 128))});
}

// The tag length in bytes, refused unless 64, 96 or 128 bits.
std::expected<std::size_t, E> tag_length_bytes(std::optional<std::size_t> bits) {
    // No default is assumed: a missing length has an error of its own, apart from the one for a
    // length that is out of range.
    if (!bits) return std::unexpected(E(E::Variant::TagLengthRequired));
    // Zero is a multiple of 32 too, so the lower bound is needed. 96 passes and gives 12 bytes;
    // 100 lies within the bounds but leaves a remainder of 4 and is refused.
    if (*bits < 64 || *bits > 128 || *bits % 32 != 0)
        return std::unexpected(tag_length_invalid(*bits));
    return *bits / 8;
}

// A refused hash pairing: the MGF1 hash first, then the hash.
E unsupported_mgf(HashAlgorithm mgf, HashAlgorithm hash) {
    return E(E::Variant::UnsupportedMaskGenerationFunctionForDigest,
             {kestrion_core::plain_field(
                  std::string(kestrion_core::constants::hash_algorithm::debug_name(mgf))),
              kestrion_core::plain_field(
                  std::string(kestrion_core::constants::hash_algorithm::debug_name(hash)))});
}

E invalid_aes_key_size(std::size_t bits) {
    // The required size comes first, then the size given: a request for 128 bits yields the fields
    // 256 and 128. Swapping them would reverse the meaning of the error.
    return E(E::Variant::InvalidAesKeySize,
             {kestrion_core::number_field(256), kestrion_core::number_field(bits)});
}

// The HSM's refusal of a wrap.
namespace of = operation_family;
// Several refusals share an outcome: an invalid object, an invalid key and a key not found all
// become KeyHandleInvalid, and the two type mismatches become KeyTypeInconsistent. The table
// serves the AES-GCM path as well, so a changed row alters the errors of both request kinds.
constexpr of::ErrorRow kWrapRows[] = {
    {FV::FunctionFailed, of::Outcome::FunctionFailed},
    {FV::KeyNotPermitted, of::Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, of::Outcome::DeviceError},
    {FV::UserNotLoggedIn, of::Outcome::UserNotLoggedIn},
    {FV::InvalidObject, of::Outcome::KeyHandleInvalid},
    {FV::InvalidKey, of::Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, of::Outcome::KeyHandleInvalid},
    {FV::InvalidKeyLength, of::Outcome::KeySizeRange},
    {FV::KeySize, of::Outcome::KeySizeRange},
    {FV::KeyTypeInconsistent, of::Outcome::KeyTypeInconsistent},
    {FV::WrappingKeyInconsistent, of::Outcome::KeyTypeInconsistent},
    {FV::UnextractableKey, of::Outcome::KeyUnextractable},
    {FV::Policy, of::Outcome::MismatchWrapTemplate},
    {FV::WrappingKeyInvalid, of::Outcome::WrappingKeyInvalid},
};

E map_firmware_error_to_wrap_key_error(FirmwareError error) {
    return of::map_firmware_error<E>(kWrapRows, std::move(error), wrap_target);
}

// A template because the error type belongs to the request builder. It needs only debug() for the
// log and a type that internal_error accepts. The log line is written first, since the error is
// moved away right after.
template <class RequestError>
E map_request_error(RequestError error) {
    static constexpr std::string_view log_target = wrap_target;
    KLOG_ERROR("Error creating a request packet for wrap_key: {}", error.debug());
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The AES-GCM counterpart of map_request_error, logging under the GCM target and through message()
// instead of debug().
E map_aes_gcm_wrap_request_error_to_aes_gcm_wrap_error(gcm_wire::AesGcmWrapRequestError error) {
    static constexpr std::string_view log_target = gcm_target;
    KLOG_ERROR("Error creating a request packet for wrap_key: {}", error.message());
    return E(CommonProviderError::internal_error(std::move(error)));
}

// Why the HSM found the key to wrap of the wrong type: a public key or a certificate cannot be
// wrapped at all, and the RSA OAEP and PKCS#1 mechanisms take secret keys only.
boost::asio::awaitable<std::optional<E>> validate_payload_key_class(
    std::shared_ptr<ks::attribute::CreateGetAttributesBuilder> attributes, KeyRef key,
    WrapMechanism mechanism) {
    static constexpr std::string_view log_target = wrap_target;
    // SecretKey merely gives the query an attribute value of the right type; the class judged
    // below is the one that comes back in the reply.
    auto read = co_await kestrion_utils::get_attributes::get_attributes(
        std::move(attributes), std::move(key),
        Attribute(Kind::ObjectClass, ObjectClass::SecretKey));
    // Any error returned from here takes the place of the HSM's refusal in wrap_with_context, so a
    // failed lookup surfaces as an internal error and the original type mismatch is no longer
    // seen.
    if (!read) co_return E(CommonProviderError::internal_error(read.error()));
    const auto* cls = read->get<ObjectClass>();
    // Both checks are needed before the dereference below: the reply must be of the kind asked for
    // and must hold an ObjectClass value.
    if (read->kind() != Kind::ObjectClass || cls == nullptr) {
        KLOG_ERROR(
            "There was a failure retrieving the object class attribute for the key to wrap.");
        co_return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
    }
    const auto unsupported = [&](ObjectClass c) {
        return E(E::Variant::UnsupportedPayloadKeyClass,
                 {kestrion_core::plain_field(
                     std::string(kestrion_core::objects::object_class::display_name(c)))});
    };
    // An empty result means the class does not explain the refusal, and the caller then keeps the
    // HSM's own error. That covers secret keys, and private keys under the AES and RSA-AES
    // mechanisms.
    switch (*cls) {
        case ObjectClass::SecretKey:
            co_return std::nullopt;
        case ObjectClass::PublicKey:
        case ObjectClass::Certificate:
            co_return unsupported(*cls);
        case ObjectClass::PrivateKey:
            if (mechanism == WrapMechanism::RsaOaep || mechanism == WrapMechanism::RsaPkcs) {
                KLOG_ERROR("{} can only be performed on a secret key.",
                           ks::wrap_key_context::display_text(error_mechanism(mechanism)));
                co_return unsupported(*cls);
            }
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

// Keeps each key together with its handle because send_wrap needs both: the keys let the session
// choose a connection, and the handles go into the request.
struct Resolved {
    HsmKey wrapping;
    HsmKey key;
    std::uint64_t wrapping_handle = 0;
    std::uint64_t key_handle = 0;
};

std::expected<std::pair<HsmKey, HsmKey>, E> hsm_keys(const KeyRef& wrapping_key,
                                                     const KeyRef& key) {
    // The wrapping key is checked first, so its error is the one reported when neither reference
    // can be used.
    auto wrapping = hsm_key_of<E>(wrapping_key);
    if (!wrapping) return std::unexpected(std::move(wrapping.error()));
    auto target = hsm_key_of<E>(key);
    if (!target) return std::unexpected(std::move(target.error()));
    return std::pair{std::move(*wrapping), std::move(*target)};
}

boost::asio::awaitable<std::expected<Resolved, E>> resolve_handles(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey wrapping, HsmKey key) {
    // The lookups run one after the other, and a failure of the first skips the second. The keys
    // are moved into the result only at the end, since both lookups still read them.
    auto wrapping_handle = co_await handle_for<E>(session, wrapping, wrap_target, "");
    if (!wrapping_handle) co_return std::unexpected(std::move(wrapping_handle.error()));
    auto key_handle = co_await handle_for<E>(session, key, wrap_target, "");
    if (!key_handle) co_return std::unexpected(std::move(key_handle.error()));
    co_return Resolved{std::move(wrapping), std::move(key), *wrapping_handle, *key_handle};
}

// One wrap request, built per attempt for an HSM holding both keys; the wrapped bytes.
boost::asio::awaitable<std::expected<Bytes, E>> send_wrap(
    std::shared_ptr<RirazuSessionInternal> session, Resolved keys, OptionalBytes iv,
    std::optional<HashAlgorithm> hash, WrapMechanism mechanism) {
    static constexpr std::string_view log_target = wrap_target;
    // Captures the handles by value, so the builder does not depend on the local keys. The session
    // handle belongs to a connection and therefore has to be asked for inside, from the connection
    // each attempt is given.
    auto builder =
        [iv, hash, mechanism, wrapping = keys.wrapping_handle, key = keys.key_handle](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle)
            co_return std::unexpected(
                errors::map_common_errors<E>(std::move(session_handle.error())));
        // The cast carries the enumerator's number over unchanged, so WrapMechanism and
        // wire::KeyWrapMechanism must number their mechanisms alike. Adding or reordering a
        // mechanism in one means doing the same in the other.
        auto request = wire::create_wrap_key_request(*session_handle, wrapping, key,
                                                     static_cast<wire::KeyWrapMechanism>(mechanism),
                                                     hash, kMaxWrapped, iv, false);
        if (!request) co_return std::unexpected(map_request_error(std::move(request.error())));
        co_return std::move(*request);
    };
    auto sent = co_await session->send_to_any_connection_with_keys_crypto_session<E>(
        keys.wrapping, keys.key, std::move(builder));
    // Errors up to this point come from choosing a connection, building the request or sending it.
    // They are returned as they are and skip the metrics update below.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    HsmResponse response = std::move(sent->first);
    // Kept beside the response so that a refusal found while decoding is counted against the
    // connection that delivered it.
    ConnectionPtr connection = std::move(sent->second);
    KLOG_TRACE("Processing response");
    auto wrapped = wire::process_wrap_key_response_blob(response);
    if (!wrapped) {
        auto error = map_firmware_error_to_wrap_key_error(std::move(wrapped.error()));
        // The metrics update reads the mapped error, so it must run before the error is moved into
        // the result.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_TRACE("Successfully received wrapped key blob");
    co_return std::move(*wrapped);
}

// Coroutine parameters taken by reference are not copied into the frame. This works because
// callers co_await the call at once, with the arguments living in their own frames.
boost::asio::awaitable<std::expected<void, E>> approve(
    const std::shared_ptr<RirazuSession>& session, const OptionalApproval& approval) {
    // No approval counts as success, which lets callers pass both optional approvals through
    // without testing them first.
    if (!approval) co_return std::expected<void, E>{};
    auto approved = co_await session->approve_quorum_token(approval->token, approval->signatures);
    if (!approved)
        co_return std::unexpected(E(E::Variant::ApproveQuorumToken, std::move(approved.error())));
    co_return std::expected<void, E>{};
}

// After a successful wrap: the session forgets its key-management approval and the tokens given
// are deleted on the HSMs.
boost::asio::awaitable<std::expected<void, E>> clean_up_tokens(
    const std::shared_ptr<RirazuSession>& session, const OptionalApproval& first,
    const OptionalApproval& second) {
    // Runs even when no token was given, so every successful wrap through the free functions ends
    // with the key-management approval cleared.
    session->internal()->clear_last_approved_token(kManageKey);
    for (const auto* approval : {&first, &second}) {
        if (!*approval) continue;
        // The first failed deletion returns at once, so the second token is not tried after the
        // first one fails.
        auto deleted = co_await session->delete_quorum_tokens((*approval)->token, std::nullopt);
        if (!deleted)
            co_return std::unexpected(E(E::Variant::DeleteTokens, std::move(deleted.error())));
    }
    co_return std::expected<void, E>{};
}

// The IV to send: none given takes the default; a given IV must be one of `accepted`.
std::expected<OptionalBytes, E> verify_iv_contents_or_get_default(
    OptionalBytes iv, WrapMechanism mechanism, const std::vector<Bytes>& accepted,
    const Bytes& default_iv) {
    // The default is not looked up in `accepted`, so the list may be empty. Then only a missing IV
    // gets through and each IV given by the caller is refused.
    if (!iv) return OptionalBytes(default_iv);
    if (std::find(accepted.begin(), accepted.end(), *iv) != accepted.end()) return iv;
    return std::unexpected(invalid_iv(accepted, error_mechanism(mechanism)));
}

// Chooses the IV rule for wrap_key. Contexts do not come through here: theirs is settled in
// create_aes_wrap_key_context.
std::expected<OptionalBytes, E> iv_for(WrapMechanism mechanism, OptionalBytes iv) {
    const Bytes rfc3394(kRfc3394Iv.begin(), kRfc3394Iv.end());
    switch (mechanism) {
        case WrapMechanism::AesPkcs5Padding:
        case WrapMechanism::AesNoPadding:
            return verify_iv_contents_or_get_default(std::move(iv), mechanism, {rfc3394}, rfc3394);
        case WrapMechanism::AesZeroPadding:
            // With nothing in the accepted list, a caller of wrap_key has to leave the IV out for
            // zero padding; the eight zero bytes are filled in here.
            return verify_iv_contents_or_get_default(std::move(iv), mechanism, {},
                                                     Bytes(kZeroIv.begin(), kZeroIv.end()));
        default:
            // The RSA mechanisms go out without an IV, and one passed in is dropped without an
            // error.
            return OptionalBytes();
    }
}

// The context driver: both keys on the HSMs, one wrap; a wrong-type refusal explained by the key
// to wrap's class.
Pending<Bytes, E> wrap_with_context(WrapSession session, KeyRef wrapping_key, KeyRef key,
                                    OptionalBytes iv, std::optional<HashAlgorithm> hash,
                                    WrapMechanism mechanism) {
    // Both references are only read here, so `key` is still intact for the class lookup after a
    // refusal.
    auto keys = hsm_keys(wrapping_key, key);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    auto internal = session.session->internal();
    auto resolved =
        co_await resolve_handles(internal, std::move(keys->first), std::move(keys->second));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto wrapped =
        co_await send_wrap(internal, std::move(*resolved), std::move(iv), hash, mechanism);
    if (!wrapped) {
        // Looks inside the mapped error for a key usage error. Only a type mismatch triggers the
        // extra attribute read; other failures, and successes, pass through untouched.
        const auto* usage = wrapped.error().embedded<CommonKeyUsageError>();
        if (usage != nullptr &&
            usage->variant() == CommonKeyUsageError::Variant::KeyTypeInconsistent) {
            if (auto replaced =
                    co_await validate_payload_key_class(session.attributes, key, mechanism))
                co_return std::unexpected(std::move(*replaced));
        }
    }
    co_return wrapped;
}

// An AES wrap with the IV fixed at creation. The constructor does no checking:
// create_aes_wrap_key_context has already settled the IV, and wrap sends it as it stands.
class AesWrapKeyContext final : public ks::WrapKeyContext {
  public:
    AesWrapKeyContext(WrapSession session, WrapMechanism mechanism, Bytes iv)
        : session_(std::move(session)), mechanism_(mechanism), iv_(std::move(iv)) {}
    Pending<Bytes, E> wrap(KeyRef wrapping_key, KeyRef key) override {
        // The session and IV are copied into the call, so the pending wrap does not refer back to
        // this object.
        return wrap_with_context(session_, std::move(wrapping_key), std::move(key), iv_,
                                 std::nullopt, mechanism_);
    }
    OptionalBytes iv() const override { return iv_; }
    std::uint8_t block_size() const override { return 16; }

  private:
    WrapSession session_;
    WrapMechanism mechanism_;
    Bytes iv_;
};

// Serves RSA-AES, RSA-OAEP and RSA PKCS#1. One hash is enough because the create functions refuse
// a hash and MGF1 hash that differ; PKCS#1 has none.
class RsaWrapKeyContext final : public ks::WrapKeyContext {
  public:
    RsaWrapKeyContext(WrapSession session, WrapMechanism mechanism,
                      std::optional<HashAlgorithm> hash)
        : session_(std::move(session)), mechanism_(mechanism), hash_(hash) {}
    Pending<Bytes, E> wrap(KeyRef wrapping_key, KeyRef key) override {
        return wrap_with_context(session_, std::move(wrapping_key), std::move(key), std::nullopt,
                                 hash_, mechanism_);
    }
    OptionalBytes iv() const override { return std::nullopt; }
    std::uint8_t block_size() const override { return 1; }

  private:
    WrapSession session_;
    WrapMechanism mechanism_;
    std::optional<HashAlgorithm> hash_;
};

// An AES-GCM wrap whose IV is known only afterwards: iv() is empty until the first wrap succeeds,
// and a failed wrap leaves the previous value. A caller that needs the IV of a given blob should
// read it before starting another wrap.
class AesGcmWrapContext final : public ks::aes_gcm::wrap_unwrap::AesGcmWrapKeyContext {
  public:
    AesGcmWrapContext(std::shared_ptr<RirazuSession> session, Bytes aad, std::size_t tag_len_bits)
        : session_(std::move(session)), aad_(std::move(aad)), tag_len_bits_(tag_len_bits) {}
    // The HSM chooses the IV; the last successful wrap's is kept.
    Pending<Bytes, E> wrap(KeyRef wrapping_key, KeyRef key) override {
        // This is a coroutine member that uses the object again after the wait, to store the IV,
        // so the context must stay alive until the wrap finishes.
        auto wrapped = co_await wrap_key_aes_gcm(session_, std::move(wrapping_key), std::move(key),
                                                 std::nullopt, aad_, tag_len_bits_, std::nullopt,
                                                 std::nullopt);
        if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
        {
            // Locked just for the assignment, after the last co_await, so the mutex is never held
            // while the coroutine is suspended.
            std::lock_guard guard(mutex_);
            iv_ = std::move(wrapped->first);
        }
        co_return std::move(wrapped->second);
    }
    OptionalBytes iv() const override {
        std::lock_guard guard(mutex_);
        return iv_;
    }
    Bytes aad() const override { return aad_; }
    std::optional<std::size_t> tag_len_bits() const override { return tag_len_bits_; }
    std::uint8_t block_size() const override { return 16; }

  private:
    std::shared_ptr<RirazuSession> session_;
    Bytes aad_;
    std::size_t tag_len_bits_;
    mutable std::mutex mutex_;
    OptionalBytes iv_;  // guarded by mutex_
};

}  // namespace

// The result is inverted from what the name suggests: nothing returned means the IV is acceptable,
// while a value means refusal and holds the one IV that would have been accepted.
std::optional<Bytes> validate_iv(OptionalBytes iv, const std::array<std::uint8_t, 8>& default_iv) {
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::aes_wrap_unwrap";
    if (!iv) {
        KLOG_TRACE("No IV provided, using default.");
        return std::nullopt;
    }
    // The four-iterator form compares lengths as well, so a seven-byte prefix of the default
    // fails. An IV that is present but empty also fails, unlike one that was not given.
    if (std::equal(iv->begin(), iv->end(), default_iv.begin(), default_iv.end()))
        return std::nullopt;
    return Bytes(default_iv.begin(), default_iv.end());
}

Pending<Bytes, E> wrap_key(std::shared_ptr<RirazuSession> session, KeyRef wrapping_key, KeyRef key,
                           std::optional<HashAlgorithm> hash, WrapMechanism mechanism,
                           OptionalBytes iv, OptionalApproval first, OptionalApproval second) {
    // Done before the approvals, so a reference that is not an HSM key fails without any token
    // being sent.
    auto keys = hsm_keys(wrapping_key, key);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    for (const auto* approval : {&first, &second}) {
        // Approvals go in the order given, first then second, and a failure stops before the wrap
        // is attempted.
        if (auto approved = co_await approve(session, *approval); !approved)
            co_return std::unexpected(std::move(approved.error()));
    }
    auto chosen_iv = iv_for(mechanism, std::move(iv));
    if (!chosen_iv) co_return std::unexpected(std::move(chosen_iv.error()));
    auto internal = session->internal();
    auto resolved =
        co_await resolve_handles(internal, std::move(keys->first), std::move(keys->second));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto wrapped =
        co_await send_wrap(internal, std::move(*resolved), std::move(*chosen_iv), hash, mechanism);
    // Returns before the cleanup, so after a failed wrap the tokens and the session's approval are
    // left in place.
    if (!wrapped) co_return wrapped;
    if (auto cleaned = co_await clean_up_tokens(session, first, second); !cleaned) {
        // The wrap succeeded but the caller will see only the cleanup error, so the wrapped bytes
        // are wiped before being discarded. Getting them again takes a new wrap.
        OPENSSL_cleanse(wrapped->data(), wrapped->size());
        co_return std::unexpected(std::move(cleaned.error()));
    }
    co_return wrapped;
}

Pending<Bytes, E> wrap_key_rsa_aes(std::shared_ptr<RirazuSession> session, KeyRef wrapping_key,
                                   KeyRef key, ks::RsaAesParams params, OptionalApproval first,
                                   OptionalApproval second) {
    static constexpr std::string_view log_target = wrap_target;
    // Both parameter checks come ahead of wrap_key, so a refused size or hash pair costs no
    // approval and no request to the HSM.
    if (params.aes_key_bits != 256)
        co_return std::unexpected(invalid_aes_key_size(params.aes_key_bits));
    if (params.hash != params.mgf)
        co_return std::unexpected(unsupported_mgf(params.mgf, params.hash));
    KLOG_TRACE("Successfully validated that RSA AES key wrap supports the hash algorithm.");
    // Only the hash is passed on; the check above makes it stand for the MGF1 hash as well.
    co_return co_await wrap_key(std::move(session), std::move(wrapping_key), std::move(key),
                                params.hash, WrapMechanism::RsaAes, std::nullopt, std::move(first),
                                std::move(second));
}

Pending<Bytes, E> wrap_key_rsa_oaep(std::shared_ptr<RirazuSession> session, KeyRef wrapping_key,
                                    KeyRef key, HashAlgorithm hash, HashAlgorithm mgf,
                                    OptionalApproval first, OptionalApproval second) {
    static constexpr std::string_view log_target = wrap_target;
    // Equal hashes are required because wrap_key carries a single one. SHA-256 with an MGF1 hash
    // of SHA-1 is refused here, before any approval is sent.
    if (hash != mgf) co_return std::unexpected(unsupported_mgf(mgf, hash));
    KLOG_TRACE("Successfully validated that RSA OAEP key wrap supports the hash algorithm.");
    co_return co_await wrap_key(std::move(session), std::move(wrapping_key), std::move(key), hash,
                                WrapMechanism::RsaOaep, std::nullopt, std::move(first),
                                std::move(second));
}

Pending<std::pair<Bytes, Bytes>, E> wrap_key_aes_gcm(std::shared_ptr<RirazuSession> session,
                                                     KeyRef wrapping_key, KeyRef key,
                                                     OptionalBytes iv, OptionalBytes aad,
                                                     std::optional<std::size_t> tag_len_bits,
                                                     OptionalApproval first,
                                                     OptionalApproval second) {
    static constexpr std::string_view log_target = gcm_target;
    auto keys = hsm_keys(wrapping_key, key);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    for (const auto* approval : {&first, &second}) {
        if (auto approved = co_await approve(session, *approval); !approved)
            co_return std::unexpected(std::move(approved.error()));
    }
    auto internal = session->internal();
    auto resolved =
        co_await resolve_handles(internal, std::move(keys->first), std::move(keys->second));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // The HSM always draws the IV; only none or the all-zero placeholder is accepted.
    const Bytes zero_iv(kGcmIvLength, 0);
    // The IV is compared and then left out of the builder's captures, so a placeholder has no
    // effect on the request. Twelve zero bytes pass; sixteen zero bytes are refused, since vector
    // equality includes the length.
    if (iv && *iv != zero_iv)
        co_return std::unexpected(invalid_iv({zero_iv}, ErrorWrapUnwrapMechanism::AesGcm));
    // The tag length does not go into the request. It is needed only to decode the reply, and
    // there in bytes.
    auto tag_length = tag_length_bytes(tag_len_bits);
    if (!tag_length) co_return std::unexpected(std::move(tag_length.error()));

    // The coroutine reads its captures from the lambda object and not from its own frame, so the
    // builder has to outlive every attempt it starts. `aad` is copied in for the same reason.
    auto builder =
        [aad, wrapping = resolved->wrapping_handle, target = resolved->key_handle](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        static constexpr std::string_view log_target = gcm_target;
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        // Whatever the cause, a missing session handle is reported as Disconnected here, while
        // send_wrap maps the underlying error.
        if (!session_handle)
            co_return std::unexpected(
                E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
        KLOG_TRACE("Generating AES GCM Wrap request");
        auto request = gcm_wire::create_aes_gcm_wrap_key_request(*session_handle, wrapping, target,
                                                                 kMaxWrapped, {}, aad);
        if (!request)
            co_return std::unexpected(
                map_aes_gcm_wrap_request_error_to_aes_gcm_wrap_error(std::move(request.error())));
        co_return std::move(*request);
    };
    auto sent = co_await internal->send_to_any_connection_with_keys_crypto_session<E>(
        resolved->wrapping, resolved->key, std::move(builder));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    HsmResponse response = std::move(sent->first);
    ConnectionPtr connection = std::move(sent->second);
    KLOG_TRACE("Processing hsm response");
    // Takes bytes, not bits: a caller's 128 arrives here as 16.
    auto wrapped = gcm_wire::process_aes_gcm_wrap_response_blob(response, *tag_length);
    if (!wrapped) {
        auto error = map_firmware_error_to_wrap_key_error(std::move(wrapped.error()));
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    // As in wrap_key, a failed token deletion turns a finished wrap into an error.
    if (auto cleaned = co_await clean_up_tokens(session, first, second); !cleaned)
        co_return std::unexpected(std::move(cleaned.error()));
    KLOG_TRACE("Successfully received wrapped key blob and iv");
    // The IV goes first and the wrapped key second; AesGcmWrapContext::wrap relies on that order
    // to store one and return the other.
    co_return std::pair{Bytes(wrapped->iv.begin(), wrapped->iv.end()),
                        std::move(wrapped->wrapped_key)};
}

ks::WrapContextResult create_aes_wrap_key_context(WrapSession session, WrapMechanism mechanism,
                                                  OptionalBytes iv) {
    // Any mechanism other than zero padding gets the RFC 3394 value, so this function is meant for
    // the AES mechanisms only.
    const auto& default_iv = mechanism == WrapMechanism::AesZeroPadding ? kZeroIv : kRfc3394Iv;
    if (auto refused = validate_iv(std::move(iv), default_iv))
        return std::unexpected(invalid_iv({*refused}, error_mechanism(mechanism)));
    // An IV that passed the check equals the default, so the default is stored in either case.
    // Giving eight 0xA6 bytes and giving none produce the same context.
    return std::make_unique<AesWrapKeyContext>(std::move(session), mechanism,
                                               Bytes(default_iv.begin(), default_iv.end()));
}

ks::WrapContextResult create_rsa_aes_wrap_key_context(WrapSession session, HashAlgorithm hash,
                                                      HashAlgorithm mgf, std::size_t aes_key_bits) {
    if (aes_key_bits != 256) return std::unexpected(invalid_aes_key_size(aes_key_bits));
    if (hash != mgf) return std::unexpected(unsupported_mgf(mgf, hash));
    // Having checked that both hashes agree, the context stores just one of them.
    return std::make_unique<RsaWrapKeyContext>(std::move(session), WrapMechanism::RsaAes, hash);
}

ks::WrapContextResult create_rsa_pkcs_wrap_key_context(WrapSession session) {
    return std::make_unique<RsaWrapKeyContext>(std::move(session), WrapMechanism::RsaPkcs,
                                               std::nullopt);
}

ks::WrapContextResult create_rsa_pcks_oaep_wrap_context(WrapSession session, HashAlgorithm hash,
                                                        HashAlgorithm mgf) {
    if (hash != mgf) return std::unexpected(unsupported_mgf(mgf, hash));
    return std::make_unique<RsaWrapKeyContext>(std::move(session), WrapMechanism::RsaOaep, hash);
}

std::expected<std::unique_ptr<ks::aes_gcm::wrap_unwrap::AesGcmWrapKeyContext>, E>
create_aes_gcm_wrap_key_context(std::shared_ptr<RirazuSession> session, OptionalBytes aad,
                                std::optional<std::size_t> tag_len_bits) {
    // Run for its check alone. The context keeps the length in bits and wrap_key_aes_gcm converts
    // it at each wrap; success here also proves that tag_len_bits holds a value for the
    // dereference below.
    auto tag_length = tag_length_bytes(tag_len_bits);
    if (!tag_length) return std::unexpected(std::move(tag_length.error()));
    // Missing additional data becomes an empty byte string, so later wraps pass it as present but
    // empty.
    return std::make_unique<AesGcmWrapContext>(std::move(session), aad.value_or(Bytes{}),
                                               *tag_len_bits);
}

}  // namespace provider_orvo::session::wrap
