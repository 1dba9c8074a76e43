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

// The modulus size assumed when the cluster does not check keys before use.
inline constexpr std::uint64_t kUncheckedModulusSize = 512;
// PKCS#1 v1.5 padding takes at least 11 bytes of the block.
inline constexpr std::uint64_t kPkcs1Overhead = 11;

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
