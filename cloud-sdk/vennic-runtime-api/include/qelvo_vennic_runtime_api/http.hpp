#pragma once
// The client's own HTTP model: headers that hold only UTF-8 text, the URI with endpoint
// joining, requests, responses, status codes and typed extensions.

#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qelvo_vennic_types/body.hpp"
#include "qelvo_vennic_types/type_erasure.hpp"

namespace qelvo_vennic_runtime_api::http {

using qelvo_vennic_types::BoxError;
using qelvo_vennic_types::DynError;
using qelvo_vennic_types::SdkBody;

/// The one error type of the HTTP model.
class HttpError final : public DynError {
  public:
    enum class Kind {
        InvalidExtensions,
        InvalidHeaderName,
        InvalidHeaderValue,
        InvalidStatusCode,
        InvalidUri,
        InvalidUriParts,
        MissingAuthority,
        MissingScheme,
        NonUtf8Header,
    };
    static HttpError make(Kind k, BoxError source = nullptr) {
        return HttpError(k, std::move(source));
    }
    /// A header value that is not UTF-8: the value's bytes, the first bad byte's index, the name.
    static HttpError non_utf8_header(std::string value, std::size_t valid_up_to,
                                     std::optional<std::size_t> error_len,
                                     std::optional<std::string> name);

    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    HttpError(Kind k, BoxError s) : kind_(k), source_(std::move(s)) {}
    Kind kind_;
    std::shared_ptr<DynError> source_;
    std::string value_;
    std::size_t valid_up_to_ = 0;
    std::optional<std::size_t> error_len_;
    std::optional<std::string> name_;
};

/// Position of the first byte that is not part of valid UTF-8 and the bad sequence's length.
struct Utf8Error {
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
};
std::optional<Utf8Error> check_utf8(std::string_view bytes);

/// A header name as stored: lower case and a valid token, or InvalidHeaderName.
std::expected<std::string, HttpError> header_name(std::string_view name);
/// A header value without bytes 0-8, 10-31 and 127, or InvalidHeaderValue.
std::expected<std::string, HttpError> header_value(std::string_view value);

/// Header map whose values are all valid UTF-8 text; several values per name, in order.
class Headers {
  public:
    Headers() = default;
    /// Validates values that come from outside; the first value that is not UTF-8 rejects all.
    static std::expected<Headers, HttpError> from_raw(
        std::vector<std::pair<std::string, std::string>> raw);

    /// Adds a value after the name's existing ones; true when the name had values already.
    /// Names and values must be valid (the caller's own): an invalid one panics.
    bool append(std::string_view name, std::string_view value);
    /// Replaces all values of the name; gives the first old value.
    std::optional<std::string> insert(std::string_view name, std::string_view value);
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    std::optional<std::string> remove(std::string_view name);
    std::size_t size() const;
    bool empty() const { return entries_.empty(); }
    /// Every (name, value) pair, values of one name together, names in first-insertion order.
    std::vector<std::pair<std::string_view, std::string_view>> iter() const;
    std::string debug() const;

  private:
    struct Entry {
        std::string name;
        std::vector<std::string> values;
    };
    Entry* find(std::string_view lower_name);
    const Entry* find(std::string_view lower_name) const;
    std::vector<Entry> entries_;
};

/// The service's request identifier of a response or error, from its headers.
std::optional<std::string_view> request_id(const Headers& headers);

/// A URI kept as text and in parsed form.
class Uri {
  public:
    static std::expected<Uri, HttpError> parse(std::string_view text);
    const std::string& as_string() const { return as_string_; }
    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& authority() const { return authority_; }
    /// Path and query as written; absent for a bare authority.
    const std::optional<std::string>& path_and_query() const { return path_and_query_; }
    std::string path() const;
    std::optional<std::string> query() const;
    /// Points this URI at an endpoint, keeping its own path and query after the endpoint's
    /// path. On failure the URI is unchanged.
    std::expected<void, HttpError> set_endpoint(std::string_view endpoint);
    std::string debug() const;

  private:
    static std::string render(const std::optional<std::string>& scheme,
                              const std::optional<std::string>& authority,
                              const std::optional<std::string>& pq);
    std::string as_string_;
    std::optional<std::string> scheme_;
    std::optional<std::string> authority_;
    std::optional<std::string> path_and_query_;
};

/// Typed values that travel with a request or response: at most one per type.
class Extensions {
  public:
    template <class T>
    void insert(T value) {
        for (auto& [id, v] : items_) {
            if (id == qelvo_vennic_types::type_id_of<T>()) {
                v = std::move(value);
                return;
            }
        }
        items_.emplace_back(qelvo_vennic_types::type_id_of<T>(), std::any(std::move(value)));
    }
    template <class T>
    const T* get() const {
        for (const auto& [id, v] : items_)
            if (id == qelvo_vennic_types::type_id_of<T>()) return std::any_cast<T>(&v);
        return nullptr;
    }
    std::size_t len() const { return items_.size(); }
    std::string debug() const {
        return "Extensions { len: " + std::to_string(items_.size()) + " }";
    }

  private:
    std::vector<std::pair<qelvo_vennic_types::TypeId, std::any>> items_;
};

class Request {
  public:
    Request(std::string method, Uri uri, SdkBody body)
        : body_(std::move(body)), uri_(std::move(uri)), method_(std::move(method)) {}
    /// Method, URI text (must be valid) and an empty body.
    static Request make(std::string method, std::string_view uri);
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    const SdkBody& body() const { return body_; }
    SdkBody& body_mut() { return body_; }
    SdkBody take_body() { return std::exchange(body_, SdkBody::taken()); }
    const Uri& uri() const { return uri_; }
    Uri& uri_mut() { return uri_; }
    const std::string& method() const { return method_; }
    const Headers& headers() const { return headers_; }
    Headers& headers_mut() { return headers_; }
    Extensions& extensions() { return extensions_; }
    const Extensions& extensions() const { return extensions_; }
    template <class T>
    void add_extension(T value) {
        extensions_.insert(std::move(value));
    }
    /// A copy with a copy of the body; extensions never travel into a copy.
    std::optional<Request> try_clone() const;
    std::string debug() const;

  private:
    SdkBody body_;
    Uri uri_;
    std::string method_;
    Extensions extensions_;
    Headers headers_;
};

class StatusCode {
  public:
    static std::expected<StatusCode, HttpError> try_from(std::uint16_t code);
    std::uint16_t as_u16() const { return code_; }
    bool is_success() const { return code_ >= 200 && code_ <= 299; }
    bool is_server_error() const { return code_ >= 500 && code_ <= 599; }
    std::string debug() const { return "StatusCode(" + std::to_string(code_) + ")"; }
    friend bool operator==(StatusCode, StatusCode) = default;

  private:
    explicit StatusCode(std::uint16_t c) : code_(c) {}
    std::uint16_t code_;
};

class Response {
  public:
    Response(StatusCode status, SdkBody body) : status_(status), body_(std::move(body)) {}
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;

    StatusCode status() const { return status_; }
    const Headers& headers() const { return headers_; }
    Headers& headers_mut() { return headers_; }
    const SdkBody& body() const { return body_; }
    SdkBody& body_mut() { return body_; }
    SdkBody take_body() { return std::exchange(body_, SdkBody::taken()); }
    Extensions& extensions() { return extensions_; }
    std::string debug() const;

  private:
    StatusCode status_;
    Headers headers_;
    SdkBody body_;
    Extensions extensions_;
};

}  // namespace qelvo_vennic_runtime_api::http
