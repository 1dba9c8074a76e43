/*
 * Signs and verifies ECDSA with keys held in an HSM, as streams or in a single call. Signing opens
 * the quorum, finds the key's handle and probes its prime length, and the final step sends the
 * digest to the HSM; the immediate variants skip that opening when everything it would find is
 * already known, and otherwise fall back to it. Verification runs on the HSM when the cluster
 * allows it and moves to OpenSSL when the HSM answers that it does not implement it. The paths
 * share a memo on the key object, where the first successful lookups leave the prime length and
 * the curve for later operations.
 */
#include "ec_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/ecdsa/sign_verify.hpp>
#include <orvo_marshaling/eddsa/sign_verify.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include "../attribute/get_attribute.hpp"
#include "../request_bytes.hpp"

#include <provider_orvo/session/sign_into.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <array>

namespace provider_orvo::session::ec {

namespace support {

namespace {
namespace wire_attribute = orvo_marshaling::attribute;
}  // namespace

// Answers from the key's memo when it can, else asks the HSM by the check that fits the signature
// family. The ECDSA opening shares one such probe between set-up, the length calculator and the
// final step, and ecdsa_ready_now reads the memo it fills.
boost::asio::awaitable<PrimeLength> sign_probe(std::shared_ptr<RirazuSessionInternal> session,
                                               HsmKey key, std::uint64_t handle,
                                               SignFamily family) {
    auto& memo = key.memo().prime_length;
    // Zero stands for "not known yet". Relaxed order is enough because the number stands alone: no
    // other data is published through it, and two probes racing on one key merely both store their
    // result.
    if (const auto known = memo.load(std::memory_order_relaxed); known != 0) co_return known;
    namespace checks = validate_key_for_sign_verify;
    // Starts as an error so that a length of 0 can never pass for a result; both branches below
    // overwrite it.
    PrimeLength length = std::unexpected(ProbeError::unexpected_failure("not probed"));
    if (family == SignFamily::Eddsa) {
        length = co_await checks::validate_eddsa_key_for_sign_and_get_prime_length_with_retry(
            key, *session, handle);
    } else {
        length = co_await checks::validate_ec_key_for_sign_and_get_prime_length_with_retry(
            key, *session, handle);
    }
    // Only a success is remembered. A refusal leaves the memo at 0, so the next operation on this
    // key probes again.
    if (length) memo.store(*length, std::memory_order_relaxed);
    co_return length;
}

boost::asio::awaitable<
    std::expected<std::vector<kestrion_core::objects::ReadAttribute>, GetObjectAttributesError>>
read_all_attributes(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                    std::uint64_t handle) {
    using E = GetObjectAttributesError;
    namespace all = wire_attribute::get_all_attributes;
    using Answer = all::GetAllAttributesResponse;
    // Large enough for any EC or RSA key's records; a larger reply is asked for again.
    std::uint32_t room = 4096;
    // Two rounds at most. If the records need 6000 bytes, the first round offers 4096 and gets
    // back the required size 6000, and the second offers 6000; if even that is answered with a
    // size, the loop ends and the read fails with UnexpectedError.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The room is captured by value, so each round's builder keeps the size of its own round
        // even though the variable changes below.
        auto build_request6 = [room](std::uint32_t session_handle,
                                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            auto request = all::create_request(session_handle, key_handle, true, room);
            if (!request)
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
            return std::move(*request);
        };
        auto parse_reply6 = [](HsmResponse response) -> std::expected<Answer, E> {
            auto answer = all::process_response(std::move(response));
            if (!answer) {
                using FV = FirmwareError::Variant;
                const auto kind = answer.error().variant();
                // These three refusals all mean that the handle names no usable key, so they
                // become KeyHandleInvalid. The local verification set-up looks for exactly that
                // variant and turns it into UnsupportedKeyType; other firmware errors stay
                // internal errors.
                if (kind == FV::InvalidObject || kind == FV::InvalidKey ||
                    kind == FV::KeyNotFound) {
                    return std::unexpected(E(kestrion_core::CommonKeyUsageError(
                        kestrion_core::CommonKeyUsageError::Variant::KeyHandleInvalid)));
                }
                return std::unexpected(E(CommonProviderError::internal_error(answer.error())));
            }
            return std::move(*answer);
        };
        auto answer = co_await send_with_handle<E, Answer>(
            session, key, handle, std::move(build_request6), std::move(parse_reply6));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // The answer is either the records or the size they need. The records are moved out and
        // end the loop; the size becomes the room of the next round.
        if (auto* data = std::get_if<all::KeyAttributeData>(&*answer)) {
            std::expected<std::vector<kestrion_core::objects::ReadAttribute>, E> result(
                std::move(data->attributes));
            co_return result;
        }
        room = std::get<all::RequiredBufferSize>(*answer).size;
    }
    co_return std::unexpected(
        E(E::Variant::UnexpectedError,
          {kestrion_core::text_field("attribute reply larger than announced")}));
}

}  // namespace support

