// The client-data question every HSM server is asked at start-up: which optional features the
// cluster allows.
#pragma once

#include <server_ext_model/model.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace qelvo_ext_marshaling::get_client_data {

using crvnx_tolvar_ext_model::EncodedRequest;
using crvnx_tolvar_ext_model::get_client_data::Feature;

enum class GetClientDataMessageError : std::uint8_t { RequestNotEncoded, ResponseNotUsable };

// The encoded request and its fresh identifier (kept to check the reply against).
std::expected<EncodedRequest, GetClientDataMessageError> create_get_client_data_request();

// The allowed features as the server lists them (order, duplicates and Unknown entries kept).
// A reply that answers another request identifier is not usable.
std::expected<std::vector<Feature>, GetClientDataMessageError> process_get_client_data_response(
    std::span<const std::uint8_t> payload);

}  // namespace qelvo_ext_marshaling::get_client_data
