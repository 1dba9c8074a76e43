/*
 * Translates between core certificate values and the encoded messages of the certificate store,
 * without sending anything itself. A request builder checks the handle or converts the attributes,
 * then encodes a model body; a reply reader decodes the payload and picks its result by the body
 * it finds. Both directions share one table of attribute kinds, and the readers share one mapping
 * from server errors to operation errors. No state is kept here between calls, so a reply must go
 * to the reader of the operation that asked: the body of another operation reads as a failed
 * function.
 */
#include <fmt/format.h>
#include <cert_store_marshaling/cert_store.hpp>
#include <kestrion_core/common_errors.hpp>
#include <kestrion_sdk_common/logging.hpp>

#include <chrono>

namespace cert_store_marshaling {
namespace {

using kestrion_core::CommonAttributeError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::objects::attributes::Kind;
using model::AttributeType;

// The general failure, used where no more precise error applies. It works for each operation
// because their error types can all be built from a CommonProviderError.
template <class E>
E provider_failed() {
    return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
}

template <class E>
E store_error(CertificateStoreError::Kind kind) {
    return E(CommonProviderError::internal_error(CertificateStoreError(kind)));
}

// Carries the refused attribute inside the error, so the caller can tell which one of its list was
// at fault.
template <class E>
E invalid_attribute(const Attribute& attribute) {
    return E(CommonAttributeError::with_attribute(CommonAttributeError::Variant::InvalidAttribute,
                                                  kestrion_core::ErrorAttribute(attribute)));
}

// The kinds and model attribute types that correspond, by name.
constexpr std::pair<AttributeKind, AttributeType> kKindTypes[] = {
    {AttributeKind::CertificateCategory, AttributeType::CertificateCategory},
    {AttributeKind::CertificateType, AttributeType::CertificateType},
    {AttributeKind::CheckValue, AttributeType::CheckValue},
    {AttributeKind::Copyable, AttributeType::Copyable},
    {AttributeKind::Destroyable, AttributeType::Destroyable},
    {AttributeKind::EndDate, AttributeType::EndDate},
    {AttributeKind::Id, AttributeType::Id},
    {AttributeKind::Issuer, AttributeType::Issuer},
    {AttributeKind::Label, AttributeType::Label},
    {AttributeKind::Modifiable, AttributeType::Modifiable},
    {AttributeKind::ObjectClass, AttributeType::ObjectClass},
    {AttributeKind::Private, AttributeType::Private},
    {AttributeKind::PublicKeyInfo, AttributeType::PublicKeyInfo},
    {AttributeKind::SerialNumber, AttributeType::SerialNumber},
    {AttributeKind::StartDate, AttributeType::StartDate},
    {AttributeKind::Subject, AttributeType::Subject},
    {AttributeKind::Token, AttributeType::Token},
    {AttributeKind::Trusted, AttributeType::Trusted},
    {AttributeKind::Value, AttributeType::Value},
};

// Tells map_server_error which request was answered. It changes the result only for ObjectNotFound
// and InvalidParameterValue; the other server errors map alike for all operations.
enum class Operation : std::uint8_t { Create, Destroy, Find, GetAttributes, GetAll, Set };

// The server's error classification as the operation's error.
template <class E>
E map_server_error(const model::ErrorKind& error, Operation op) {
    using K = model::ErrorKind::Kind;
    std::vector<AttributeKind> kinds;
    // A type missing from the table becomes Unknown instead of being dropped, so the list keeps
    // the length the server sent. Only the two attribute set errors below use it.
    for (auto type : error.attributes) kinds.push_back(util::model_attribute_type_to_kind(type));
    switch (error.kind) {
        case K::DuplicateAttribute:
            return E(CommonAttributeError::with_kinds(
                CommonAttributeError::Variant::DuplicateAttributeSet, kinds));
        case K::InvalidAttributeValue:
            return E(CommonAttributeError::with_kinds(
                CommonAttributeError::Variant::InvalidAttributeValueSet, kinds));
        case K::ObjectNotFound:
            // Destroy has its own kind, which shows as Object(3) in debug text where the reads and
            // Set give Object(1); the message text is the same for both.
            if (op == Operation::Destroy) {
                return store_error<E>(CertificateStoreError::Kind::ObjectNotFoundOnDestroy);
            }
            if (op == Operation::GetAttributes || op == Operation::GetAll || op == Operation::Set) {
                return store_error<E>(CertificateStoreError::Kind::ObjectNotFound);
            }
            // Create and Find name no stored object in their requests, so this answer has no
            // specific meaning for them and becomes the general failure.
            return provider_failed<E>();
        case K::ThroughputLimitExceeded:
            return E(CommonDeviceError(CommonDeviceError::Variant::Throttled));
        case K::InvalidParameterValue:
            if (op == Operation::GetAttributes) {
                return store_error<E>(CertificateStoreError::Kind::InvalidParameter);
            }
            // GetAll sends only an object identifier, and its refusal is reported as an invalid
            // template, not as the store error that GetAttributes gives.
            if (op == Operation::GetAll) {
                return E(CommonAttributeError(CommonAttributeError::Variant::InvalidTemplate));
            }
            return provider_failed<E>();
        default:
            return provider_failed<E>();
    }
}

// Encodes under an identifier that the model makes itself, and drops the reason of a failure. The
// builder in find does these steps on its own because it logs the failure.
template <class E>
std::expected<EncodedRequest, E> encode(model::RequestBody body) {
    auto encoded = model::encode_new_request(std::move(body));
    if (!encoded) return std::unexpected(provider_failed<E>());
    return std::move(*encoded);
}

// Checks only that the payload is a readable response. Success may still hold an error body or the
// body of another operation, so each caller has to test which one it got.
template <class E>
std::expected<model::Response, E> decode(std::span<const std::uint8_t> payload) {
    // The reply's request_id is not compared: the link already paired reply and request.
    auto response = model::decode_response(payload);
    if (!response) {
        return std::unexpected(provider_failed<E>());
    }
    return std::move(*response);
}

// All or nothing: the first attribute the model cannot express ends the conversion with an error
// naming it, and the values converted so far are discarded. An empty list converts to an empty
// list.
template <class E>
std::expected<std::vector<model::Attribute>, E> convert_all(std::vector<Attribute> attributes) {
    std::vector<model::Attribute> converted;
    converted.reserve(attributes.size());
    for (auto& attribute : attributes) {
        // Passes a copy, because the original is still needed for the error on the next line.
        // Moving it here would leave that error with a moved-from attribute.
        auto model_attribute = util::core_to_model_attribute(attribute);
        if (!model_attribute) return std::unexpected(invalid_attribute<E>(attribute));
        converted.push_back(std::move(*model_attribute));
    }
    return converted;
}

// Returns null for any certificate that is not exactly an ExternalCertificate, which the builders
// report as NotAStoreHandle. The pointer borrows from the argument and is valid only as long as
// that certificate lives.
const ExternalCertificate* store_handle(const Certificate& certificate) {
    if (certificate.type_id() != std::type_index(typeid(ExternalCertificate))) return nullptr;
    return certificate.as<ExternalCertificate>();
}

// Gives one result for each entry, in the order of the reply. An entry that cannot be converted
// becomes an Unavailable value, so it neither shortens the list nor fails the reply.
std::vector<AttributeValue> read_back_values(std::vector<model::MaybeAttribute> attributes) {
    std::vector<AttributeValue> values;
    values.reserve(attributes.size());
    for (auto& attribute : attributes) {
        values.push_back(util::model_attribute_value_to_core_attribute_value(std::move(attribute)));
    }
    return values;
}

}  // namespace

// ---------------------------------------------------------------- handle and store error

ExternalCertificate ExternalCertificate::from_object_id(std::uint64_t object_id) {
    std::array<std::uint8_t, 8> reference{};
    // The shift runs from 56 down to 0, putting the most significant byte first. For 0x0102, index
    // 6 shifts by 8 and gets 01, index 7 shifts by 0 and gets 02, and the rest stay 0.
    for (std::size_t i = 0; i < 8; ++i) {
        reference[i] = static_cast<std::uint8_t>(object_id >> (56 - 8 * i));
    }
    return ExternalCertificate(reference);
}

std::uint64_t ExternalCertificate::object_id() const noexcept {
    std::uint64_t id = 0;
    // Undoes from_object_id: each step moves the earlier bytes up by eight bits and adds the next
    // one below. The final bytes 01 and 02 give 1, then 1 * 256 + 2 = 258.
    for (std::uint8_t byte : reference_) id = (id << 8) | byte;
    return id;
}

std::string ExternalCertificate::debug() const {
    // The width of 16 pads with zeros, so identifier 255 prints as 0x00000000000000ff.
    return fmt::format("0x{:016x}", object_id());
}

// Feeds the hasher the same bytes that operator== compares, so equal handles hash alike. A change
// to one of the two must be made in the other.
void ExternalCertificate::hash_into(kestrion_core::objects::Hasher& hasher) const {
    hasher.write_length_prefix(reference_.size());
    hasher.write_bytes(reference_);
}

std::string CertificateStoreError::message() const {
    switch (kind_) {
        case Kind::ObjectNotFound:
        case Kind::ObjectNotFoundOnDestroy:
            return "The certificate was not found in the certificate store.";
        case Kind::NotAStoreHandle:
            return "The certificate is not a handle of the certificate store.";
        case Kind::InvalidParameter:
            return "The certificate store refused a parameter of the request.";
    }
    // Reached only when kind_ holds a value outside the enumerators, for example after a cast from
    // a number.
    return {};
}

std::string CertificateStoreError::debug() const {
    switch (kind_) {
        case Kind::InvalidParameter:
            return "InvalidParameter";
        default:
            // Prints the enumerator's number, so NotAStoreHandle gives Object(2). Renumbering the
            // enum would therefore change this text.
            return fmt::format("Object({})", static_cast<int>(kind_));
    }
}

// ---------------------------------------------------------------- attribute conversions

namespace util {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::util";
constexpr std::int64_t kSecondsPerDay = 86400;

// Whole days since 1970-01-01 times 86400, plus the seconds within the day: 1970-01-02 at second 5
// gives 86405. The count is widened before the multiplication, since 24856 days already exceed a
// 32-bit integer. Only the date and the seconds are read, so any finer part of the time is lost.
std::int64_t to_unix_seconds(const kestrion_core::objects::attributes::DateTime& date_time) {
    return static_cast<std::int64_t>(date_time.date.time_since_epoch().count()) * kSecondsPerDay +
           date_time.seconds;
}

// Splits Unix seconds into a day and a second of that day. Returns none when the day falls outside
// the supported calendar, which the caller turns into an unavailable attribute.
std::optional<kestrion_core::objects::attributes::DateTime> from_unix_seconds(std::int64_t value) {
    using namespace std::chrono;
    std::int64_t day = value / kSecondsPerDay;
    std::int64_t second = value % kSecondsPerDay;
    // C++ division rounds toward zero, so times before 1970 can leave a negative remainder. For -1
    // the split is day 0, second -1; the correction makes it day -1, second 86399, the last second
    // of 1969-12-31. For -86400 the remainder is 0 and day -1 stands.
    if (second < 0) {
        second += kSecondsPerDay;
        --day;
    }
    // The calendar the core date-time holds: years -32767 to 32767.
    const auto first = sys_days(year(-32767) / January / 1).time_since_epoch().count();
    const auto last = sys_days(year(32767) / December / 31).time_since_epoch().count();
    // Has to come before the conversion to days below, whose count type may be narrower than 64
    // bits and could not hold every quotient.
    if (day < first || day > last) return std::nullopt;
    return kestrion_core::objects::attributes::DateTime{sys_days(days(day)),
                                                        static_cast<std::uint32_t>(second), 0};
}
}  // namespace

// Returns none in two cases: the kind has no entry in the table, or its value has no model form.
// Callers read this differently: convert_all reports an invalid attribute, while find concludes
// that nothing can match.
std::optional<model::Attribute> core_to_model_attribute(Attribute attribute) {
    namespace core = kestrion_core::objects;
    const auto type = kind_to_model_attribute_type(attribute.attribute_kind());
    if (!type) return std::nullopt;
    switch (attribute.kind()) {
        case Kind::ObjectClass:
            // The store holds certificates only, so a template or attribute list naming another
            // object class cannot be expressed.
            if (*attribute.get<core::ObjectClass>() != core::ObjectClass::Certificate) {
                return std::nullopt;
            }
            return model::Attribute{*type, model::attributes::ObjectClass::Certificate};
        case Kind::CertificateType:
            // Any type other than X509 is sent as Unknown instead of being refused, so the
            // distinction between such types does not survive a round trip. The category below is
            // treated the same way.
            return model::Attribute{
                *type, *attribute.get<core::CertificateType>() == core::CertificateType::X509
                           ? model::attributes::CertificateType::X509PublicKeyCertificate
                           : model::attributes::CertificateType::Unknown};
        case Kind::CertificateCategory:
            return model::Attribute{*type, *attribute.get<core::CertificateCategory>() ==
                                                   core::CertificateCategory::Unspecified
                                               ? model::attributes::CertificateCategory::Unspecified
                                               : model::attributes::CertificateCategory::Unknown};
        case Kind::StartDate:
        case Kind::EndDate:
            return model::Attribute{*type,
                                    to_unix_seconds(*attribute.get<core::attributes::DateTime>())};
        case Kind::Label:
            return model::Attribute{*type, *attribute.get<std::string>()};
        default:
            break;
    }
    // The remaining kinds are told apart by the type of value they hold, not by name. A new table
    // entry holding a flag or bytes thus needs no case of its own, but one holding another type
    // would end in none.
    if (const bool* flag = attribute.get<bool>()) return model::Attribute{*type, *flag};
    if (const auto* bytes = attribute.get<core::attributes::Bytes>()) {
        return model::Attribute{*type, *bytes};
    }
    return std::nullopt;
}

std::optional<model::AttributeType> kind_to_model_attribute_type(AttributeKind kind) noexcept {
    for (const auto& [k, type] : kKindTypes) {
        if (k == kind) return type;
    }
    return std::nullopt;
}

// The reverse lookup. No kind or type occurs twice in the table, so the two directions undo each
// other for every listed pair; an unlisted type gives Unknown.
AttributeKind model_attribute_type_to_kind(model::AttributeType type) noexcept {
    for (const auto& [kind, t] : kKindTypes) {
        if (t == type) return kind;
    }
    return AttributeKind::Unknown;
}

// Sorts one reply entry into three results: Present with a value, Missing when the server named a
// type without a value, and Unavailable when there is something the core types cannot express.
AttributeValue model_attribute_value_to_core_attribute_value(model::MaybeAttribute value) {
    namespace core = kestrion_core::objects;
    using core::attributes::Missing;
    using core::attributes::Present;
    using core::attributes::Unavailable;
    // The entry holds only a type, meaning no value came with it. If that type is unlisted too,
    // there is no kind to call missing, so it becomes Unavailable.
    if (auto* none = std::get_if<model::AttributeType>(&value)) {
        const AttributeKind kind = model_attribute_type_to_kind(*none);
        if (kind == AttributeKind::Unknown) return Unavailable{kind};
        return Missing{kind};
    }
    auto& attribute = std::get<model::Attribute>(value);
    const AttributeKind kind = model_attribute_type_to_kind(attribute.type);
    const auto core_kind = core::attributes::from_attribute_kind(kind);
    // Has to stay ahead of the switch, because each Present value below dereferences core_kind.
    if (!core_kind) return Unavailable{AttributeKind::Unknown};
    using T = model::AttributeType;
    // The std::get calls in these cases rely on the value matching the attribute's type; a
    // mismatch throws std::bad_variant_access.
    switch (attribute.type) {
        case T::ObjectClass:
            if (std::get<model::attributes::ObjectClass>(attribute.value) !=
                model::attributes::ObjectClass::Certificate) {
                return Unavailable{kind};
            }
            return Present{Attribute(*core_kind, core::ObjectClass::Certificate)};
        case T::CertificateType:
            return Present{Attribute(
                *core_kind, std::get<model::attributes::CertificateType>(attribute.value) ==
                                    model::attributes::CertificateType::X509PublicKeyCertificate
                                ? core::CertificateType::X509
                                : core::CertificateType::Unknown)};
        case T::CertificateCategory:
            return Present{Attribute(
                *core_kind, std::get<model::attributes::CertificateCategory>(attribute.value) ==
                                    model::attributes::CertificateCategory::Unspecified
                                ? core::CertificateCategory::Unspecified
                                : core::CertificateCategory::Unknown)};
        case T::StartDate:
        case T::EndDate: {
            auto date_time = from_unix_seconds(std::get<std::int64_t>(attribute.value));
            // A date outside the calendar costs only this attribute: it is logged and marked
            // Unavailable, and the other values of the reply are still returned.
            if (!date_time) {
                KLOG_ERROR("{} value is an invalid datetime.",
                           attribute.type == T::StartDate ? "Start date" : "End date");
                return Unavailable{kind};
            }
            return Present{Attribute(*core_kind, *date_time)};
        }
        case T::Label:
            return Present{
                Attribute(*core_kind, std::move(std::get<std::string>(attribute.value)))};
        default:
            break;
    }
    // Mirrors the end of core_to_model_attribute: flags and bytes are recognised by the value
    // held. Any other value under these types falls through to Unavailable.
    if (const bool* flag = std::get_if<bool>(&attribute.value)) {
        return Present{Attribute(*core_kind, *flag)};
    }
    if (auto* bytes = std::get_if<model::Bytes>(&attribute.value)) {
        return Present{Attribute(*core_kind, std::move(*bytes))};
    }
    return Unavailable{kind};
}

}  // namespace util