namespace {

using namespace support;
namespace ks = kestrion_core::session;
namespace wire = orvo_marshaling::ecdsa::sign_verify;
using ecdsa::EcdsaSignature;
using ecdsa::EcdsaSignStreamError;
using ecdsa::EcdsaVerifyStreamError;
using ecdsa::OperationError;
using kestrion_core::session::MechanismFault;
using kestrion_core::session::SignatureFault;
using ks::sign_verify::DataChunk;
using ks::sign_verify::InProgress;
using ks::sign_verify::SignatureItem;
using ks::sign_verify::VerifyInputData;
using ks::sign_verify::VerifyStatus;
using openssl_sys_binding::ec::ecdsa_signature_decoding::EcdsaDecodedSignatureCreationError;

// The log macros take the target from whichever log_target is in scope. The namespace-wide one
// below is the signing target, so code on the verify side declares a local log_target that hides
// it.
constexpr std::string_view sign_target = "kestrion_provider::orvo::session::ecdsa::sign::common";
constexpr std::string_view verify_target =
    "kestrion_provider::orvo::session::ecdsa::verify::common";
constexpr std::string_view log_target = sign_target;
// In bytes, the size of a SHA-512 digest. It caps the input when the caller brings a finished
// digest; when the stream hashes the data itself, the length calculators get no maximum.
constexpr std::size_t kMaximumDigestLength = 64;

template <class E>
E invalid_mechanism() {
    return E(E::Variant::Mechanism, {mechanism_fault(MechanismFault::InvalidMechanism)});
}
template <class E>
E signature_error(SignatureFault fault) {
    return E(E::Variant::Signature, {signature_fault(fault)});
}

// Why a key's curve could not be told: the attribute read failed, or it succeeded but named a
// curve that is not supported. In both cases the reason travels as text and fills the braces of
// the row's message.
KESTRION_TABLE_ERROR(GetCurveIdOfEcKeyError, GetAttribute, UnsupportedEcParams) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"GetAttribute", "Failed to get attribute from HSM. Reason: {}", kestrion_core::Answer::Yes,
         kestrion_core::Answer::No},
        {"UnsupportedEcParams", "{}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};

// The key's curve, which the HSM reports in its ModulusBits; a key object remembers it. A curve
// that cannot be told fails the operation with the reason of that attribute read.
boost::asio::awaitable<std::expected<CurveId, GetCurveIdOfEcKeyError>> get_curve_id_of_ec_key(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::ecdsa::verify::curve_id";
    using CE = GetCurveIdOfEcKeyError;
    // The curve is stored plus one because 0 has to mean "not known yet" while a curve's own value
    // may be 0: a stored 1 is the curve with value 0, a stored 3 the one with value 2.
    auto& memo = key.memo().curve_plus_one;
    if (const auto known = memo.load(std::memory_order_relaxed); known != 0) {
        co_return CurveId(static_cast<CurveId::Value>(known - 1));
    }
    KLOG_TRACE("Fetching EC params attribute of the EC key");
    auto curve = co_await provider_orvo::session::attribute::get_ec_curve(std::move(session), key);
    // The result is nested: the outer error is a failed read, the inner one a value that maps to
    // no supported curve. Neither is remembered, so a later call asks again.
    if (!curve)
        co_return std::unexpected(
            CE(CE::Variant::GetAttribute, {kestrion_core::text_field(curve.error().message())}));
    if (!*curve) {
        co_return std::unexpected(CE(CE::Variant::UnsupportedEcParams,
                                     {kestrion_core::text_field(curve->error().error.message())}));
    }
    KLOG_TRACE("CurveId of the EC key is {}", **curve);
    // The sum must fit in 8 bits. A curve value of 254 is stored as 255, but 255 would wrap to 0
    // and read as unknown on every call.
    memo.store(static_cast<std::uint8_t>(curve->value().value() + 1), std::memory_order_relaxed);
    co_return **curve;
}

// ---------------------------------------------------------------- signing

// The sign request for the chosen connection's session handle.
auto ecdsa_sign_request(RequestBytes digest, std::uint16_t prime_length) {
    using E = EcdsaSignStreamError;
    // The builder carries the digest with it and is handed the session handle and key handle only
    // once a connection is chosen. With an owned digest it can outlive its caller; with a borrowed
    // one the caller must keep the bytes in place until the request has been made.
    return [digest = std::move(digest), prime_length](
               std::uint32_t session_handle,
               std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::EcdsaSign::create_request(session_handle, key_handle, digest.view(),
                                                       prime_length);
        if (!request) {
            // An internal failure is passed on as such. Any other reason for not building the
            // request is put down to the digest's length and reported as DataLenRange, with the
            // detail going to the log.
            if (request.error().variant() == wire::CreateEcdsaSignRequestError::Variant::Internal) {
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
            }
            KLOG_ERROR("Failed to create ECDSA Sign request. Internal error: {}",
                       request.error().message());
            return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        return std::move(*request);
    };
}

// Turns the HSM's reply into a signature or a stream error. The streaming path and the immediate
// paths both hand this same function to their send step, so a reply is read alike on each.
std::expected<wire::OrvoEcdsaSignature, EcdsaSignStreamError> parse_ecdsa_sign_reply(
    HsmResponse response) {
    using E = EcdsaSignStreamError;
    KLOG_TRACE("Successfully received ECDSA Sign response from HSM");
    auto signature = wire::EcdsaSign::process_response(std::move(response));
    if (!signature) {
        // The pointer looks into the error itself, so the message has to be logged before the
        // error is moved into the conversion below.
        if (const auto* firmware = signature.error().embedded<FirmwareError>()) {
            KLOG_ERROR("ECDSA Sign operation received firmware error: {}", firmware->message());
        }
        return std::unexpected(from_response_error<E>(std::move(signature.error())));
    }
    KLOG_TRACE("Successfully processed ECDSA Sign response from HSM");
    return std::move(*signature);
}

// Sends one sign request and waits for the signature. The digest is taken by value and moved into
// the request builder, so no caller's buffer has to stay alive while the coroutine is suspended.
boost::asio::awaitable<std::expected<wire::OrvoEcdsaSignature, EcdsaSignStreamError>>
sign_on_hsm_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                       std::uint64_t handle, Bytes digest, std::uint16_t prime_length) {
    using E = EcdsaSignStreamError;
    co_return co_await send_with_handle<E, wire::OrvoEcdsaSignature>(
        session, key, handle, ecdsa_sign_request(RequestBytes(std::move(digest)), prime_length),
        &parse_ecdsa_sign_reply);
}

// ---------------------------------------------------------------- verification

// What a local verification needs of the key: its public point (DER OCTET STRING) and curve.
struct OpensslVerifyInformation {
    Bytes ec_point;
    // A placeholder until the attributes are read; the one place that fills this struct sets both
    // fields together.
    CurveId curve = CurveId::Prime256v1;
};

// The key's public attributes, all read in one request: an EC public key with Verify set, on
// one of the curves. The HSM reports an EC key's curve and point in other records; the reply's
// parser gives them back as EC parameters and point.
boost::asio::awaitable<std::expected<OpensslVerifyInformation, OperationError>>
validate_attributes_and_get_verify_information_for_openssl(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key) {
    using OE = OperationError;
    using kestrion_core::objects::KeyType;
    using kestrion_core::objects::ObjectClass;
    using Kind = kestrion_core::objects::attributes::Kind;
    // The key must first prove to be an HSM key and have a handle; only then can its attributes be
    // asked for. Each failure is already in the set-up's error type and goes out unchanged.
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto handle =
        co_await handle_for<OE>(session, *hsm_key, verify_target,
                                "Failed to get HSM connections during ECDSA with internal error: ");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto attributes = co_await read_all_attributes(session, *hsm_key, *handle);
    if (!attributes) {
        const auto& error = attributes.error();
        // A handle the HSM does not accept is told to the caller as UnsupportedKeyType, unlike
        // other failures of the read, which keep their own meaning through the general conversion.
        if (const auto* e = error.embedded<kestrion_core::CommonKeyUsageError>()) {
            if (e->variant() == kestrion_core::CommonKeyUsageError::Variant::KeyHandleInvalid) {
                co_return std::unexpected(OE(kestrion_core::CommonKeyUsageError(
                    kestrion_core::CommonKeyUsageError::Variant::UnsupportedKeyType)));
            }
        }
        co_return std::unexpected(from_validate_key_error<OE>(error));
    }
    {
        static constexpr std::string_view log_target = verify_target;
        KLOG_TRACE("Successfully received all attributes for ECDSA Verify");
    }
    // Everything starts as missing or false and is filled from whatever records arrive, in any
    // order. A record that is absent thus fails the checks below just like one with a wrong value.
    std::optional<ObjectClass> object_class;
    std::optional<KeyType> key_type;
    bool verify = false;
    // Both pointers look into the attribute list read above, so that list must stay alive and
    // unchanged until the point is copied into the result at the end.
    const Bytes* params = nullptr;
    const Bytes* point = nullptr;
    for (const auto& attribute : *attributes) {
        const auto& data = attribute.data();
        switch (attribute.kind()) {
            case Kind::ObjectClass:
                if (const auto* v = std::get_if<std::optional<ObjectClass>>(&data))
                    object_class = *v;
                break;
            case Kind::KeyType:
                if (const auto* v = std::get_if<std::optional<KeyType>>(&data)) key_type = *v;
                break;
            case Kind::Verify:
                if (const auto* v = std::get_if<bool>(&data)) verify = *v;
                break;
            case Kind::EcParams:
                // A record of another data type yields null here, which the checks below treat as
                // a missing parameter.
                params = std::get_if<Bytes>(&data);
                break;
            case Kind::EcPoint:
                point = std::get_if<Bytes>(&data);
                break;
            default:
                break;
        }
    }
    // An empty optional compares unequal to every value, so a key that does not report its class
    // or type is refused together with private keys and keys of other types.
    if (object_class != ObjectClass::PublicKey || key_type != KeyType::Ec) {
        co_return std::unexpected(OE(kestrion_core::CommonKeyUsageError(
            kestrion_core::CommonKeyUsageError::Variant::KeyTypeInconsistent)));
    }
    // Starts as an error so that missing parameters and parameters of an unknown curve take the
    // same way out below.
    std::expected<CurveId, openssl_sys_binding::ec_key_curve_id::CurveIdInitError> curve =
        std::unexpected(openssl_sys_binding::ec_key_curve_id::CurveIdInitError({}));
    if (params) curve = CurveId::from_ec_params(*params);
    // A key without the Verify attribute, without a point or without a known curve gets one
    // answer, KeyFunctionNotPermitted; the caller cannot tell from it which of the three was
    // missing.
    if (!verify || !point || !curve) {
        co_return std::unexpected(OE(kestrion_core::CommonKeyUsageError(
            kestrion_core::CommonKeyUsageError::Variant::KeyFunctionNotPermitted)));
    }
    co_return OpensslVerifyInformation{*point, *curve};
}

// Maps a signature that could not be split into its halves to the caller's error type. A wrong
// length becomes BadLength, a failed validation becomes Invalid, and an overflow in the length
// arithmetic is the provider's own failure, not the signature's.
template <class E>
E from_decoding_error(const EcdsaDecodedSignatureCreationError& error) {
    static constexpr std::string_view log_target = verify_target;
    KLOG_ERROR("Failed to create decoded ECDSA signature. Internal error: {}", error.message());
    switch (error.variant()) {
        case EcdsaDecodedSignatureCreationError::Variant::PrimeLengthOverflow:
            return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case EcdsaDecodedSignatureCreationError::Variant::InvalidSignatureLength:
            return signature_error<E>(SignatureFault::BadLength);
        case EcdsaDecodedSignatureCreationError::Variant::SignatureValidation:
            break;
    }
    return signature_error<E>(SignatureFault::Invalid);
}

// Verification on an HSM holding the key; a policy refusal is OperationNotImplemented.
boost::asio::awaitable<std::expected<void, EcdsaVerifyStreamError>>
do_ecdsa_verify_on_hsm_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                                  Bytes digest, EcdsaDecodedSignature signature,
                                  std::uint16_t prime_length) {
    using E = EcdsaVerifyStreamError;
    static constexpr std::string_view log_target = verify_target;
    KLOG_TRACE("Successfully retrieved HSM key");
    auto handle = co_await handle_for<E>(session, key, verify_target,
                                         "GetHsmConnectionError in EcdsaVerify: ");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("HSM key handle is {}", *handle);
    // The halves are copied out so that the request builder can own them. It captures all its data
    // by value and so depends on nothing outside itself while the send is suspended.
    Bytes r = signature.r();
    Bytes s = signature.s();
    auto build_request4 = [digest, r, s, prime_length](
                              std::uint32_t session_handle,
                              std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        auto request = wire::EcdsaVerify::create_request(session_handle, key_handle, digest, r, s,
                                                         prime_length);
        if (!request) {
            // Same split as for signing: internal failures stay internal, and the other ones are
            // reported as a digest of unsuitable length.
            if (request.error().variant() ==
                wire::CreateEcdsaVerifyRequestError::Variant::Internal) {
                return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(request.error()))));
            }
            KLOG_ERROR("Failed to create ECDSA Verify request. Internal error: {}",
                       request.error().message());
            return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        return std::move(*request);
    };
    auto parse_reply4 = [](HsmResponse response) -> std::expected<bool, E> {
        auto status = wire::EcdsaVerify::process_response(std::move(response));
        if (!status) {
            // This mapping drives the fallback. The final step of the HSM path looks for
            // OperationNotImplemented and then verifies with OpenSSL; if a policy refusal became
            // any other error here, the operation would end in failure instead.
            if (status.error().variant() == FirmwareError::Variant::Policy) {
                KLOG_ERROR("HSM does not support ECDSA verify. Inner code: {}",
                           status.error().code());
                return std::unexpected(
                    E(CommonProviderError::operation_not_implemented("Ecdsa verify on HSM.")));
            }
            KLOG_ERROR("ECDSA Verify operation received firmware error: {}",
                       status.error().message());
            return std::unexpected(from_firmware_error<E>(std::move(status.error())));
        }
        KLOG_TRACE("Successfully processed ECDSA Verify response from HSM");
        // The value is never false. A signature the HSM rejects arrives as a firmware error above,
        // so reaching this line is the whole verdict, and the caller drops the value.
        return true;
    };
    auto verified = co_await send_with_handle<E, bool>(
        session, key, *handle, std::move(build_request4), std::move(parse_reply4));
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return std::expected<void, E>{};
}

