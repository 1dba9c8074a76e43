/*
 * Resolves encoded EC curve parameters to a curve and derives OpenSSL data from that curve.
 * from_ec_params leaves recognition to CurveId and wraps its result; to_ec_group turns the stored
 * curve's NID into a freshly allocated group, and into_prime_info builds on that group to read the
 * field prime. Failures come back as typed errors, and those from OpenSSL take the captured error
 * stack with them.
 */
#include "openssl_sys_binding/private_key_info_encoding/ec_key_curve.hpp"

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>
#include <openssl/ec.h>

namespace openssl_sys_binding::private_key_info_encoding::ec {

namespace {
constexpr std::string_view log_target = "openssl_sys_binding::private_key_info_encoding::ec";

// The multi-line debug form of a one-field record `Nid` holding the number in hexadecimal.
std::string nid_debug_form(int nid) {
    // NID 415 prints as 0x19F on its own indented line.
    return fmt::format("Nid(\n    0x{:X},\n)", nid);
}
}  // namespace

EcKeyCurveInitError from_curve_id_init_error(ec_key_curve_id::CurveIdInitError error) {
    // The returned variant is built without a cause, so the rejected parameter bytes would be lost
    // if they were not logged here.
    KLOG_ERROR("{}", error.message());
    return EcKeyCurveInitError(EcKeyCurveInitError::Variant::EcParamToNid);
}

std::expected<EcKeyCurve, EcKeyCurveInitError> EcKeyCurve::from_ec_params(
    std::span<const std::uint8_t> ec_params) {
    auto curve = CurveId::from_ec_params(ec_params);
    if (!curve) {
        return std::unexpected(from_curve_id_init_error(std::move(curve.error())));
    }
    return EcKeyCurve(*curve);
}

std::expected<EcGroupPtr, EcKeyParamsToEcGroupConversionError> EcKeyCurve::to_ec_group() const {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(nid()));
    // A null group means OpenSSL has no built-in EC group for the NID. Ed25519, with 1087, ends
    // here, so callers must expect failure even for a recognised curve.
    if (!group) {
        return std::unexpected(EcKeyParamsToEcGroupConversionError(
            EcKeyParamsToEcGroupConversionError::Variant::InvalidNid, OpenSslErrorStack::capture(),
            {kestrion_core::plain_field(nid_debug_form(nid()))}));
    }
    KLOG_TRACE("Successfully converted Ec Curve to Ec Group.");
    return group;
}

std::expected<std::vector<std::uint8_t>, PrimeRetrievalError> EcKeyCurve::into_prime_info() const {
    using V = PrimeRetrievalError::Variant;
    BigNumPtr p(BN_new());
    BigNumPtr a(BN_new());
    BigNumPtr b(BN_new());
    if (!p || !a || !b) {
        return std::unexpected(
            PrimeRetrievalError(V::BigNumCreation, OpenSslErrorStack::capture()));
    }
    auto group = to_ec_group();
    if (!group) {
        return std::unexpected(PrimeRetrievalError(V::EcCurveToEcGroup, std::move(group.error())));
    }
    BigNumCtxPtr context(BN_CTX_new());
    if (!context) {
        return std::unexpected(
            PrimeRetrievalError(V::BigNumContextCreation, OpenSslErrorStack::capture()));
    }
    // The call yields the field prime p together with the coefficients a and b; only p is used
    // afterwards.
    if (EC_GROUP_get_curve(group->get(), p.get(), a.get(), b.get(), context.get()) <= 0) {
        return std::unexpected(
            PrimeRetrievalError(V::PrimeRetrieval, OpenSslErrorStack::capture()));
    }
    // BN_bn2bin writes exactly BN_num_bytes bytes, big-endian and without leading zeros, so the
    // vector must have that size first. Secp521r1 gives 66 bytes.
    std::vector<std::uint8_t> prime(static_cast<std::size_t>(BN_num_bytes(p.get())));
    BN_bn2bin(p.get(), prime.data());
    KLOG_TRACE("Successfully retrieved the prime parameter from the ec curve.");
    return prime;
}

}  // namespace openssl_sys_binding::private_key_info_encoding::ec
