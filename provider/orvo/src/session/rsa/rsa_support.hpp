// What the session's RSA signature operations share: the refusal of a modulus too small for
// PKCS#1 v1.5 padding, the modulus size assumed when the cluster does not check keys, and the key
// check at opening. Internal to the RSA operation sources.
#pragma once

#include "../crypto_support.hpp"

#include <kestrion_core/error_table.hpp>

#include <cstdint>

namespace provider_orvo::session::rsa::rsa_support {

// clang-format off
KESTRION_TABLE_ERROR(CalculateInputLengthError, DataBufferTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"DataBufferTooLarge", "Modulus length too small for the Rsa pkcs operation: {}.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// The PKCS#1 v1.5 sign request that could not be built: too much data, a modulus beyond the
// request's field (both logged), or the builder's own failure kept whole.
template <class E, class R>
E from_pkcs_sign_request_error(R error) {
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::rsa";
    using V = typename R::Variant;
    switch (error.variant()) {
        case V::DataBufferTooLarge:
            KLOG_ERROR("Failed to create RSA encrypt request: {}", error.message());
            return E(kestrion_core::CommonDataError(
                kestrion_core::CommonDataError::Variant::DataLenRange));
        case V::ModulusSizeTooLarge:
            KLOG_ERROR("Failed to create RSA encrypt request: {}", error.message());
            return E(kestrion_core::CommonKeyUsageError(
                kestrion_core::CommonKeyUsageError::Variant::KeySizeRange));
        default:
            break;
    }
    if constexpr (requires { E::Variant::InternalError; }) {
        return E(E::Variant::InternalError, std::move(error));
    } else {
        return E(kestrion_core::CommonProviderError::internal_error(std::move(error)));
    }
}

// The modulus size assumed when the cluster does not check keys before use.
inline constexpr std::uint64_t kUncheckedModulusSize = 512;
// PKCS#1 v1.5 padding takes at least 11 bytes of the block.
inline constexpr std::uint64_t kPkcs1Overhead = 11;
// The HSM's return code for input it calls invalid (as opposed to a signature it rejects).
inline constexpr std::uint32_t kInvalidInputCode = 129;

// Which RSA answer table a firmware refusal is read with: the families differ in how they name a
// bad length, bad input and what has no row of its own.
enum class RsaAnswer : std::uint8_t { PkcsSign, PkcsVerify, PssSign, PssVerify };

// A firmware refusal of an RSA signing or verification request as the family's error. PKCS#1
// v1.5 keeps an unnamed refusal in its own InternalError variant, PSS as a provider internal
// error; a verification reads bad input as a rejected signature (PSS: unless the HSM called the
// input itself invalid).
template <class E>
E from_rsa_firmware_error(const kestrion_marshaling_common::errors::FirmwareError& error,
                          RsaAnswer table) {
    using FV = kestrion_marshaling_common::errors::FirmwareError::Variant;
    using kestrion_core::CommonAuthenticationError;
    using kestrion_core::CommonDataError;
    using kestrion_core::CommonDeviceError;
    using kestrion_core::CommonKeyUsageError;
    using kestrion_core::CommonProviderError;
    using kestrion_core::session::SignatureFault;
    auto signature = [](SignatureFault fault) {
        if constexpr (requires { E::Variant::Signature; }) {
            return E(E::Variant::Signature, {kestrion_core::session::signature_fault(fault)});
        } else {
            return E(CommonDataError(fault == SignatureFault::Invalid
                                         ? CommonDataError::Variant::DataInvalid
                                         : CommonDataError::Variant::DataLenRange));
        }
    };
    const bool pss = table == RsaAnswer::PssSign || table == RsaAnswer::PssVerify;
    switch (error.variant()) {
        case FV::FunctionFailed:
            return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FV::KeyNotPermitted:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted));
        case FV::DeviceFailure:
            return E(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::BadArguments:
            return E(E::Variant::ArgumentsBad);
        case FV::UserNotLoggedIn:
            return E(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
        case FV::InvalidKeyLength:
        case FV::KeySize:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange));
        case FV::KeyTypeInconsistent:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent));
        case FV::InvalidLength:
            if (table == RsaAnswer::PkcsVerify) return signature(SignatureFault::BadLength);
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
        case FV::LoginPending:
            if (table == RsaAnswer::PssSign) {
                return E(
                    CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
            }
            break;
        case FV::InvalidInputData:
            if (table == RsaAnswer::PkcsVerify) return signature(SignatureFault::Invalid);
            if (table == RsaAnswer::PssSign ||
                (table == RsaAnswer::PssVerify && error.code() == kInvalidInputCode)) {
                return E(CommonDataError(CommonDataError::Variant::DataInvalid));
            }
            if (table == RsaAnswer::PssVerify) return signature(SignatureFault::Invalid);
            break;
        default:
            break;
    }
    if constexpr (requires { E::Variant::InternalError; }) {
        if (!pss) return E(E::Variant::InternalError, error);
    }
    return E(CommonProviderError::internal_error(error));
}