// Decides whether the HSM path may give way to OpenSSL. An error that embeds no provider error
// counts as a real failure, so for example a bad signature is not verified a second time.
template <class E>
bool is_not_implemented(const E& error) {
    const auto* provider = error.template embedded<CommonProviderError>();
    return provider && provider->variant() == CommonProviderError::Variant::OperationNotImplemented;
}

// The key's public attributes now (the cluster checks keys at set-up) or at the final step.
using LazyInformation = std::optional<OpensslVerifyInformation>;

// Verifies with OpenSSL from the key's public attributes. With no information passed in, it reads
// them first, which costs a request to the HSM; refusals that would otherwise surface at set-up
// then appear here, converted to the stream's error type.
boost::asio::awaitable<std::expected<void, EcdsaVerifyStreamError>> verify_locally(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, LazyInformation information,
    Bytes digest, Bytes signature) {
    using E = EcdsaVerifyStreamError;
    if (!information) {
        auto fetched = co_await validate_attributes_and_get_verify_information_for_openssl(
            session, std::move(key));
        if (!fetched)
            co_return std::unexpected(from_validate_key_error<E>(std::move(fetched.error())));
        information = std::move(*fetched);
    }
    // The curve has to be known before this step, since the prime length decides where r ends and
    // s begins. On Prime256v1, for instance, each half takes 32 bytes.
    auto decoded = EcdsaDecodedSignature::from_signature_and_curve_id(std::move(signature),
                                                                      information->curve);
    if (!decoded) co_return std::unexpected(from_decoding_error<E>(decoded.error()));
    co_return verify_on_openssl(digest, *decoded, information->ec_point, information->curve);
}