// ---------------------------------------------------------------- operations

namespace create_object {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::create_object";
}

// Converts before encoding, so an attribute the model cannot express is reported to the caller by
// name and no request is produced.
std::expected<EncodedRequest, Error> create_request(std::vector<Attribute> attributes) {
    auto converted = convert_all<Error>(std::move(attributes));
    if (!converted) return std::unexpected(std::move(converted.error()));
    return encode<Error>(model::CreateObjectRequest{std::move(*converted)});
}

std::expected<BoxedCertificate, Error> process_response(std::span<const std::uint8_t> payload) {
    auto response = decode<Error>(payload);
    if (!response) return std::unexpected(std::move(response.error()));
    if (auto* created = std::get_if<model::CreateObjectResponse>(&response->body)) {
        // The reply carries only the new object's identifier, which becomes the handle. The
        // attributes sent with the request are not kept in it.
        return std::make_unique<ExternalCertificate>(
            ExternalCertificate::from_object_id(created->object_id));
    }
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::Create));
    }
    return std::unexpected(provider_failed<Error>());
}
}  // namespace create_object

namespace destroy_object {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::destroy_object";
}

// Takes ownership of the certificate object, so a handle moved in is gone after the call even when
// an error is returned. The request itself needs only the identifier.
std::expected<EncodedRequest, Error> create_request(BoxedCertificate certificate) {
    // The null test comes first because store_handle needs a real object. An empty box is thus
    // reported exactly like a certificate of a foreign type.
    const ExternalCertificate* handle = certificate ? store_handle(*certificate) : nullptr;
    if (handle == nullptr) {
        return std::unexpected(store_error<Error>(CertificateStoreError::Kind::NotAStoreHandle));
    }
    return encode<Error>(model::DestroyObjectRequest{handle->object_id()});
}

