#pragma once
// Settings a service client keeps in its configuration bag (endpoint URL, FIPS and dual-stack
// endpoints), and the request identifier of an error response copied into its error metadata.

#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/http.hpp"
#include "qelvo_vennic_types/error.hpp"

namespace qelvo_types {

struct EndpointUrl {
    static constexpr std::string_view type_name = "qelvo_types::endpoint_config::EndpointUrl";
    std::string url;
    std::string debug() const { return "EndpointUrl(" + qelvo_vennic_types::quote(url) + ")"; }
};

struct UseFips {
    static constexpr std::string_view type_name = "qelvo_types::endpoint_config::UseFips";
    bool value = false;
    std::string debug() const { return value ? "UseFips(true)" : "UseFips(false)"; }
};

struct UseDualStack {
    static constexpr std::string_view type_name = "qelvo_types::endpoint_config::UseDualStack";
    bool value = false;
    std::string debug() const { return value ? "UseDualStack(true)" : "UseDualStack(false)"; }
};

/// Records the response's request identifier (the first of the two identifier headers that is
/// present) as the extra value "qelvo_request_id"; without one the builder is left as it was.
inline qelvo_vennic_types::ErrorMetadata::Builder& apply_request_id(
    qelvo_vennic_types::ErrorMetadata::Builder& builder,
    const qelvo_vennic_runtime_api::http::Headers& headers) {
    if (auto id = qelvo_vennic_runtime_api::http::request_id(headers))
        builder.custom("qelvo_request_id", std::string(*id));
    return builder;
}

}  // namespace qelvo_types