// Joins the input, a length calculator and the final step into the running verify task. Both the
// HSM path and the OpenSSL path end here and differ only in the final step they pass.
template <class Final>
ecdsa::EcdsaVerifyStreams start_ecdsa_verify_task(VerifyInput<EcdsaVerifyStreamError> input,
                                                  bool with_digest, Final final_step) {
    using E = EcdsaVerifyStreamError;
    // Copied before the input is moved into the task below. The calculator and the task then share
    // one buffer, so the calculator sees how much the task has collected.
    auto buffer = input.data.buffer;
    auto calculator =
        with_digest
            ? std::make_unique<VerifyLengthCalculator<E>>(
                  "EcdsaVerifyWithDigestExpectedLengthCalculator", std::nullopt, buffer)
            : std::make_unique<VerifyLengthCalculator<E>>(
                  "EcdsaVerifyWithNoDigestExpectedLengthCalculator", kMaximumDigestLength, buffer);
    return start_verify_task<E>(std::move(input), std::move(calculator), std::move(final_step),
                                verify_target, "Updating signature used for ECDSA verification");
}

// The verify-init probe: a policy refusal is OperationNotImplemented.
boost::asio::awaitable<std::expected<void, OperationError>> validate_ec_key_for_verify_with_retry(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    using OE = OperationError;
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::validate_key_for_sign_verify";
    auto handle =
        co_await handle_for<OE>(session, key, log_target,
                                "Failed to get HSM connections during ECDSA with internal error: ");
    // A connection or handle failure ends the probe here, so the HSM is asked about the key's
    // verify right only once a handle is known.
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("Successfully retrieved HSM key for ECDSA Verify validation");
    KLOG_TRACE("HSM key handle is {}", *handle);
    auto checked = co_await validate_key_for_sign_verify::validate_ecdsa_key_for_verify_with_retry(
        *session, key, *handle);
    if (!checked)
        co_return std::unexpected(from_validate_key_error<OE>(std::move(checked.error())));
    co_return std::expected<void, OE>{};
}