// A reply parser's error of an RSA request: its firmware refusal by `table` (logged first at
// ERROR with a non-empty `log_prefix`), an unreadable reply as the family's internal error.
template <class E, class P>
E from_rsa_response_error(P error, RsaAnswer table, std::string_view log_prefix) {
    if (const auto* firmware =
            error.template embedded<kestrion_marshaling_common::errors::FirmwareError>()) {
        constexpr std::string_view log_target = "kestrion_provider::orvo::session::rsa";
        if (!log_prefix.empty()) KLOG_ERROR("{}{}", log_prefix, firmware->message());
        return from_rsa_firmware_error<E>(*firmware, table);
    }
    if constexpr (requires { E::Variant::InternalError; }) {
        if (table == RsaAnswer::PkcsSign || table == RsaAnswer::PkcsVerify)
            return E(E::Variant::InternalError, std::move(error));
    }
    return E(kestrion_core::CommonProviderError::internal_error(std::move(error)));
}

inline CalculateInputLengthError modulus_too_small(std::uint64_t modulus_size) {
    return CalculateInputLengthError(CalculateInputLengthError::Variant::DataBufferTooLarge,
                                     {kestrion_core::number_field(modulus_size)});
}

inline kestrion_core::session::digest::DigestMechanism digest_of(
    kestrion_core::HashAlgorithm hash) {
    return static_cast<kestrion_core::session::digest::DigestMechanism>(
        static_cast<std::uint8_t>(hash));
}

// Whether the cluster checks keys when an operation opens (`validate_key_at_init`).
template <class E>
std::expected<bool, E> cluster_checks_keys(const RirazuSessionInternal& session) {
    auto cluster = session.provider_connection_arc();
    if (!cluster) {
        constexpr std::string_view log_target = "kestrion_provider::orvo::session::rsa_pkcs";
        KLOG_ERROR("Underlying connection to provider was lost");
        return std::unexpected(E(kestrion_core::CommonDeviceError(
            kestrion_core::CommonDeviceError::Variant::Disconnected)));
    }
    return (*cluster)->validate_key_at_init();
}

// The key's modulus size from `check(session, key)` when the cluster checks keys at opening, else
// 512 and nothing is sent; the check's refusal as the family's opening error.
template <class OE, class Check>
boost::asio::awaitable<std::expected<std::uint64_t, OE>> checked_modulus_size(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Check check) {
    auto checks = cluster_checks_keys<OE>(*session);
    if (!checks) co_return std::unexpected(std::move(checks.error()));
    if (!*checks) co_return kUncheckedModulusSize;
    auto size = co_await check(std::move(session), std::move(key));
    if (!size)
        co_return std::unexpected(
            crypto_support::from_validate_key_error<OE>(std::move(size.error())));
    co_return *size;
}

}  // namespace provider_orvo::session::rsa::rsa_support
