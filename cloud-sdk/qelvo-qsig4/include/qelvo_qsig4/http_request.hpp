/*
 * Declares the data and calls for signing an HTTP request: a parsed request and a set of
 * parameters go into http_request::sign, and a signature comes out with the headers or query
 * parameters that carry it. In between, CanonicalRequest::from brings both inputs into one
 * normalized form whose text is hashed, and the sign::v4 functions turn that hash and the secret
 * key into the signature. The caller's request is not changed, so the returned instructions still
 * have to be added to it before sending. The hash and date helpers also serve the signing of
 * event-stream messages.
 */
#pragma once
// Version-4 request signing: the description of a request to sign, the settings, the canonical
// request, the signing key and signature, and the headers or query parameters that carry them.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qelvo_types/credentials.hpp"
#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_qsig4 {

using qelvo_vennic_runtime_api::client::Identity;
using qelvo_vennic_types::DynError;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAlgorithm = "QELVO4-HMAC-SHA256";
// This text and the next take the place of the payload hash in the canonical request when the body
// itself is not hashed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingUnsignedPayloadTrailer =
    "STREAMING-UNSIGNED-PAYLOAD-TRAILER";

/// Lowercase hexadecimal.
std::string hex_encode(std::string_view bytes);
/// Raw SHA-256 and HMAC-SHA256.
std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
inline std::string sha256_hex(std::string_view data) {
    return hex_encode(sha256(data));
}

/// 20240115T093005Z and 20240115 of a time, in UTC.
std::string format_date_time(SystemTime t);
std::string format_date(SystemTime t);

namespace http_request {

// Decides how the payload enters the signature: hashed from its bytes, given as a ready hash, or
// replaced by a fixed marker text. A default-constructed value holds the first alternative, empty
// Bytes.
struct SignableBody {
    struct Bytes {
        std::string bytes;
    };
    struct UnsignedPayload {};
    // The text is signed as it stands; nothing checks that it has the form of a hash.
    struct Precomputed {
        std::string hash;
    };
    struct StreamingUnsignedPayloadTrailer {};
    std::variant<Bytes, UnsignedPayload, Precomputed, StreamingUnsignedPayloadTrailer> inner;

    static SignableBody bytes(std::string b) { return {Bytes{std::move(b)}}; }
    static SignableBody unsigned_payload() { return {UnsignedPayload{}}; }
    static SignableBody precomputed(std::string h) { return {Precomputed{std::move(h)}}; }
    static SignableBody streaming_unsigned_payload_trailer() {
        return {StreamingUnsignedPayloadTrailer{}};
    }
    std::string payload_hash() const;
    /// Body bytes only with LOG_SIGNABLE_BODY=true.
    std::string debug() const;
};

// Double encodes the path of the URI once more, so %20 there becomes %2520 in the canonical
// request; Single leaves that step out.
enum class PercentEncodingMode : std::uint8_t { Double, Single };
enum class PayloadChecksumKind : std::uint8_t { XCrvxSha256, NoHeader };
enum class SignatureLocation : std::uint8_t { Headers, QueryParams };
enum class UriPathNormalizationMode : std::uint8_t { Enabled, Disabled };
// With Exclude the token stays out of the signed text, yet sign still returns it with the other
// headers or parameters.
enum class SessionTokenMode : std::uint8_t { Include, Exclude };

struct SigningSettings {
    PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
    PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
    SignatureLocation signature_location = SignatureLocation::Headers;
    // Required for QueryParams, where signing fails without it; header signing does not read it.
    std::optional<std::chrono::nanoseconds> expires_in;
    // Compared with lower-case header names, so an entry with capitals matches nothing; nullopt
    // turns this filter off.
    std::optional<std::vector<std::string>> excluded_headers = std::vector<std::string>{
        "authorization", "user-agent", "x-crvnx-trace-id", "transfer-encoding"};
    UriPathNormalizationMode uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
    SessionTokenMode session_token_mode = SessionTokenMode::Include;
    // Serves as header name and as query name alike, and must be a valid lower-case header name in
    // both cases.
    std::optional<std::string> session_token_name_override;
    std::string debug() const;
};

struct SigningParams {
    // Not owned: the identity must outlive the signing call. Null is reported as an unsupported
    // identity type.
    const Identity* identity = nullptr;
    std::string region;
    std::string name;
    SystemTime time;
    SigningSettings settings;
    std::string debug() const;
};

class CanonicalRequestError final : public DynError {
  public:
    enum class Kind { InvalidHeaderName, InvalidHeaderValue, InvalidUri, UnsupportedIdentityType };
    explicit CanonicalRequestError(Kind k, std::shared_ptr<DynError> source = nullptr)
        : kind_(k), source_(std::move(source)) {}
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    Kind kind_;
    std::shared_ptr<DynError> source_;
};

// Has three states that exclude each other: source_ set, internal_ set, or neither, which stands
// for an unsupported identity. The private constructor makes callers go through the factories,
// which set at most one of the two.
class SigningError final : public DynError {
  public:
    static SigningError failed_to_create_canonical_request(CanonicalRequestError e) {
        SigningError s;
        s.source_ = std::make_shared<CanonicalRequestError>(std::move(e));
        return s;
    }
    static SigningError unsupported_identity_type() { return SigningError(); }
    /// A programming error of the caller (no authority, presigning without expiry); signing
    /// stops with its message.
    static SigningError internal(std::string message) {
        SigningError s;
        s.internal_ = std::move(message);
        return s;
    }
    bool is_unsupported_identity_type() const { return !source_ && !internal_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return source_.get(); }