// Opens a verify stream whose final step asks the HSM. A key that may not verify is refused here
// if the cluster checks keys at set-up, and otherwise not before the final step.
boost::asio::awaitable<std::expected<ecdsa::EcdsaVerifyStreams, OperationError>> verify_on_hsm_path(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest) {
    using OE = OperationError;
    using E = EcdsaVerifyStreamError;
    static constexpr std::string_view log_target = verify_target;
    KLOG_TRACE("ECDSA verify will use the HSM");
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved HSM key for ECDSA Verify");
    auto cluster = session->provider_connection_arc();
    if (!cluster)
        co_return std::unexpected(from_connection_error<OE>(
            cluster.error(), log_target,
            "Failed to get HSM connections during ECDSA with internal error: "));
    const bool validate = (*cluster)->validate_key_at_init();
    // The setting has been copied out, so this function's hold on the cluster is dropped before
    // anything below can suspend.
    cluster->reset();
    if (validate) {
        auto checked = co_await validate_ec_key_for_verify_with_retry(session, *hsm_key);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    // The curve lookup overlaps the caller's updates.
    using CurveResult = std::expected<CurveId, GetCurveIdOfEcKeyError>;
    // One lookup with two waiters: the background task starts it, and the final step awaits the
    // same result. Each closure holds the shared pointer, so whichever finishes last keeps the
    // future alive until then.
    auto curve = std::make_shared<SharedFuture<CurveResult>>(
        [session, key = *hsm_key]() { return get_curve_id_of_ec_key(session, key); });
    // The future is passed as a parameter, not captured: the lambda is a temporary that is gone
    // when the coroutine resumes, while parameters live in the coroutine's own frame. The result
    // is ignored here because the final step reads it again and reports an error.
    kestrion_sdk_common::task_logging::create_child_task_on_cluster(
        [](std::shared_ptr<SharedFuture<CurveResult>> curve) -> boost::asio::awaitable<void> {
            (void)co_await curve->get();
        }(curve));
    VerifyInput<E> input{make_input<E>(digest, kMaximumDigestLength)};
    auto final_step = [session, key = *hsm_key, curve](
                          Bytes data,
                          Bytes signature) -> boost::asio::awaitable<std::expected<void, E>> {
        static constexpr std::string_view log_target = verify_target;
        auto curve_id = co_await curve->get();
        if (!curve_id)
            co_return std::unexpected(E(CommonProviderError::internal_error(curve_id.error())));
        // The signature and the data are passed as copies here and in the HSM call, since the
        // OpenSSL fallback below may still need both.
        auto decoded = EcdsaDecodedSignature::from_signature_and_curve_id(signature, *curve_id);
        if (!decoded) co_return std::unexpected(from_decoding_error<E>(decoded.error()));
        auto verified = co_await do_ecdsa_verify_on_hsm_with_retry(session, key, data, *decoded,
                                                                   curve_id->prime_length());
        // A good signature and every real failure end the operation here. Only a refusal to
        // implement verification goes on to OpenSSL.
        if (verified || !is_not_implemented(verified.error())) co_return verified;
        KLOG_TRACE("Ecdsa verify is not implemented on the HSM. Retrying.");
        // No information has been read on this path, so the empty optional makes verify_locally
        // fetch the key's public attributes first.
        co_return co_await verify_locally(session, key.clone_box(), std::nullopt, std::move(data),
                                          std::move(signature));
    };
    co_return start_ecdsa_verify_task(std::move(input), digest.has_value(), std::move(final_step));
}

// Opens a verify stream whose final step runs in OpenSSL. The HSM is still needed, but only to
// read the key's public attributes, not to judge the signature.
boost::asio::awaitable<std::expected<ecdsa::EcdsaVerifyStreams, OperationError>>
verify_on_openssl_path(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                       std::optional<DigestMechanism> digest) {
    using OE = OperationError;
    using E = EcdsaVerifyStreamError;
    static constexpr std::string_view log_target = verify_target;
    KLOG_TRACE("ECDSA verify will be done in OpenSSL");
    auto cluster = session->provider_connection_arc();
    if (!cluster)
        co_return std::unexpected(from_connection_error<OE>(
            cluster.error(), log_target,
            "Failed to get HSM connections during ECDSA with internal error: "));
    const bool validate = (*cluster)->validate_key_at_init();
    cluster->reset();
    LazyInformation information;
    // Reading the attributes now lets a wrong key fail the set-up. Without the check the optional
    // stays empty, and the final step reads them and reports the same problems then.
    if (validate) {
        auto fetched =
            co_await validate_attributes_and_get_verify_information_for_openssl(session, key);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        information = std::move(*fetched);
    }
    VerifyInput<E> input{make_input<E>(digest, kMaximumDigestLength)};
    // Captures copies of the session, key and information, because the task calls this after the
    // present function has returned.
    auto final_step = [session, key, information](
                          Bytes data,
                          Bytes signature) -> boost::asio::awaitable<std::expected<void, E>> {
        co_return co_await verify_locally(session, key, information, std::move(data),
                                          std::move(signature));
    };
    co_return start_ecdsa_verify_task(std::move(input), digest.has_value(), std::move(final_step));
}

}  // namespace

namespace {
// The strength a key of `key_bits` asks of a digest; 0 when any digest will do.
unsigned required_digest_strength(std::uint16_t key_bits) {
    // The steps are half-open ranges: 224 to 255 bits ask for 112, 256 to 383 for 128, 384 to 511
    // for 192. The default of 256 covers 512 bits and more, which includes a P-521 key, whose
    // 66-byte prime length counts as 528 bits.
    if (key_bits < 160) return 0;
    unsigned required = 256;
    if (key_bits < 224) {
        required = 80;
    } else if (key_bits < 256) {
        required = 112;
    } else if (key_bits < 384) {
        required = 128;
    } else if (key_bits < 512) {
        required = 192;
    }
    return required;
}
}  // namespace

// Compares half the digest's bits with what the key asks for. A 256-bit digest has strength 128:
// enough for a 256-bit key, too weak for a 384-bit key, which needs 192. A 160-bit digest reaches
// 80 and already fails at 224 bits.
bool enforce_minimum_digest_strength(std::uint16_t digest_bits, std::uint16_t key_bits) {
    const unsigned strength = digest_bits / 2u;
    const unsigned required = required_digest_strength(key_bits);
    if (strength >= required) return true;
    KLOG_ERROR("Digest security strength ({}) is weaker than the key security strength ({}).",
               strength, required);
    return false;
}