std::expected<void, Error> process_response(std::span<const std::uint8_t> payload) {
    auto response = decode<Error>(payload);
    if (!response) return std::unexpected(std::move(response.error()));
    // An empty expected means success; the reply body itself has nothing further to read.
    if (std::holds_alternative<model::DestroyObjectResponse>(response->body)) return {};
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::Destroy));
    }
    return std::unexpected(provider_failed<Error>());
}
}  // namespace destroy_object

namespace find {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::find";
}

std::expected<std::optional<EncodedRequest>, Error> create_request(
    std::vector<Attribute> template_, std::optional<std::string> start_token,
    std::optional<std::uint64_t> max_items) {
    // The limit is the largest signed 32-bit value, which is what makes the narrowing cast further
    // down lossless: 2147483647 passes and 2147483648 is refused. An absent limit stays absent in
    // the request.
    if (max_items && *max_items > kMaxItems) {
        KLOG_ERROR("Set max certificates for find request to {}, but maximum is {}", *max_items,
                   kMaxItems);
        return std::unexpected(provider_failed<Error>());
    }
    // Made here because it is needed twice: inside the encoded message and beside it in the
    // result. Both must be the same value, or the reply could not be paired with its request.
    const std::string request_id = model::new_request_id();
    std::vector<model::Attribute> converted;
    for (auto& attribute : template_) {
        // The attribute can be moved, unlike in convert_all, because no error will quote it. The
        // empty result below is a success holding no request, so callers must test the expected
        // first and then the optional inside it.
        auto model_attribute = util::core_to_model_attribute(std::move(attribute));
        // No stored certificate can match an attribute the store cannot hold.
        if (!model_attribute) return std::nullopt;
        converted.push_back(std::move(*model_attribute));
    }
    model::FindObjectsRequest body{
        std::move(converted), std::move(start_token),
        max_items ? std::optional<std::int32_t>(static_cast<std::int32_t>(*max_items))
                  : std::nullopt};
    auto encoded = model::encode_request(model::Request{request_id, std::move(body)});
    if (!encoded) {
        KLOG_ERROR("Find Certificates request JSON serialization failed");
        return std::unexpected(provider_failed<Error>());
    }
    return EncodedRequest{std::move(*encoded), request_id};
}

