// Size checks run before data or a signature is sent to an HSM.
#pragma once

#include <kestrion_core/common_errors.hpp>

#include <cstdint>
#include <expected>

namespace kestrion_provider_common::validation::valid_u64 {

// DataLenRange when length > limit.
std::expected<void, kestrion_core::common_errors::CommonDataError>
ensure_data_size_u64_doesnt_exceed_limit(std::uint64_t length, std::uint64_t limit);

// KeyExhausted (not DataLenRange) when length > limit.
std::expected<void, kestrion_core::common_errors::CommonDataError>
ensure_signature_size_doesnt_exceed_limit(std::uint64_t length, std::uint64_t limit);

}  // namespace kestrion_provider_common::validation::valid_u64