namespace {

// Opens a signing operation; the mode decides whether the result is a pair of streams or a single
// signature. The order is quorum, key, curve, handle, probe, and each step's failure ends the
// set-up, so nothing is collected from the caller before all have passed.
template <class Mode>
boost::asio::awaitable<typename Mode::Result> open_ecdsa_sign(std::shared_ptr<RirazuSession> rirazu,
                                                              KeyRef key,
                                                              std::optional<DigestMechanism> digest,
                                                              OptionalApproval approval,
                                                              Mode mode) {
    using E = EcdsaSignStreamError;
    using OE = OperationError;
    // Taken before the next statement moves the outer session into the quorum; everything after
    // that works on the internal one.
    auto session = rirazu->internal();
    auto quorum = co_await open_sign_quorum<OE>(std::move(rirazu), std::move(approval),
                                                &approval_refused<OE>);
    if (!quorum) co_return std::unexpected(std::move(quorum.error()));
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved HSM key for ECDSA Sign");
    // Where the cluster asks for it, a key on another curve (Ed25519) is refused before use.
    if (session->validate_feature<OE>(kFeatureEcdsaCheckCurveId, "ECDSA curve validation")) {
        auto curve = co_await get_curve_id_of_ec_key(session, *hsm_key);
        // A curve that cannot be told is refused just like Ed25519, and both give
        // KeyTypeInconsistent; the reason of a failed lookup is not passed on.
        if (!curve || *curve == CurveId::Ed25519) {
            co_return std::unexpected(OE(kestrion_core::CommonKeyUsageError(
                kestrion_core::CommonKeyUsageError::Variant::KeyTypeInconsistent)));
        }
    }
    constexpr std::string_view connection_prefix =
        "Failed to get HSM connections during ECDSA with internal error: ";
    auto handle = co_await handle_for<OE>(session, *hsm_key, log_target, connection_prefix);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("HSM key handle is {} for ECDSA Sign", *handle);
    auto cluster = session->provider_connection_arc();
    if (!cluster)
        co_return std::unexpected(
            from_connection_error<OE>(cluster.error(), log_target, connection_prefix));
    // Both settings are copied out while the cluster is at hand, so its reference can be dropped
    // before the probe may suspend. The final step later works with the copied value, even if the
    // setting changes in between.
    const bool weak_hash = (*cluster)->enable_ecdsa_with_weak_hash();
    const bool validate = (*cluster)->validate_key_at_init();
    cluster->reset();
    // With checking at set-up this waits, and a key that may not sign fails right here. Otherwise
    // the probe runs alongside the caller's updates, and its refusal comes out of the final step.
    auto probe =
        co_await start_sign_probe<OE>(session, *hsm_key, *handle, SignFamily::Ecdsa, validate);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    // For the log alone. try_get does not wait, so with a probe still in the background nothing is
    // written and the set-up goes on.
    if (auto known = (*probe)->try_get(); known && *known) {
        KLOG_TRACE(
            "Successfully retrieved the prime length {} for ECDSA sign operation during sign init",
            **known);
    }
    auto input = make_input<E>(digest, kMaximumDigestLength);
    // A factory, so the calculator comes into being only if it is called. It captures the buffer
    // now because the input is moved away below. The 64-byte maximum applies only when no
    // mechanism is given, that is, when the caller's bytes are the digest itself.
    auto calculator = [digest, probe = *probe, buffer = input.buffer]() {
        return std::make_unique<SignLengthCalculator<E>>(
            digest ? "EcdsaSignWithDigestExpectedLengthCalculator"
                   : "EcdsaSignWithNoDigestExpectedLengthCalculator",
            probe, digest ? std::nullopt : std::optional<std::size_t>(kMaximumDigestLength),
            buffer);
    };
    auto final_step = [session, key = *hsm_key, handle = *handle, probe = *probe, weak_hash,
                       quorum = *quorum](Bytes data)
        -> boost::asio::awaitable<std::expected<std::unique_ptr<EcdsaSignature>, E>> {
        static constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::ecdsa::sign";
        KLOG_TRACE("Total data length for ECDSA Sign {}", data.size());
        // Awaits the probe started at set-up, which may already be done. It yields the prime
        // length for the request as well as a refusal of the key.
        auto prime_length = co_await probe->get();
        if (!prime_length)
            co_return std::unexpected(from_validate_key_error<E>(prime_length.error()));
        KLOG_TRACE("Prime length for ECDSA Sign {}", *prime_length);
        // Checked here because only now is the digest's length known. With a P-256 key, whose
        // prime length of 32 bytes makes 256 bits, a 20-byte digest has strength 80 against a
        // required 128 and is refused as an invalid mechanism. Sizes in bits fit the 16-bit casts:
        // 64 bytes make 512 and 66 make 528.
        if (!weak_hash &&
            !enforce_minimum_digest_strength(static_cast<std::uint16_t>(data.size() * 8),
                                             static_cast<std::uint16_t>(*prime_length * 8))) {
            co_return std::unexpected(invalid_mechanism<E>());
        }
        auto signature =
            co_await sign_on_hsm_with_retry(session, key, handle, std::move(data), *prime_length);
        // A failed signing leaves before the quorum's follow-up, which therefore runs only once a
        // signature exists. If the follow-up itself fails, the signature is dropped and the caller
        // gets that error.
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        auto done = co_await quorum.template after_signature<E>();
        if (!done) co_return std::unexpected(std::move(done.error()));
        // The result type is spelled out so that the pointer to the concrete signature converts to
        // the interface type inside the expected.
        std::expected<std::unique_ptr<EcdsaSignature>, E> result(
            std::make_unique<wire::OrvoEcdsaSignature>(std::move(*signature)));
        co_return result;
    };
    co_return co_await finish_sign(std::move(mode), std::move(input), std::move(calculator),
                                   std::move(final_step));
}

}  // namespace

// Returns the opening coroutine itself, without awaiting it; the arguments are moved into it, so
// the caller's copies are not needed later.
Pending<ecdsa::EcdsaSignStreams, ecdsa::OperationError> ecdsa_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval) {
    return open_ecdsa_sign(
        std::move(session), std::move(key), digest, std::move(approval),
        Streamed<EcdsaSignStreamError, OperationError, std::unique_ptr<EcdsaSignature>>{});
}

// Takes the same opening with neither mechanism nor approval: the bytes passed in are already the
// digest, so they are held to the 64-byte maximum, and the mode supplies them in place of a
// caller's updates.
Pending<std::unique_ptr<EcdsaSignature>, SignOnceError> ecdsa_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, Bytes digest) {
    return open_ecdsa_sign(
        std::move(session), std::move(key), std::nullopt, std::nullopt,
        SignedOnce<EcdsaSignStreamError, std::unique_ptr<EcdsaSignature>>{std::move(digest)});
}

