#pragma once
// Query texts of the cloud client: the form-encoded query protocol, the URL query writer, the
// plain key-value writer and the default-header rule of request serializers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qelvo_vennic_runtime_api/http.hpp"
#include "qelvo_vennic_types/number.hpp"

namespace qelvo_vennic_query {

/// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX (uppercase); no plus for space.
std::string percent_encode(std::string_view text);

class QueryValueWriter {
  public:
    QueryValueWriter(std::string& output, std::string key)
        : output_(&output), key_(std::move(key)) {}
    QueryValueWriter prefix(std::string_view name) const {
        return QueryValueWriter(*output_, key_ + "." + std::string(name));
    }
    void string(std::string_view text) &&;
    void number(qelvo_vennic_types::Number n) &&;

  private:
    std::string* output_;
    std::string key_;
};

class QueryListWriter {
  public:
    QueryListWriter(std::string& output, std::string key, bool flattened,
                    std::optional<std::string> member_name)
        : output_(&output),
          key_(std::move(key)),
          flattened_(flattened),
          member_name_(std::move(member_name)) {}
    QueryValueWriter entry();
    void finish() &&;

  private:
    std::string* output_;
    std::string key_;
    bool flattened_;
    std::optional<std::string> member_name_;
    std::uint64_t next_number_ = 1;
};

/// The form body of one query-protocol request: Action, Version, then the parameters.
class QueryWriter {
  public:
    QueryWriter(std::string& output, std::string_view action, std::string_view version);
    QueryValueWriter prefix(std::string_view key) {
        return QueryValueWriter(*output_, std::string(key));
    }
    QueryListWriter list(std::string_view key, bool flattened,
                         std::optional<std::string> member_name = std::nullopt) {
        return QueryListWriter(*output_, std::string(key), flattened, std::move(member_name));
    }

  private:
    std::string* output_;
};

}  // namespace qelvo_vennic_query

namespace qelvo_vennic_http::query_writer {

/// Adds percent-encoded parameters to the query of an existing URI.
class QueryWriter {
  public:
    explicit QueryWriter(const qelvo_vennic_runtime_api::http::Uri& uri);
    static std::expected<QueryWriter, qelvo_vennic_runtime_api::http::HttpError> new_from_string(
        std::string_view uri);
    void clear_params();
    void insert(std::string_view key, std::string_view value);
    /// The URI with its path and query replaced.
    std::string build_uri() const;
    /// The query alone, without the question mark.
    std::string build_query() const;

  private:
    std::string prefix_;  // scheme and authority
    std::string path_text_;
    std::optional<char> separator_;
};

}  // namespace qelvo_vennic_http::query_writer

namespace qelvo_vennic_http::query {

/// Joins already-encoded pairs after a path: "?" first, "&" after.
class Writer {
  public:
    explicit Writer(std::string& output) : output_(&output) {}
    void push_kv(std::string_view key, std::string_view value);

  private:
    std::string* output_;
    char separator_ = '?';
};

}  // namespace qelvo_vennic_http::query

namespace qelvo_vennic_http::header {

/// Sets the header only when the request has none of that name (names compare without case).
/// An invalid name or value is reported here rather than set.
std::expected<void, qelvo_vennic_runtime_api::http::HttpError> set_request_header_if_absent(
    qelvo_vennic_runtime_api::http::Request& request, std::string_view name,
    std::string_view value);

}  // namespace qelvo_vennic_http::header