std::expected<FindPage, Error> process_response(std::span<const std::uint8_t> payload) {
    // Calls the model directly instead of the shared decode, which would discard the error message
    // that the log entry needs.
    auto response = model::decode_response(payload);
    if (!response) {
        // The payload is logged as text and as hex, two digits a byte without separators, so bytes
        // 0a and ff show as 0aff.
        KLOG_ERROR(
            "Find Certificates response JSON deserialization failed. Error: <{}>, response value: "
            "<{}>, hex: <{:02x}>",
            response.error().message, model::util::lossy_text(payload), fmt::join(payload, ""));
        return std::unexpected(provider_failed<Error>());
    }
    if (auto* found = std::get_if<model::FindObjectsResponse>(&response->body)) {
        FindPage page;
        // Keeps the server's order. An empty list still gives a successful page, so an empty page
        // alone is no error.
        for (auto id : found->object_handles) {
            page.certificates.push_back(
                std::make_unique<ExternalCertificate>(ExternalCertificate::from_object_id(id)));
        }
        // Passed on unread; it stays empty when the server sent no token.
        page.next_token = std::move(found->next_token);
        return page;
    }
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::Find));
    }
    // The payload did decode, but its body is neither a find result nor a server error, for
    // example the reply to another operation.
    KLOG_ERROR(
        "Unexpected response body received for find certificates process response. Value: {}",
        model::util::lossy_text(payload));
    return std::unexpected(provider_failed<Error>());
}
}  // namespace find