namespace {
// What the opening of ecdsa_sign_once would find without sending anything: a persistent key
// whose curve, prime length and availability are known, and connections readable at once
// (into `healthy`).
struct EcdsaReady {
    // Points at the object owned by the caller's key reference and keeps nothing alive, so that
    // reference has to outlast this struct.
    const HsmKey* key = nullptr;
    std::uint16_t prime_length = 0;
    std::uint64_t handle = 0;
};
// Any doubt gives an empty result, never an error: the caller then takes the ordinary path, which
// repeats the checks, fetches what is missing and reports the proper refusal. A key's first
// signature therefore goes that way and fills the memo for the next ones.
std::optional<EcdsaReady> ecdsa_ready_now(const std::shared_ptr<RirazuSessionInternal>& session,
                                          const KeyRef& key, std::size_t digest_size,
                                          std::vector<ConnectionPtr>& healthy) {
    EcdsaReady ready;
    ready.key = key ? key->as<HsmKey>() : nullptr;
    auto cluster = session->provider_connection_arc();
    if (ready.key == nullptr || !cluster) return std::nullopt;
    ready.prime_length = ready.key->memo().prime_length.load(std::memory_order_relaxed);
    // An unprobed key reads as 0. The size limit comes before the strength check below, so the bit
    // arithmetic there works on 64 bytes at most.
    if (ready.prime_length == 0 || digest_size > kMaximumDigestLength) return std::nullopt;
    if ((*cluster)->allows_feature(kFeatureEcdsaCheckCurveId)) {
        const auto curve = ready.key->memo().curve_plus_one.load(std::memory_order_relaxed);
        // Undoes the plus-one storage, hence the test for 0 before the subtraction. An unknown
        // curve also ends the shortcut, and the ordinary path then looks it up.
        if (curve == 0 || CurveId(static_cast<CurveId::Value>(curve - 1)) == CurveId::Ed25519)
            return std::nullopt;
    }
    // The same rule as enforce_minimum_digest_strength, but without its log line, since nothing is
    // refused yet. A 32-byte digest gives 128 while a 48-byte prime length makes 384 bits and asks
    // for 192, so such a pair goes to the ordinary path and is refused there.
    if (!(*cluster)->enable_ecdsa_with_weak_hash() &&
        digest_size * 8 / 2 <
            required_digest_strength(static_cast<std::uint16_t>(ready.prime_length * 8))) {
        return std::nullopt;
    }
    if (!(*cluster)->get_hsm_connections_now_into(healthy)) return std::nullopt;
    // The handle is looked up for the very connections just collected, so the caller must send
    // over that same list.
    auto handle = key_management::get_hsm_handle_now(**cluster, healthy, *ready.key);
    if (!handle) return std::nullopt;
    ready.handle = *handle;
    return ready;
}

// The ordinary path's signature in DER.
Pending<Bytes, SignOnceError> der_of(
    Pending<std::unique_ptr<EcdsaSignature>, SignOnceError> signing) {
    // The incoming operation is a parameter and so lives in this coroutine's frame until it has
    // finished; its errors pass through unchanged.
    auto signature = co_await std::move(signing);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    auto der = (*signature)->into_concatenated_der_encoded_byte_array();
    if (!der) co_return std::unexpected(std::move(der.error()));
    co_return std::move(*der);
}
}  // namespace

// Tries to sign within the call itself and falls back to ecdsa_sign_once when something is still
// unknown. The result then carries the rest of the operation for the caller to await.
EcdsaSignNow ecdsa_sign_now(std::shared_ptr<RirazuSession> rirazu, KeyRef key, Bytes digest) {
    using E = EcdsaSignStreamError;
    using Signature = std::unique_ptr<EcdsaSignature>;
    EcdsaSignNow now;
    auto session = rirazu->internal();
    SteadyConnections healthy;
    auto ready = ecdsa_ready_now(session, key, digest.size(), healthy.list());
    // May run once at most, as it moves the session, key and digest away. It must also not run
    // while a request that borrows the digest is being made.
    auto once = [&] {
        return ecdsa_sign_once(std::move(rirazu), std::move(key), std::move(digest));
    };
    if (!ready) {
        now.rest.emplace(once());
        return now;
    }
    // The ordinary opening is skipped here, so the quorum comes from what the session remembers
    // instead of from a passed approval.
    auto quorum = SignQuorum::remembered(session);
    // The request only borrows the digest, which saves a copy. That works because the digest is a
    // local of this function and is not moved before this call has returned.
    auto sent = send_with_handle_now<E, wire::OrvoEcdsaSignature>(
        session, *ready->key, healthy.list(), ready->handle,
        ecdsa_sign_request(RequestBytes::borrowed(digest), ready->prime_length),
        &parse_ecdsa_sign_reply);
    // Everything that can still happen to the sent request is left to this call, including the use
    // of the fallback. The lambda only lifts the concrete signature to the interface type.
    return finish_sign_now<EcdsaSignNow>(
        std::move(sent), std::move(quorum), session, once,
        [](wire::OrvoEcdsaSignature signature) -> Signature {
            return std::make_unique<wire::OrvoEcdsaSignature>(std::move(signature));
        });
}

// Like ecdsa_sign_now, but delivers DER and prefers to write it straight into the caller's
// storage. If that succeeds the result holds just a length; otherwise it holds the rest of the
// operation.
sign_into::SignedInto ecdsa_sign_into(std::shared_ptr<RirazuSession> rirazu, KeyRef key,
                                      std::span<const std::uint8_t> digest,
                                      std::span<std::uint8_t> out) {
    using E = EcdsaSignStreamError;
    using sign_into::SignedInto;
    auto session = rirazu->internal();
    SteadyConnections healthy;
    auto ready = ecdsa_ready_now(session, key, digest.size(), healthy.list());
    // Unlike the request below, this path copies the digest: the coroutine may run on after the
    // call has returned, when the caller's span need not be valid any more.
    auto once = [&] {
        return der_of(ecdsa_sign_once(std::move(rirazu), std::move(key),
                                      Bytes(digest.begin(), digest.end())));
    };
    SignedInto into;
    if (!ready) {
        into.rest.emplace(once());
        return into;
    }
    auto quorum = SignQuorum::remembered(session);
    auto sent = send_with_handle_now<E, wire::OrvoEcdsaSignature>(
        session, *ready->key, healthy.list(), ready->handle,
        ecdsa_sign_request(RequestBytes::borrowed(digest), ready->prime_length),
        &parse_ecdsa_sign_reply);
    // Made at once: the DER goes straight into the caller's storage.
    if (!sent.rest && sent.outcome && *sent.outcome) {
        // This branch does not go through finish_sign_now, so it has to see to the used approval
        // itself. The token goes along so that the session can compare it with the one it holds.
        if (quorum.used) session->clear_last_approved_token_if(SignQuorum::kUseKey, *quorum.used);
        // Writes the DER and gives its length. The encoding has to come first, since taking the
        // halves below empties the signature; if they cannot be taken, just the reuse of the
        // buffer is lost, not the result.
        if (auto length = (*sent.outcome)->der_into(out)) {
            into.done.emplace(*length);
            // The halves sit in the reply's buffer, which serves the thread's next request.
            auto halves = (*sent.outcome)->into_concatenated_non_der_encoded_byte_array();
            if (halves) orvo_marshaling::common::request_buffers::give(std::move(*halves));
            return into;
        }
        // Without a length nothing usable was written, but the signature exists. It is encoded
        // into a buffer of its own and handed over as a finished rest, so the HSM does not sign
        // twice.
        auto der = (*sent.outcome)->into_concatenated_der_encoded_byte_array();
        into.rest.emplace(SignedInto::ready(der ? std::move(*der) : Bytes{}));
        return into;
    }
    // Reached when the request is still under way or has failed. The signature, once there,
    // becomes DER bytes, and the result is tied to the caller's storage, which therefore has to
    // stay valid until the rest is done.
    return SignedInto::from(
        finish_sign_now<kestrion_core::session::sign_once::SignNow>(
            std::move(sent), std::move(quorum), session, once,
            [](wire::OrvoEcdsaSignature signature) -> Bytes {
                // A DER encoding of halves already checked does not fail.
                return signature.into_concatenated_der_encoded_byte_array().value_or(Bytes{});
            }),
        out);
}

}  // namespace provider_orvo::session::ec

