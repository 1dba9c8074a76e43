// The reading shared by the RSA init probes: a result-size refusal carries the modulus size in
// its first two bytes; success and every other answer are errors of the probe's own type.
#pragma once

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <string_view>

namespace orvo_marshaling::rsa::detail {

// `E` has the variants `unexpected`, PayloadProcessing (index 1) and the firmware one (index 2).
template <class E>
std::expected<std::uint64_t, E> read_rsa_probe_answer(crypto::HsmResponse response,
                                                      typename E::Variant unexpected,
                                                      typename E::Variant payload_processing,
                                                      typename E::Variant firmware,
                                                      std::string_view log_target,
                                                      std::string_view usable_text) {
    auto outcome = crypto::classify_probe_answer(response.header.status);
    switch (outcome.answer) {
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(unexpected));
        case crypto::ProbeAnswer::Refused:
            return std::unexpected(E(firmware, std::move(*outcome.refusal)));
        case crypto::ProbeAnswer::ResultSize:
            break;
    }
    KLOG_TRACE("{}", usable_text);
    auto length = common::get_length_from_length_value_array(response.payload);
    if (!length) {
        return std::unexpected(E(payload_processing, std::move(length.error())));
    }
    return static_cast<std::uint64_t>(*length);
}

// The length-value answer of a successful command, or its firmware error.
template <class E>
std::expected<crypto::Bytes, E> read_length_value_answer(crypto::HsmResponse response,
                                                         typename E::Variant payload_processing,
                                                         typename E::Variant firmware) {
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (!payload) {
        return std::unexpected(E(firmware, std::move(payload.error())));
    }
    auto value = common::get_value_from_length_value_array(std::move(*payload));
    if (!value) {
        return std::unexpected(E(payload_processing, std::move(value.error())));
    }
    return std::move(*value);
}

}  // namespace orvo_marshaling::rsa::detail