namespace get_attribute_values {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::get_attribute_values";
}

std::expected<std::pair<EncodedRequest, std::vector<AttributeKind>>, Error> create_request(
    const Certificate& certificate, std::vector<AttributeKind> kinds) {
    const ExternalCertificate* handle = store_handle(certificate);
    if (handle == nullptr) {
        return std::unexpected(store_error<Error>(CertificateStoreError::Kind::NotAStoreHandle));
    }
    std::vector<model::AttributeType> types;
    std::vector<AttributeKind> not_asked;
    // Splits the wanted kinds in two, keeping their order. Asked for Label and a kind outside the
    // table, the request names only Label and the other kind is returned beside it. If none is
    // listed, a request with no types is still built.
    for (auto kind : kinds) {
        if (auto type = util::kind_to_model_attribute_type(kind)) {
            types.push_back(*type);
        } else {
            not_asked.push_back(kind);
        }
    }
    auto encoded =
        encode<Error>(model::GetAttributeValuesRequest{handle->object_id(), std::move(types)});
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return std::pair{std::move(*encoded), std::move(not_asked)};
}

// Sees only the payload, so the kinds that create_request returned as not asked do not appear in
// this result. The caller has to account for them itself.
std::expected<std::vector<AttributeValue>, Error> process_response(
    std::span<const std::uint8_t> payload) {
    auto response = decode<Error>(payload);
    if (!response) return std::unexpected(std::move(response.error()));
    if (auto* values = std::get_if<model::GetAttributeValuesResponse>(&response->body)) {
        return read_back_values(std::move(values->attributes));
    }
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::GetAttributes));
    }
    return std::unexpected(provider_failed<Error>());
}
}  // namespace get_attribute_values