  private:
    SigningError() = default;
    std::shared_ptr<CanonicalRequestError> source_;
    std::optional<std::string> internal_;
};

class SignableRequest {
  public:
    static std::expected<SignableRequest, SigningError> make(
        std::string_view method, std::string_view uri,
        std::vector<std::pair<std::string, std::string>> headers, SignableBody body);
    const std::string& method() const { return method_; }
    // The dereference relies on make, which fills uri_ before it hands out a request.
    const qelvo_vennic_runtime_api::http::Uri& uri() const { return *uri_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const SignableBody& body() const { return body_; }
    std::string debug() const;

  private:
    SignableRequest() = default;
    std::string method_;
    std::optional<qelvo_vennic_runtime_api::http::Uri> uri_;
    std::vector<std::pair<std::string, std::string>> headers_;
    SignableBody body_;
};

struct CanonicalHeader {
    std::string value;
    bool sensitive = false;
};

// The names in sorted order, and the same names joined with semicolons, as in "host;x-crvx-date".
struct SignedHeaders {
    std::vector<std::string> headers;
    std::string formatted;
};

struct CanonicalRequest {
    std::string method;
    std::string path;
    std::optional<std::string> params;
    /// Lower-case names, each with its values in request order.
    std::vector<std::pair<std::string, std::vector<CanonicalHeader>>> headers;
    std::string content_sha256;
    std::string date_time;
    // Empty if the credentials have no token or the settings exclude it from signing.
    std::optional<std::string> security_token;
    SignedHeaders signed_headers;
    // Query signing only.
    std::string credential;
    std::string expires;

    static std::expected<CanonicalRequest, SigningError> from(const SignableRequest& request,
                                                              const SigningParams& params);
    /// The exact text that is hashed into the string to sign.
    std::string display() const;
};

std::string normalize_uri_path(std::string_view path);
/// Percent-encoding with the path set (keeps the slash) or the query set.
std::string percent_encode_path(std::string_view text);
std::string percent_encode_query(std::string_view text);
/// The pairs of an application/x-www-form-urlencoded text, decoded.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

struct SigningHeader {
    std::string name;
    std::string value;
    bool sensitive = false;
};

// The signature location decides which list is filled; the other one stays empty.
struct SigningInstructions {
    std::vector<SigningHeader> headers;
    std::vector<std::pair<std::string, std::string>> params;
};

struct SigningOutput {
    SigningInstructions instructions;
    std::string signature;
};

std::expected<SigningOutput, SigningError> sign(SignableRequest request,
                                                const SigningParams& params);

}  // namespace http_request

namespace sign::v4 {

// Returns raw key bytes, not hex. The time counts only by its UTC day, so one key fits all
// signatures of the same day, region and name.
std::string generate_signing_key(std::string_view secret, SystemTime time, std::string_view region,
                                 std::string_view name);
std::string calculate_signature(std::string_view signing_key, std::string_view string_to_sign);
/// 20240115/xy-east-1/svc/qelvo4_request
std::string signing_scope(SystemTime time, std::string_view region, std::string_view name);
std::string string_to_sign(SystemTime time, std::string_view region, std::string_view name,
                           std::string_view canonical_request_hash);

}  // namespace sign::v4

}  // namespace qelvo_qsig4
