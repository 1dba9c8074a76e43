/*
 * Builds the encoded client-data request and reduces its reply to the list of allowed features,
 * folding every failure into one of two error values.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <qelvo_ext_marshaling/get_client_data.hpp>

namespace qelvo_ext_marshaling::get_client_data {
namespace {
constexpr std::string_view log_target = "qelvo_ext_marshaling::get_client_data";
namespace model = crvnx_tolvar_ext_model;
}  // namespace

std::expected<EncodedRequest, GetClientDataMessageError> create_get_client_data_request() {
    auto encoded = model::encode_new_request(model::GetClientDataRequest{});
    if (!encoded) {
        KLOG_ERROR("Unexpected error received for create get client data request");
        return std::unexpected(GetClientDataMessageError::RequestNotEncoded);
    }
    return std::move(*encoded);
}

std::expected<std::vector<Feature>, GetClientDataMessageError> process_get_client_data_response(
    std::span<const std::uint8_t> payload) {
    // Decoding is strict, so malformed JSON or a wrong shape already ends here, without a log
    // line.
    auto response = model::decode_response(payload);
    if (!response) {
        return std::unexpected(GetClientDataMessageError::ResponseNotUsable);
    }
    // The reply's request_id is not compared: the link already paired reply and request.
    if (auto* result = std::get_if<model::GetClientDataResult>(&response->body)) {
        // The body is itself an expected: a well-formed reply may still hold the server's own
        // error, such as ConfigFileNotFound.
        if (!*result) {
            return std::unexpected(GetClientDataMessageError::ResponseNotUsable);
        }
        return std::move((*result)->allowed_features);
    }
    // Reached when the reply decodes but belongs to another operation or is a general error
    // document.
    KLOG_ERROR("Unexpected response body received for process get client data response. Value: {}",
               model::util::lossy_text(payload));
    return std::unexpected(GetClientDataMessageError::ResponseNotUsable);
}

}  // namespace qelvo_ext_marshaling::get_client_data