namespace get_all_attribute_values {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::get_all_attribute_values";
}

// Names no kinds, so unlike the selective read there is no list of kinds left out to return.
std::expected<EncodedRequest, Error> create_request(const Certificate& certificate) {
    const ExternalCertificate* handle = store_handle(certificate);
    if (handle == nullptr) {
        return std::unexpected(store_error<Error>(CertificateStoreError::Kind::NotAStoreHandle));
    }
    return encode<Error>(model::GetAllAttributeValuesRequest{handle->object_id()});
}

std::expected<std::vector<AttributeValue>, Error> process_response(
    std::span<const std::uint8_t> payload) {
    auto response = decode<Error>(payload);
    if (!response) return std::unexpected(std::move(response.error()));
    if (auto* values = std::get_if<model::GetAllAttributeValuesResponse>(&response->body)) {
        // The server chooses the types here, so some may be absent from the table; these come back
        // as Unavailable with kind Unknown.
        return read_back_values(std::move(values->attributes));
    }
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::GetAll));
    }
    return std::unexpected(provider_failed<Error>());
}
}  // namespace get_all_attribute_values

namespace set_attributes {
namespace {
constexpr std::string_view log_target = "cert_store_marshaling::set_attributes";
}

std::expected<EncodedRequest, Error> create_request(const Certificate& certificate,
                                                    std::vector<Attribute> attributes) {
    // Attributes are checked before the handle, so a call that is wrong in both reports the
    // attribute error. Swapping the two steps would change which error the caller sees.
    auto converted = convert_all<Error>(std::move(attributes));
    if (!converted) return std::unexpected(std::move(converted.error()));
    const ExternalCertificate* handle = store_handle(certificate);
    if (handle == nullptr) {
        return std::unexpected(store_error<Error>(CertificateStoreError::Kind::NotAStoreHandle));
    }
    return encode<Error>(
        model::SetAttributeValuesRequest{handle->object_id(), std::move(*converted)});
}

std::expected<void, Error> process_response(std::span<const std::uint8_t> payload) {
    auto response = decode<Error>(payload);
    if (!response) return std::unexpected(std::move(response.error()));
    // Only the type of the body confirms the change. No attribute values are returned, so a caller
    // wanting the stored ones has to read them separately.
    if (std::holds_alternative<model::SetAttributeValuesResponse>(response->body)) return {};
    if (auto* server = std::get_if<model::ErrorResponse>(&response->body)) {
        return std::unexpected(map_server_error<Error>(server->kind, Operation::Set));
    }
    return std::unexpected(provider_failed<Error>());
}
}  // namespace set_attributes

}  // namespace cert_store_marshaling
