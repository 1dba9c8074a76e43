/*
 * Multiplies a peer's public EC point by a private key held in the HSM and returns the product as
 * the bytes of x followed by those of y. The client option that allows ECDH without a derivation
 * step is checked first, then the curve is read from the key. The peer point is decoded locally
 * before the HSM is asked for the product, and the returned coordinates are cut to the curve's
 * prime length. The key's Derive right is read last and decides whether the product is handed out.
 * Coordinates that are refused on the way are wiped.
 */
#include <provider_orvo/session/key_management/ec_point_multiplication.hpp>

#include "../crypto_support.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/get_attributes.hpp>
#include <openssl_sys_binding/ec_point_coordinates.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>

#include <openssl/crypto.h>

namespace provider_orvo::session::key_management::derive {

namespace {

using namespace crypto_support;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::attributes::Kind;
using kestrion_core::objects::ec::EcPoint;
using kestrion_core::objects::ec::EcPublicKeyEncoded;
using E = EcPointMultiplicationError;
namespace wire = orvo_marshaling::key_mgmt::derive::ec_point_mult;

// The product is the shared secret of an ECDH: no copy of it is left behind.
void wipe(kestrion_core::Bytes& bytes) {
    // The cleanse must come before clear(): afterwards size() is zero and nothing would be
    // overwritten. OPENSSL_cleanse is used because a plain memset on a buffer that is not read
    // again may be optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

constexpr std::string_view multiplication_target =
    "kestrion_provider::orvo::session::key_management::derive::ec_point_multiplication";

// The reply's refusals; each mapped firmware refusal is logged with its text.
E from_multiplication_answer_error(wire::ProcessEcPointMultiplicationResponseError error) {
    static constexpr std::string_view log_target = multiplication_target;
    using FV = FirmwareError::Variant;
    const auto* firmware = error.embedded<FirmwareError>();
    // Without a firmware error inside, the reply could not be processed for some other reason, and
    // the whole error is kept as the cause.
    if (firmware == nullptr) return E(CommonProviderError::internal_error(std::move(error)));
    // The listed refusals are logged and go through the shared firmware mapping, so KeyNotFound
    // reaches the caller as that mapping's result. Other variants become internal errors that
    // carry the firmware error, and are not logged here.
    switch (firmware->variant()) {
        case FV::FunctionFailed:
        case FV::DeviceFailure:
        case FV::UserNotLoggedIn:
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
        case FV::KeyTypeInconsistent:
            KLOG_ERROR("{}", firmware->message());
            return from_firmware_error<E>(*firmware);
        default:
            return E(CommonProviderError::internal_error(*firmware));
    }
}

}  // namespace

// The key's Derive right.
boost::asio::awaitable<std::expected<void, E>> validate_key_for_derive(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    kestrion_core::objects::KeyRef key) {
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::derive";
    // The value true only completes the attribute that names the kind; the right is judged by the
    // value read back.
    auto read = co_await kestrion_utils::get_attributes::get_attributes(
        std::move(attributes), std::move(key), Attribute(Kind::Derive, true));
    if (!read) co_return std::unexpected(E(CommonProviderError::internal_error(read.error())));
    // This check guards the dereference further down: past it, the attribute is known to be Derive
    // and to hold a bool.
    if (read->kind() != Kind::Derive || read->get<bool>() == nullptr) {
        KLOG_ERROR("Unexpected attribute {}; expecting Derive.", read->display());
        co_return std::unexpected(
            E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    // A key that answers false is refused with KeyFunctionNotPermitted, which is distinct from the
    // errors for a failed or unexpected read.
    if (!*read->get<bool>()) {
        co_return std::unexpected(
            E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted)));
    }
    co_return std::expected<void, E>{};
}

// The key's curve, from its EC parameters.
boost::asio::awaitable<std::expected<EcKeyCurve, E>> get_ec_curve(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    kestrion_core::objects::KeyRef key) {
    static constexpr std::string_view log_target = "kestrion_provider::orvo::session::ec_common";
    auto read = co_await kestrion_utils::get_attributes::get_attributes(
        std::move(attributes), std::move(key), Attribute(Kind::EcParams, kestrion_core::Bytes{}));
    // A failed read of the EC parameters is taken as a sign that the key is not an EC key, so the
    // caller gets KeyTypeInconsistent and the actual cause goes only to the log. In the Derive
    // check, a failed read is an internal error.
    if (!read) {
        KLOG_ERROR("{}", read.error().message());
        co_return std::unexpected(
            E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent)));
    }
    const auto* params = read->get<kestrion_core::Bytes>();
    if (read->kind() != Kind::EcParams || params == nullptr) {
        KLOG_ERROR("IE000: Expect EcParams, but received {}.", read->display());
        co_return std::unexpected(
            E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    auto curve = EcKeyCurve::from_ec_params(*params);
    if (!curve) co_return std::unexpected(E(CommonProviderError::internal_error(curve.error())));
    co_return *curve;
}

// Needs no HSM command: the option is read from the provider connection, and a provider that is
// gone counts as a disconnection.
std::expected<void, E> validate_ecdh_kdf_flag(const RirazuSessionInternal& session) {
    static constexpr std::string_view log_target = multiplication_target;
    auto cluster = session.provider_connection_arc();
    if (!cluster)
        return std::unexpected(E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    const bool allowed = (*cluster)->ecdh_without_kdf();
    // The owning pointer is dropped as soon as the flag has been copied, so this function does not
    // hold the provider connection longer than the read.
    cluster->reset();
    KLOG_TRACE("ecdh without kdf is {}", allowed);
    if (!allowed) {
        return std::unexpected(E(CommonProviderError::operation_not_implemented(
            "ecdh_without_derivation option not configured, check Kestrion client "
            "configuration")));
    }
    return {};
}

// The HSM returns coordinates padded to a multiple of 8 bytes, and this checks that padding before
// removing it. With a prime length of 66, (66 + 7) rounded down to a multiple of 8 is 72, so both
// coordinates must be 72 bytes long and the last 6 bytes of each are dropped. With a length of 32
// the field is also 32 and nothing is cut.
std::expected<EcPoint, E> fit_point_to_prime(EcPoint point, EcKeyCurve curve) {
    static constexpr std::string_view log_target = multiplication_target;
    const std::size_t prime = curve.curve_id().prime_length();
    const std::size_t field = (prime + 7) & ~std::size_t{7};
    if (point.x.size() != field || point.y.size() != field) {
        KLOG_ERROR("Expected the resulting coordinates to be of length {}, found: ({}, {}).", field,
                   point.x.size(), point.y.size());
        // The rejected coordinates are still secret output, so they are wiped before the error is
        // returned. Their sizes were logged first, because wiping sets them to zero.
        wipe(point.x);
        wipe(point.y);
        return std::unexpected(
            E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
    point.x.resize(prime);
    point.y.resize(prime);
    return point;
}

// The peer is taken by reference and this is a coroutine, so the caller must keep it alive until
// the result has been awaited; ec_point_multiply does so by holding it in its own frame.
boost::asio::awaitable<std::expected<EcPoint, E>> call_ec_point_multiplication(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
    EcKeyCurve curve, const EcPublicKeyEncoded& peer) {
    static constexpr std::string_view log_target = multiplication_target;
    auto prime = curve.into_prime_info();
    if (!prime) co_return std::unexpected(E(CommonProviderError::internal_error(prime.error())));
    auto decoded =
        openssl_sys_binding::ec_point_coordinates::EcPointWrapper::from_ec_public_key_encoded(curve,
                                                                                              peer);
    if (!decoded) {
        // A peer point that cannot be decoded is the caller's input error and has its own variant.
        // It is found before the key handle is looked up, so a bad point costs no HSM command.
        co_return std::unexpected(E(E::Variant::InvalidPeerPublicKey, std::move(decoded.error())));
    }
    auto coordinates = std::move(*decoded).into_ec_point();
    if (!coordinates) {
        co_return std::unexpected(E(CommonProviderError::internal_error(coordinates.error())));
    }
    auto hsm_key = hsm_key_of<E>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    KLOG_TRACE("Successfully retrieved base HSM key");
    // The handle found here is passed to the send below together with the key, while the session
    // handle is supplied to the builder for each request.
    auto handle = co_await handle_for<E>(session, *hsm_key, log_target, "GetHsmConnectionError: ");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("Base HSM key handle is {}", *handle);

    // Every attempt builds its request from its own copies of the prime and the point.
    auto build = [prime = *prime, point = *coordinates, curve](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
        static constexpr std::string_view log_target = multiplication_target;
        auto request = wire::create_ec_point_multiplication_request(session_handle, key_handle,
                                                                    curve.curve_id(), prime, point);
        if (!request)
            return std::unexpected(E(CommonProviderError::internal_error(request.error())));
        KLOG_TRACE("Successfully created request for EC Point Multiplication");
        return std::move(*request);
    };
    // The parser turns a refusal into E itself, so the send returns either a product or an error
    // that needs no further mapping.
    auto parse = [](HsmResponse response) -> std::expected<EcPoint, E> {
        static constexpr std::string_view log_target = multiplication_target;
        KLOG_TRACE("Successfully received response for EC Point Multiplication");
        auto product = wire::process_ec_point_multiplication_response(std::move(response));
        if (!product)
            return std::unexpected(from_multiplication_answer_error(std::move(product.error())));
        return std::move(*product);
    };
    auto product = co_await send_with_handle<E, EcPoint>(session, *hsm_key, *handle,
                                                         std::move(build), std::move(parse));
    if (!product) co_return std::unexpected(std::move(product.error()));
    co_return fit_point_to_prime(std::move(*product), curve);
}

kestrion_core::Pending<kestrion_core::Bytes, E> ec_point_multiply(
    std::shared_ptr<kestrion_core::session::attribute::CreateGetAttributesBuilder> attributes,
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
    EcPublicKeyEncoded peer) {
    // Checked before anything else, so with the option off neither the attributes nor the HSM are
    // touched.
    if (auto allowed = validate_ecdh_kdf_flag(*session); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    // The attribute builder and the key are copied here because the Derive check at the end uses
    // them again; only that last use moves them.
    auto curve = co_await get_ec_curve(attributes, key);
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    // The multiplication runs to its end before the Derive right is read; a key without the right
    // fails with that refusal whatever the HSM answered.
    auto product = co_await call_ec_point_multiplication(session, key, *curve, peer);
    auto derive = co_await validate_key_for_derive(std::move(attributes), std::move(key));
    if (!derive) {
        // The product exists only if the multiplication succeeded; in that case both coordinates
        // are wiped, since a key without the right must not yield the secret.
        if (product) {
            wipe(product->x);
            wipe(product->y);
        }
        co_return std::unexpected(std::move(derive.error()));
    }
    if (!product) co_return std::unexpected(std::move(product.error()));
    // The result is x then y with no prefix byte or length. Both have the prime length, so a curve
    // with a 66-byte prime gives 132 bytes, y starting at offset 66.
    kestrion_core::Bytes point = std::move(product->x);
    point.insert(point.end(), product->y.begin(), product->y.end());
    wipe(product->y);
    co_return point;
}

}  // namespace provider_orvo::session::key_management::derive
