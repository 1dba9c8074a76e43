/*
 * Builds a keep-alive request that is a header with no input data, and accepts a reply by
 * comparing its message type with the same constant.
 */
#include <orvo_marshaling/keep_alive/keep_alive.hpp>

#include <fmt/format.h>

namespace orvo_marshaling::keep_alive {

common::HsmRequest create_keepalive_request() {
    common::zoz_msg_fixed header{};
    header.msg_type = kKeepAliveMessageType;
    header.in_len = 0;
    return common::HsmRequest::from_parts(header, {}, {});
}

std::expected<void, KeepAliveResponseError> is_keepalive_response_valid(
    const common::HsmResponse& response) {
    // The status and the payload play no part in the decision.
    if (response.header.msg_type == kKeepAliveMessageType) {
        return {};
    }
    return std::unexpected(
        KeepAliveResponseError(fmt::format("message type {}", response.header.msg_type)));
}

}  // namespace orvo_marshaling::keep_alive
