// The management service's error replies: the JSON error metadata, the five modelled
// exceptions, and the operation error that carries one of them or an unhandled error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qelvo_vennic_json/deserialize.hpp"
#include "qelvo_vennic_runtime_api/http.hpp"
#include "qelvo_vennic_types/error.hpp"
#include "qelvo_vennic_types/settings.hpp"

namespace qelvo_sdk_kestrionv2 {

using qelvo_vennic_json::deserialize::DeserializeError;
using qelvo_vennic_types::ErrorMetadata;

/// Error metadata taken as an error value of its own: the source of an error reply that no
/// modelled exception matches.
class MetadataError final : public qelvo_vennic_types::DynError {
  public:
    explicit MetadataError(ErrorMetadata m) : meta_(std::move(m)) {}
    std::string display() const override { return meta_.display(); }
    std::string debug() const override { return meta_.debug(); }

  private:
    ErrorMetadata meta_;
};

namespace json_errors {

/// Code (header "x-crvnx-errortype" first, else the body's "code" or "__type", cleaned of
/// namespace and suffix) and message of a JSON error reply.
std::expected<ErrorMetadata::Builder, DeserializeError> parse_error_metadata(
    std::string_view body, const qelvo_vennic_runtime_api::http::Headers& headers);

}  // namespace json_errors

namespace types::error {

/// One modelled exception; `kind` is its type name, which is also its error code.
class ServiceException final : public qelvo_vennic_types::DynError {
  public:
    enum class Kind {
        KestrionAccessDeniedException,
        KestrionInternalFailureException,
        KestrionInvalidRequestException,
        KestrionServiceException,
        KestrionTagException,
    };
    ServiceException(Kind kind, std::optional<std::string> message, ErrorMetadata meta)
        : kind_(kind), message_(std::move(message)), meta_(std::move(meta)) {}
    static std::optional<Kind> kind_for_code(std::string_view code);
    static std::string_view name(Kind kind);

    Kind kind() const { return kind_; }
    const std::optional<std::string>& message() const { return message_; }
    const ErrorMetadata& meta() const { return meta_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    Kind kind_;
    std::optional<std::string> message_;
    ErrorMetadata meta_;
};

}  // namespace types::error

namespace operation::describe_clusters {

class DescribeClustersError final : public qelvo_vennic_types::DynError {
  public:
    struct Unhandled {
        std::shared_ptr<qelvo_vennic_types::DynError> source;
        ErrorMetadata meta;
        std::string debug() const;
    };

    explicit DescribeClustersError(types::error::ServiceException e) : v_(std::move(e)) {}
    explicit DescribeClustersError(Unhandled u) : v_(std::move(u)) {}
    /// Unhandled, keeping the metadata (also as its source).
    static DescribeClustersError generic(ErrorMetadata meta);
    /// Unhandled with `source` and empty metadata.
    static DescribeClustersError unhandled(qelvo_vennic_types::BoxError source);

    const types::error::ServiceException* as_exception() const {
        return std::get_if<types::error::ServiceException>(&v_);
    }
    bool is_unhandled() const { return std::holds_alternative<Unhandled>(v_); }
    const ErrorMetadata& meta() const;
    /// Nothing of this operation is modelled as retryable.
    std::optional<qelvo_vennic_types::ErrorKind> retryable_error_kind() const {
        return std::nullopt;
    }

    std::string display() const override;
    std::string debug() const override;
    const qelvo_vennic_types::DynError* source() const override;

  private:
    std::variant<types::error::ServiceException, Unhandled> v_;
};

}  // namespace operation::describe_clusters

namespace protocol_serde {

operation::describe_clusters::DescribeClustersError de_describe_clusters_http_error(
    std::uint16_t status, const qelvo_vennic_runtime_api::http::Headers& headers,
    std::string_view body);

}  // namespace protocol_serde

}  // namespace qelvo_sdk_kestrionv2
