// The JSON documents of the server's extension operations: requests the client writes, responses
// it reads, the attribute vocabulary inside them and the feature names of the client data.
// JSON handling stays in the source files; this header carries plain values only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crvnx_tolvar_ext_model {

using Bytes = std::vector<std::uint8_t>;

// A document that could not be written or read; the text names the shape expected and what was
// found.
struct CodecError {
    std::string message;
};

}  // namespace crvnx_tolvar_ext_model

namespace crvnx_tolvar_ext_model::attributes {

enum class AttributeType : std::uint8_t {
    CertificateCategory,
    CertificateType,
    CheckValue,
    Copyable,
    Destroyable,
    EndDate,
    Id,
    Issuer,
    Label,
    Modifiable,
    ObjectClass,
    Private,
    PublicKeyInfo,
    SerialNumber,
    StartDate,
    Subject,
    Token,
    Trusted,
    Value,
    Unknown
};
std::string_view name(AttributeType type) noexcept;
// Unknown for a name outside the table.
AttributeType attribute_type_from_name(std::string_view text) noexcept;

enum class CertificateCategory : std::uint8_t { Unspecified, Unknown };
enum class CertificateType : std::uint8_t { X509PublicKeyCertificate, Unknown };
enum class ObjectClass : std::uint8_t { Certificate, Unknown };

// The value an attribute holds; which alternative goes with which type is fixed by the type.
// Dates are seconds since 1970-01-01T00:00:00 UTC.
using AttributeData = std::variant<std::monostate, bool, std::int64_t, Bytes, std::string,
                                   CertificateCategory, CertificateType, ObjectClass>;

struct Attribute {
    AttributeType type = AttributeType::Unknown;
    AttributeData value;

    friend bool operator==(const Attribute&, const Attribute&) = default;
};

// A read-back attribute: Some(attribute), or None(the type the object has no value for).
using MaybeAttribute = std::variant<Attribute, AttributeType>;

}  // namespace crvnx_tolvar_ext_model::attributes

namespace crvnx_tolvar_ext_model::get_client_data {

enum class Feature : std::uint8_t {
    MtlsConfiguration,
    CertificateOperations,
    EcdsaCheckCurveId,
    EcdsaVerify,
    Ed25519ph,
    InsertMaskedUserObject,
    EcdhWithKdf,
    AllowEcdsaWithWeakHash,
    EcdhWithDigestKdf,
    AllowMldsa,
    Unknown
};
std::string_view name(Feature feature) noexcept;
// Exact, case-sensitive; any other name (including "Unknown") is Unknown.
Feature feature_from_name(std::string_view text) noexcept;

struct GetClientDataResponse {
    std::vector<Feature> allowed_features;
};
enum class GetClientDataResponseError : std::uint8_t { ConfigFileNotFound };

}  // namespace crvnx_tolvar_ext_model::get_client_data

namespace crvnx_tolvar_ext_model {

using attributes::Attribute;
using attributes::AttributeType;
using attributes::MaybeAttribute;

// ---- request documents (written by the client)

struct CreateObjectRequest {
    std::vector<Attribute> attributes;
};
struct DestroyObjectRequest {
    std::uint64_t object_id = 0;
};
struct FindObjectsRequest {
    std::vector<Attribute> template_;
    std::optional<std::string> start_token;
    std::optional<std::int32_t> max_items;
};
struct GetAttributeValuesRequest {
    std::uint64_t object_id = 0;
    std::vector<AttributeType> attributes;
};
struct GetAllAttributeValuesRequest {
    std::uint64_t object_id = 0;
};
struct SetAttributeValuesRequest {
    std::uint64_t object_id = 0;
    std::vector<Attribute> attributes;
};
struct GetClientDataRequest {};
struct UnknownRequest {};

using RequestBody = std::variant<CreateObjectRequest, DestroyObjectRequest, FindObjectsRequest,
                                 GetAttributeValuesRequest, GetAllAttributeValuesRequest,
                                 SetAttributeValuesRequest, GetClientDataRequest, UnknownRequest>;

struct Request {
    std::optional<std::string> request_id;
    RequestBody body;
};

// A request document with a fresh request identifier, encoded; the identifier is kept for the
// check of the reply.
struct EncodedRequest {
    Bytes json;
    std::string request_id;
};

// The JSON text of a request (no whitespace, keys in their fixed order).
std::expected<Bytes, CodecError> encode_request(const Request& request);
// A random (version 4) UUID, 36 lower-case characters with hyphens.
std::string new_request_id();
// Builds the request with a fresh identifier and encodes it.
std::expected<EncodedRequest, CodecError> encode_new_request(RequestBody body);

// ---- response documents (read by the client)

struct ErrorKind {
    enum class Kind : std::uint8_t {
        InternalFailure,
        InvalidAction,
        InvalidParameterValue,
        InvalidVersion,
        DuplicateAttribute,
        InvalidAttributeValue,
        MalformedInput,
        MissingVersion,
        MissingParameter,
        ObjectNotFound,
        ThroughputLimitExceeded,
        MaxObjectsReached,
        Unknown
    };
    Kind kind = Kind::Unknown;
    // The attribute types of DuplicateAttribute and InvalidAttributeValue.
    std::vector<AttributeType> attributes;
};

struct ErrorResponse {
    ErrorKind kind;
};
struct CreateObjectResponse {
    std::uint64_t object_id = 0;
};
struct DestroyObjectResponse {};
struct FindObjectsResponse {
    std::vector<std::uint64_t> object_handles;
    std::optional<std::string> next_token;
};
struct GetAttributeValuesResponse {
    std::vector<MaybeAttribute> attributes;
};
struct GetAllAttributeValuesResponse {
    std::vector<MaybeAttribute> attributes;
};
struct SetAttributeValuesResponse {};
using GetClientDataResult = std::expected<get_client_data::GetClientDataResponse,
                                          get_client_data::GetClientDataResponseError>;
struct UnknownResponse {};

using ResponseBody =
    std::variant<ErrorResponse, CreateObjectResponse, DestroyObjectResponse, FindObjectsResponse,
                 GetAttributeValuesResponse, GetAllAttributeValuesResponse,
                 SetAttributeValuesResponse, GetClientDataResult, UnknownResponse>;

struct Response {
    std::string request_id;
    ResponseBody body;
};

// Reads one whole response document (strict: duplicate known keys, missing required keys, wrong
// shapes and trailing characters are errors).
std::expected<Response, CodecError> decode_response(std::span<const std::uint8_t> payload);

}  // namespace crvnx_tolvar_ext_model

namespace crvnx_tolvar_ext_model::util::base64 {
// Standard alphabet, always padded.
std::string encode(std::span<const std::uint8_t> bytes);
// Canonical form only: padding present, no foreign characters, zero unused bits.
std::optional<Bytes> decode(std::string_view text);
}  // namespace crvnx_tolvar_ext_model::util::base64

namespace crvnx_tolvar_ext_model::api_versioning {
inline constexpr std::uint32_t kApiVersion = 1;
// The API version (u32 little-endian) followed by the JSON text.
Bytes serialize_with_api_version(Bytes json);
}  // namespace crvnx_tolvar_ext_model::api_versioning

namespace crvnx_tolvar_ext_model::util {
// The bytes as text for log lines: every sequence that is not valid UTF-8 becomes U+FFFD.
std::string lossy_text(std::span<const std::uint8_t> bytes);
}  // namespace crvnx_tolvar_ext_model::util