namespace provider_orvo::session::sign_into {
SignedInto ecdsa_sign_into(std::shared_ptr<RirazuSession> session,
                           kestrion_core::objects::KeyRef key, std::span<const std::uint8_t> digest,
                           std::span<std::uint8_t> out) {
    // The namespace must be named: this function has the same name and parameters, so an
    // unqualified call would find itself and recurse.
    return ec::ecdsa_sign_into(std::move(session), std::move(key), digest, out);
}
}  // namespace provider_orvo::session::sign_into

namespace provider_orvo::session::ec {

// Chooses where a signature is verified. The HSM can decline at two moments: during set-up, when
// the cluster checks keys there, which is handled here, and at the final step, which has its own
// fallback inside the HSM path.
Pending<ecdsa::EcdsaVerifyStreams, ecdsa::OperationError> ecdsa_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest) {
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::ecdsa::verify";
    if (session->validate_feature<OperationError>(kFeatureEcdsaVerify, "ECDSA Verify")) {
        KLOG_TRACE("Using HSM to perform the ECDSA verify operation.");
        // The session and key are passed as copies because the OpenSSL path below may still need
        // them.
        auto streams = co_await verify_on_hsm_path(session, key, digest);
        // Open streams and real errors are both returned as they are; only "not implemented" goes
        // on to OpenSSL.
        if (streams || !is_not_implemented(streams.error())) co_return streams;
        KLOG_TRACE(
            "Operation not permitted in HSM, using OpenSSL to perform the ECDSA verify operation.");
    } else {
        KLOG_TRACE("Using OpenSSL to perform the ECDSA verify operation.");
    }
    co_return co_await verify_on_openssl_path(session, std::move(key), digest);
}

// Checks one signature against a public point without the HSM. It rewrites the signature as DER,
// unwraps the point, builds a temporary OpenSSL key from curve name and point, and lets that key
// judge the digest.
std::expected<void, ecdsa::EcdsaVerifyStreamError> verify_on_openssl(
    const Bytes& digest, const EcdsaDecodedSignature& signature, const Bytes& ec_point,
    CurveId curve) {
    using E = EcdsaVerifyStreamError;
    static constexpr std::string_view log_target = verify_target;
    // Accepts just the output sizes of SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, in bytes. The
    // 64-byte input limit alone would let through other lengths, such as 0 or 33; they end here as
    // DataLenRange.
    switch (digest.size()) {
        case 20:
        case 28:
        case 32:
        case 48:
        case 64:
            break;
        default:
            KLOG_ERROR(
                "The input data length is {}, which is not a supported digest mechanism's output "
                "length",
                digest.size());
            return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
    }
    // EVP_PKEY_verify expects an ECDSA signature as a DER sequence of r and s, not as two halves
    // side by side.
    auto der = signature.into_der_encoded_signature();
    if (!der)
        return std::unexpected(E(CommonProviderError::internal_error(std::move(der.error()))));
    KLOG_TRACE("Successfully constructed OpenSSL's EcdsaSig from signature");
    using openssl_sys_binding::ec_public_key_encoding::UnCompressedEcPoint;
    // The HSM's point is wrapped in a DER OCTET STRING, while OpenSSL's public-key parameter takes
    // the bare encoded point, so the wrapping comes off first.
    auto point =
        UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(curve, ec_point);
    if (!point)
        return std::unexpected(E(CommonProviderError::internal_error(std::move(point.error()))));
    auto public_bytes = std::move(*point).into_bytes();
    if (!public_bytes)
        return std::unexpected(
            E(CommonProviderError::internal_error(std::move(public_bytes.error()))));
    // The curve's short name, such as "prime256v1", by which OpenSSL finds the group. The string
    // belongs to OpenSSL's object table and is not freed here.
    const char* group = OBJ_nid2sn(curve.nid());
    // The entries hold pointers, not copies, so the name and the point bytes must stay in place
    // until the key is built. The cast is needed because the constructor takes a non-const
    // pointer; the length 0 makes it measure the string itself, and the end entry closes the list.
    std::array<OSSL_PARAM, 3> params{
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_bytes->data(),
                                          public_bytes->size()),
        OSSL_PARAM_construct_end()};
    OSSL_LIB_CTX* context = utils::library_context();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> build(
        EVP_PKEY_CTX_new_from_name(context, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw_key = nullptr;
    // The conditions run in order and stop at the first failure: there must be a context before it
    // can be initialised, and it must be initialised before the parameters are imported.
    if (!build || EVP_PKEY_fromdata_init(build.get()) != 1 ||
        EVP_PKEY_fromdata(build.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.data()) != 1) {
        return std::unexpected(
            E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    // From here on the key is freed on every way out. It can be wrapped only now because the
    // import hands it back through a raw pointer.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw_key, &EVP_PKEY_free);
    KLOG_TRACE("Successfully constructed OpenSSL's EcKey from ec curve and ec point");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(
        EVP_PKEY_CTX_new_from_pkey(context, pkey.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!verify || EVP_PKEY_verify_init(verify.get()) != 1) {
        return std::unexpected(
            E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    // OpenSSL's answer has three outcomes: 1 is a match, 0 a signature that does not fit, and a
    // negative value an error in the check itself. The last is reported as invalid data, so it is
    // not mistaken for a wrong signature.
    const int verdict =
        EVP_PKEY_verify(verify.get(), der->data(), der->size(), digest.data(), digest.size());
    if (verdict == 1) return {};
    if (verdict == 0) return std::unexpected(signature_error<E>(SignatureFault::Invalid));
    return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataInvalid)));
}

}  // namespace provider_orvo::session::ec
