/*
 * Sends two role-assumption calls to a token service as signed or unsigned form-encoded POSTs and
 * turns the XML replies into typed outputs or errors. A fluent builder's send() moves its input
 * into a coroutine, which copies the client's shared plugin set, adds the operation's own plugin
 * and auth options, and invokes the operation. That plugin ties together a serializer from
 * protocol_serde, which writes the query body, and two readers, one for successful replies and one
 * for error replies. Both operations share the XML readers, the error dispatch and the endpoint
 * rules. A failure to decode a reply comes back as an Unhandled error that carries the decode
 * error as its source.
 */
#include "qelvo_sdk_vtok/client.hpp"

#include <charconv>

#include "qelvo_runtime/auth.hpp"
#include "qelvo_runtime/interceptors.hpp"
#include "qelvo_sdk_kestrionv2/operation_frame.hpp"
#include "qelvo_vennic_client_runtime/retries.hpp"
#include "qelvo_vennic_client_runtime/stalled_stream_protection.hpp"
#include "qelvo_vennic_query/query.hpp"
#include "qelvo_vennic_runtime/operation.hpp"
#include "qelvo_vennic_xml/decode.hpp"

namespace qelvo_sdk_vtok {

namespace vhttp = qelvo_vennic_runtime_api::http;
namespace op = qelvo_vennic_runtime::client::orchestrator;
namespace xml = qelvo_vennic_xml::decode;
using api::runtime_plugin::SharedRuntimePlugin;
using api::runtime_plugin::StaticRuntimePlugin;
using operation::assume_role::AssumeRoleError;
using operation::assume_role::AssumeRoleInput;
using operation::assume_role::AssumeRoleOutput;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityError;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityOutput;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;
using types::error::TokenServiceException;

namespace {

constexpr std::string_view kServiceId = "vtok";
constexpr std::string_view kModule = "qelvo_sdk_vtok::endpoint_lib";
// Handed to the query writer with the action name by both serializers, so the field names written
// there have to fit this version of the API.
constexpr std::string_view kVersion = "2011-06-15";
const api::AuthSchemeId kQSig4{qelvo_runtime::auth::kSchemeId};
const api::AuthSchemeId kNoAuth{op::kNoAuthSchemeId};

// The regions whose requests the global endpoint serves when it is asked for.
constexpr std::string_view kLegacyRegions[] = {
    "xy-east-1",    "xy-east-2", "xy-west-1", "xy-west-2",   "xy-north-1", "xy-south-1",
    "xy-central-1", "xw-east-1", "xw-west-1", "yq-north-1",  "yq-south-1", "yq-east-1",
    "zv-east-1",    "zv-west-1", "kq-east-1", "qelvo-global"};

// Quoting the value keeps an absent string apart from one whose text is "None": the first prints
// None, the second Some("None").
std::string opt_text(const std::optional<std::string>& v) {
    return v ? "Some(" + quote(*v) + ")" : "None";
}

// For optional values whose type has its own debug(), which is called only when a value is
// present.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
    return v ? "Some(" + v->debug() + ")" : "None";
}

std::string opt_int(const std::optional<std::int32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// ---- errors -------------------------------------------------------------------------------

using qelvo_sdk_kestrionv2::MetadataError;

// One row of the table that maps an error code found in a reply to the exception kind given to the
// caller.
struct CodeEntry {
    std::string_view code;
    TokenServiceException::Kind kind;
    bool assume_role;  // also an error of role assumption, not only of web identity
};
// Codes are compared exactly, case included, and several differ from the name of their kind:
// "PackedPolicyTooLarge" on the wire becomes PackedPolicyTooLargeException. A code without a row
// here ends as an Unhandled error, so a new modeled error needs a row as well as its kind.
constexpr CodeEntry kCodes[] = {
    {"ExpiredTokenException", TokenServiceException::Kind::ExpiredTokenException, true},
    {"MalformedPolicyDocument", TokenServiceException::Kind::MalformedPolicyDocumentException,
     true},
    {"PackedPolicyTooLarge", TokenServiceException::Kind::PackedPolicyTooLargeException, true},
    {"RegionDisabledException", TokenServiceException::Kind::RegionDisabledException, true},
    {"IDPCommunicationError", TokenServiceException::Kind::IdpCommunicationErrorException, false},
    {"IDPRejectedClaim", TokenServiceException::Kind::IdpRejectedClaimException, false},
    {"InvalidIdentityToken", TokenServiceException::Kind::InvalidIdentityTokenException, false},
};

// Makes an owned copy, so the text does not depend on the lifetime of the parsed document or of
// the body.
std::string text_of(const qelvo_vennic_xml::CowStr& s) {
    return std::string(s.view());
}

// Code and Message of every "Error" child of the root, whatever the root.
std::expected<ErrorMetadata::Builder, xml::XmlDecodeError> parse_http_error_metadata(
    std::string_view body) {
    // A document that cannot be opened or has no root is a decode error, which dispatch_error
    // reports in place of the service's own error.
    auto doc = xml::Document::try_from(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return std::unexpected(std::move(root.error()));
    auto builder = ErrorMetadata::builder();
    while (auto child = root->next_tag()) {
        // Other children of the root are passed over without reading their text.
        if (!child->start_el().matches("Error")) continue;
        while (auto field = child->next_tag()) {
            bool code = field->start_el().matches("Code");
            // The names here are capitalized, unlike the lower-case "message" that
            // read_exception_message looks for. Filtering before try_data means the content of
            // other fields is not read as text and cannot fail the parse.
            if (!code && !field->start_el().matches("Message")) continue;
            auto data = xml::try_data(*field);
            if (!data) return std::unexpected(std::move(data.error()));
            if (code)
                builder.code(data->view());
            else
                builder.message(data->view());
        }
    }
    // Code and message both stay unset if no matching element was found. That is not an error
    // here; dispatch_error tests for the missing code after build().
    return builder;
}

// The exception's own "message" (lower case) inside the first "Error" under "ErrorResponse".
std::expected<std::optional<std::string>, xml::XmlDecodeError> read_exception_message(
    std::string_view body) {
    // An empty body means no message rather than a decode error, and the caller then falls back on
    // the metadata's message.
    if (body.empty()) return std::nullopt;
    auto doc = xml::Document::try_from(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto root = doc->next_start_element();
    if (!root)
        return std::unexpected(xml::XmlDecodeError::custom("no root found searching for an Error"));
    // Stricter than parse_http_error_metadata, which accepts any root. A reply with a known code
    // under another root therefore passes the first parse and fails here, and the caller gets an
    // Unhandled error with the decode error as its source.
    if (!root->matches("ErrorResponse"))
        return std::unexpected(xml::XmlDecodeError::custom("expected ErrorResponse as root"));
    // next_start_element also yields nested elements, so the depth test is needed: an "Error"
    // counts only as a direct child of the root, which is at depth 0. Running out of elements ends
    // the loop with an error.
    for (;;) {
        auto el = doc->next_start_element();
        if (!el)
            return std::unexpected(
                xml::XmlDecodeError::custom("no error found inside of ErrorResponse"));
        if (el->depth != 1 || !el->matches("Error")) continue;
        // The scope takes over the start element and limits the inner loop to the fields of this
        // one "Error".
        xml::ScopedDecoder scope(*doc, std::move(*el));
        std::optional<std::string> message;
        while (auto field = scope.next_tag()) {
            if (field->start_el().name.local != "message") continue;
            auto data = xml::try_data(*field);
            if (!data) return std::unexpected(std::move(data.error()));
            // If the field is repeated, the last one is kept. With no such field the result is an
            // empty optional, not an error.
            message = text_of(std::move(*data));
        }
        return message;
    }
}

// Parses the body twice: first for the generic code and message, then, once the code is known to
// be modeled for this operation, for the exception's own message. E is the operation's error type,
// and web_identity admits the rows that role assumption alone does not have.
template <class E>
E dispatch_error(const vhttp::Headers& headers, std::string_view body, bool web_identity) {
    using U = typename E::Unhandled;
    auto builder = parse_http_error_metadata(body);
    if (!builder)
        return E(U{std::make_shared<xml::XmlDecodeError>(std::move(builder.error())), {}});
    // Done before build(), so the request id from the headers is part of the metadata that every
    // later return draws on.
    qelvo_types::apply_request_id(*builder, headers);
    auto meta = builder->build();
    // Without a code there is nothing to look up. The metadata then travels inside the source
    // error, while the Unhandled's own metadata stays empty.
    if (!meta.code) return E(U{std::make_shared<MetadataError>(meta), {}});
    for (const auto& entry : kCodes) {
        // A matching code can still be skipped: "InvalidIdentityToken" has assume_role false, so
        // with web_identity false no row fits and the loop ends in the Unhandled return below,
        // which keeps the code in its metadata.
        if (entry.code != *meta.code || (!entry.assume_role && !web_identity)) continue;
        auto message = read_exception_message(body);
        if (!message)
            return E(U{std::make_shared<xml::XmlDecodeError>(std::move(message.error())), {}});
        // The exception's own message wins and the generic "Message" is the fallback. This has to
        // be settled before the next statement, because that one moves meta away and the order in
        // which arguments are evaluated is not fixed.
        auto text = *message ? std::move(*message) : meta.message;
        return E(TokenServiceException(entry.kind, std::move(text), std::move(meta)));
    }
    return E(U{std::make_shared<MetadataError>(meta), meta});
}

// ---- replies --------------------------------------------------------------------------------

std::expected<std::string, xml::XmlDecodeError> data(xml::ScopedDecoder& el) {
    auto d = xml::try_data(el);
    if (!d) return std::unexpected(std::move(d.error()));
    return text_of(std::move(*d));
}

// Fields may come in any order. One that is missing is not reported and leaves its member as
// default construction set it; one that is repeated overwrites the earlier value.
std::expected<types::Credentials, xml::XmlDecodeError> de_credentials(xml::ScopedDecoder& el) {
    types::Credentials c;
    while (auto field = el.next_tag()) {
        const auto& name = field->start_el().name.local;
        // Unknown fields are dropped before data() is called, so new elements in a reply do not
        // break the reader. The final else below relies on this list: whatever is not one of the
        // first three names must be "Expiration". A name added here needs its own branch there.
        if (name != "AccessKeyId" && name != "SecretAccessKey" && name != "SessionToken" &&
            name != "Expiration")
            continue;
        auto text = data(*field);
        if (!text) return std::unexpected(std::move(text.error()));
        if (name == "AccessKeyId")
            c.access_key_id = std::move(*text);
        else if (name == "SecretAccessKey")
            c.secret_access_key = std::move(*text);
        else if (name == "SessionToken")
            c.session_token = std::move(*text);
        else {
            // The text must be an RFC 3339 timestamp, an offset form such as
            // 2030-01-01T00:00:00+00:00 included. Text that does not parse fails the whole reply.
            auto t = qelvo_vennic_types::DateTime::from_str(
                *text, qelvo_vennic_types::DateTimeFormat::Rfc3339Offset);
            if (!t)
                return std::unexpected(xml::XmlDecodeError::custom(
                    "expected (timestamp: `com.corvaneapi.vtok#dateType`)"));
            c.expiration = *t;
        }
    }
    return c;
}

std::expected<types::AssumedRoleUser, xml::XmlDecodeError> de_assumed_role_user(
    xml::ScopedDecoder& el) {
    types::AssumedRoleUser u;
    while (auto field = el.next_tag()) {
        const auto& name = field->start_el().name.local;
        // Only these two names get past this line, which is why the conditional below can treat
        // everything that is not "Arn" as "AssumedRoleId".
        if (name != "AssumedRoleId" && name != "Arn") continue;
        auto text = data(*field);
        if (!text) return std::unexpected(std::move(text.error()));
        (name == "Arn" ? u.arn : u.assumed_role_id) = std::move(*text);
    }
    return u;
}

// Reads the first child of the root, "<Action>Result", handing each of its children to `field`.
template <class F>
std::expected<void, xml::XmlDecodeError> read_result(std::string_view body, std::string_view action,
                                                     F&& field) {
    auto doc = xml::Document::try_from(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return std::unexpected(std::move(root.error()));
    // With action "AssumeRole" the root must be "AssumeRoleResponse" and its first child
    // "AssumeRoleResult". Local names are compared, so a namespace prefix does not matter.
    std::string response = std::string(action) + "Response",
                result = std::string(action) + "Result";
    if (root->start_el().name.local != response)
        return std::unexpected(xml::XmlDecodeError::custom("invalid root, expected " + response +
                                                           " got " + root->start_el().debug()));
    // Only the first child is examined, so the result must precede any sibling; elements after it
    // are not read.
    auto first = root->next_tag();
    if (!first) return std::unexpected(xml::XmlDecodeError::custom("expected " + result + " tag"));
    if (first->start_el().name.local != result)
        return std::unexpected(xml::XmlDecodeError::custom("invalid result, expected " + result +
                                                           " got " + first->start_el().debug()));
    // The callback reports an unknown element as success to have it ignored. The first failure
    // stops the loop and becomes the result of the whole read.
    while (auto child = first->next_tag()) {
        auto r = field(*child);
        if (!r) return r;
    }
    return {};
}

std::expected<std::int32_t, xml::XmlDecodeError> packed_size(xml::ScopedDecoder& el) {
    auto text = data(el);
    if (!text) return std::unexpected(std::move(text.error()));
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number that fits 32 bits. "42" gives 42, "42%" fails because end
    // stops at the percent sign, and "2147483648" fails with an out-of-range code. from_chars
    // skips no leading blanks, so " 42" fails too.
    if (ec != std::errc() || end != text->data() + text->size() || text->empty())
        return std::unexpected(xml::XmlDecodeError::custom(
            "expected (integer: `com.corvaneapi.vtok#nonNegativeIntegerType`)"));
    return v;
}

// Fields the two replies share; false when the element is not one of them.
std::expected<bool, xml::XmlDecodeError> common_field(
    xml::ScopedDecoder& el, std::optional<types::Credentials>& credentials,
    std::optional<types::AssumedRoleUser>& user, std::optional<std::int32_t>& packed,
    std::optional<std::string>& source_identity) {
    // The result has three states: an error when a known element cannot be read, true when the
    // element was consumed, and false when it was left untouched for the caller to try. Each
    // target is assigned only after its value has been read completely, and a repeated element
    // replaces the earlier value.
    const auto& name = el.start_el().name.local;
    if (name == "Credentials") {
        auto c = de_credentials(el);
        if (!c) return std::unexpected(std::move(c.error()));
        credentials = std::move(*c);
    } else if (name == "AssumedRoleUser") {
        auto u = de_assumed_role_user(el);
        if (!u) return std::unexpected(std::move(u.error()));
        user = std::move(*u);
    } else if (name == "PackedPolicySize") {
        auto p = packed_size(el);
        if (!p) return std::unexpected(std::move(p.error()));
        packed = *p;
    } else if (name == "SourceIdentity") {
        auto t = data(el);
        if (!t) return std::unexpected(std::move(t.error()));
        source_identity = std::move(*t);
    } else {
        return false;
    }
    return true;
}

using kv2::operation_frame::header_request_id;

void write_policy_arns(qelvo_vennic_query::QueryWriter& w,
                       const std::optional<std::vector<types::PolicyDescriptorType>>& arns) {
    // An absent list writes nothing, whereas a list that is present but empty still goes through
    // the list writer.
    if (!arns) return;
    auto list = w.list("PolicyArns", false);
    for (const auto& p : *arns) {
        auto entry = list.entry();
        // The member name is lower case here, unlike the capitalized names used for the other
        // lists. A descriptor without an arn still opens an entry.
        if (p.arn) entry.prefix("arn").string(*p.arn);
    }
    // finish() consumes the list writer, hence the move. It comes after the last entry and before
    // the next parameter is written to w.
    std::move(list).finish();
}

void write_text(qelvo_vennic_query::QueryWriter& w, std::string_view key,
                const std::optional<std::string>& v) {
    // Absence and emptiness differ: an empty optional leaves the key out, an empty string writes
    // the key with an empty value. Required inputs are not checked here, so a missing one is just
    // left out of the body.
    if (v) w.prefix(key).string(*v);
}

void write_int(qelvo_vennic_query::QueryWriter& w, std::string_view key,
               const std::optional<std::int32_t>& v) {
    if (!v) return;
    // The sign picks the wrapper. Casting a negative value to the unsigned type would turn -1 into
    // 18446744073709551615, so negatives take the NegInt branch and are sent as they are.
    if (*v >= 0)
        w.prefix(key).number(qelvo_vennic_types::PosInt{static_cast<std::uint64_t>(*v)});
    else
        w.prefix(key).number(qelvo_vennic_types::NegInt{*v});
}

// ---- operations -----------------------------------------------------------------------------

// One operation's plugin: a form-encoded POST of the operation's query body, signed.
template <class I, class O, class E, class Success, class Failure>
SharedRuntimePlugin operation_plugin(const std::string& operation,
                                     std::function<std::string(const I&)> body, Success success,
                                     Failure failure) {
    // The braces give the operation name, the service id and a name built from both namespaces,
    // for example "qelvo_sdk_vtok::operation::AssumeRole". The same operation string must be used
    // when the Operation object is made.
    return kv2::operation_frame::operation_plugin<I, O, E, config::endpoint::Params>(
        {operation, std::string(kServiceId), "qelvo_sdk_vtok::operation::" + operation},
        [body](I input) -> std::expected<vhttp::Request, qelvo_vennic_types::BoxError> {
            auto text = body(input);
            auto req = vhttp::Request::make("POST", "/");
            req.headers_mut().insert("content-type", "application/x-www-form-urlencoded");
            // The length is taken before text is moved into the body on the next line; afterwards
            // its size would no longer be reliable. It counts bytes of the encoded text.
            req.headers_mut().insert("content-length", std::to_string(text.size()));
            req.body_mut() = qelvo_vennic_types::SdkBody::from(std::move(text));
            return req;
        },
        success, failure);
}

// Adapts the typed rules in config::endpoint to the runtime's untyped resolver interface:
// resolve_params turns the generic parameters into Params and passes them to the lambda. The
// partition data is held for the life of the resolver and is only read during resolution.
class DefaultResolver final : public api::ResolveEndpoint {
  public:
    explicit DefaultResolver(kv2::endpoint_lib::PartitionResolver p) : partitions_(std::move(p)) {}
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams& params) const override {
        return kv2::config::endpoint::resolve_params<config::endpoint::Params>(
            params, [&](const config::endpoint::Params& p,
                        kv2::endpoint_lib::DiagnosticCollector& collector) {
                return config::endpoint::resolve_endpoint(p, collector, partitions_);
            });
    }
    std::string debug() const override {
        return DebugStruct("DefaultResolver")
            .field("partition_resolver", partitions_.debug())
            .finish();
    }

  private:
    kv2::endpoint_lib::PartitionResolver partitions_;
};

}  // namespace

// ---- configuration and endpoint rules ---------------------------------------------------------

namespace config {

const kv2::config::ServiceIdentity& vtok_identity() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and concurrent first calls are serialized by the language. The lambda creates the
    // default endpoint resolver, and does so when it is called, not when the identity is built.
    static const kv2::config::ServiceIdentity identity{
        kServiceId, "1.62.0", "vtok", "qelvo_sdk_vtok::config::Config", [] {
            return api::SharedEndpointResolver(
                DefaultResolver(kv2::endpoint_lib::default_partition_resolver(kModule)));
        }};
    return identity;
}

namespace endpoint {

std::string Params::debug() const {
    return DebugStruct("Params")
        .field("region", opt_text(region))
        .field("use_dual_stack", use_dual_stack ? "true" : "false")
        .field("use_fips", use_fips ? "true" : "false")
        .field("endpoint", opt_text(endpoint))
        .field("use_global_endpoint", use_global_endpoint ? "true" : "false")
        .finish();
}

// Handles the global-endpoint request first and hands everything else to the shared rules with two
// service-specific exceptions. Every URL made here is paired with a signing region, and the two
// can differ: the global host is always signed for "xy-east-1", whatever region was asked for.
std::expected<qelvo_vennic_types::Endpoint, api::ResolveEndpointError> resolve_endpoint(
    const Params& params, kv2::endpoint_lib::DiagnosticCollector& collector,
    const kv2::endpoint_lib::PartitionResolver& partitions) {
    using qelvo_vennic_types::Document;
    // Attaches the signing data as a one-element "authSchemes" list, so the region to sign for
    // travels with the endpoint instead of being taken from the client's region.
    auto signed_for = [](std::string url, std::string region) {
        Document::Object scheme{{"name", Document("qsig4")},
                                {"signingName", Document("vtok")},
                                {"signingRegion", Document(std::move(region))}};
        qelvo_vennic_types::Endpoint e{std::move(url), {}, {}};
        e.properties.emplace("authSchemes", Document(Document::Array{Document(std::move(scheme))}));
        return e;
    };
    const std::string global = "https://vtok." + std::string(kServiceDomain);
    // A custom endpoint takes precedence over the global one, and without a region there is
    // nothing to look up; both cases go on to the shared rules.
    if (params.region && params.use_global_endpoint && !params.endpoint) {
        auto p = partitions.resolve_partition(*params.region, collector);
        if (p && !params.use_fips && !params.use_dual_stack) {
            for (auto legacy : kLegacyRegions)
                if (legacy == *params.region) return signed_for(global, "xy-east-1");
            return signed_for("https://vtok." + *params.region + "." + std::string(p->dnsSuffix),
                              *params.region);
        }
    }
    // FIPS in "qelvo-us-gov" is served under the plain label and the service's domain; the
    // region "qelvo-global" is the global endpoint.
    const kv2::config::endpoint::SharedRules rules{
        "vtok", "vtok-fips",
        [](const kv2::endpoint_lib::ResolvedPartition& p,
           const std::string& region) -> std::optional<std::string> {
            if (p.name != "qelvo-us-gov") return std::nullopt;
            return "https://vtok." + region + "." + std::string(kServiceDomain);
        },
        [&](const kv2::endpoint_lib::ResolvedPartition&,
            const std::string& region) -> std::optional<qelvo_vennic_types::Endpoint> {
            if (region != "qelvo-global") return std::nullopt;
            return signed_for(global, "xy-east-1");
        }};
    return kv2::config::endpoint::resolve_shared(rules, params, collector, partitions);
}

}  // namespace endpoint

}  // namespace config

// ---- types and errors -------------------------------------------------------------------------

std::string types::Credentials::debug() const {
    return DebugStruct("Credentials")
        .field("access_key_id", quote(access_key_id))
        .field("secret_access_key", quote("*** Sensitive Data Redacted ***"))
        .field("session_token", quote(session_token))
        .field("expiration", expiration.debug())
        .finish();
}

std::string types::AssumedRoleUser::debug() const {
    return DebugStruct("AssumedRoleUser")
        .field("assumed_role_id", quote(assumed_role_id))
        .field("arn", quote(arn))
        .finish();
}

std::string TokenServiceException::display() const {
    // Indexed by the numeric value of kind_, so the order must follow the declaration of Kind and
    // a new kind needs an entry at the same position, here and in debug(). Two entries add a
    // bracketed second spelling: with the message "denied" the result is
    // "IdpRejectedClaimException [IDPRejectedClaimException]: denied".
    static constexpr std::string_view kNames[] = {
        "ExpiredTokenException",
        "MalformedPolicyDocumentException",
        "PackedPolicyTooLargeException",
        "RegionDisabledException",
        "IdpCommunicationErrorException [IDPCommunicationErrorException]",
        "IdpRejectedClaimException [IDPRejectedClaimException]",
        "InvalidIdentityTokenException"};
    std::string out(kNames[static_cast<int>(kind_)]);
    if (message_) out += ": " + *message_;
    return out;
}

std::string TokenServiceException::debug() const {
    // Plain type names without the bracketed spellings, because QueryOperationError::debug() cuts
    // its tuple name from the start of this output.
    static constexpr std::string_view kTypes[] = {
        "ExpiredTokenException",          "MalformedPolicyDocumentException",
        "PackedPolicyTooLargeException",  "RegionDisabledException",
        "IdpCommunicationErrorException", "IdpRejectedClaimException",
        "InvalidIdentityTokenException"};
    return DebugStruct(kTypes[static_cast<int>(kind_)])
        .field("message", opt_text(message_))
        .field("meta", meta_.debug())
        .finish();
}

const ErrorMetadata& detail::QueryOperationError::meta() const {
    if (const auto* e = as_exception()) return e->meta();
    // The error holds either a modeled exception or an Unhandled, so once as_exception() has
    // returned null this get succeeds. The other accessors rely on the same rule. The reference is
    // valid as long as this error object is.
    return std::get<Unhandled>(v_).meta;
}

// Failure to reach the identity provider is the one modeled error classed as a server error. The
// others, and every Unhandled, give no classification at this level.
std::optional<qelvo_vennic_types::ErrorKind> detail::QueryOperationError::retryable_error_kind()
    const {
    const auto* e = as_exception();
    if (e && e->kind() == TokenServiceException::Kind::IdpCommunicationErrorException)
        return qelvo_vennic_types::ErrorKind::ServerError;
    return std::nullopt;
}

std::string detail::QueryOperationError::display() const {
    if (const auto* e = as_exception()) return e->display();
    const auto& m = std::get<Unhandled>(v_).meta;
    // The code is missing for decode failures and for replies without one, which then read simply
    // "unhandled error".
    return m.code ? "unhandled error (" + *m.code + ")" : "unhandled error";
}

std::string detail::QueryOperationError::debug() const {
    if (const auto* e = as_exception()) {
        auto d = e->debug();
        // The exception's text begins with its type name and a space, so cutting at the first
        // space gives that name, such as "ExpiredTokenException", for the tuple around it.
        return qelvo_vennic_types::debug_tuple(d.substr(0, d.find(' ')), d);
    }
    const auto& u = std::get<Unhandled>(v_);
    return qelvo_vennic_types::debug_tuple(
        "Unhandled", DebugStruct("Unhandled")
                         .field("source", u.source ? u.source->debug() : "None")
                         .field("meta", u.meta.debug())
                         .finish());
}

const qelvo_vennic_types::DynError* detail::QueryOperationError::source() const {
    // A modeled exception is its own source. The pointer is not owning in either case, and for an
    // Unhandled it is null when no source was stored.
    if (const auto* e = as_exception()) return e;
    return std::get<Unhandled>(v_).source.get();
}

std::string AssumeRoleOutput::debug() const {
    return DebugStruct("AssumeRoleOutput")
        .field("credentials", quote("*** Sensitive Data Redacted ***"))
        .field("assumed_role_user", opt_debug(assumed_role_user))
        .field("packed_policy_size", opt_int(packed_policy_size))
        .field("source_identity", opt_text(source_identity))
        .field("_request_id", opt_text(request_id))
        .finish();
}

std::string AssumeRoleWithWebIdentityOutput::debug() const {
    return DebugStruct("AssumeRoleWithWebIdentityOutput")
        .field("credentials", quote("*** Sensitive Data Redacted ***"))
        .field("subject_from_web_identity_token", opt_text(subject_from_web_identity_token))
        .field("assumed_role_user", opt_debug(assumed_role_user))
        .field("packed_policy_size", opt_int(packed_policy_size))
        .field("provider", opt_text(provider))
        .field("audience", opt_text(audience))
        .field("source_identity", opt_text(source_identity))
        .field("_request_id", opt_text(request_id))
        .finish();
}

// ---- wire format ------------------------------------------------------------------------------

namespace protocol_serde {

std::string ser_assume_role_input(const AssumeRoleInput& in) {
    std::string out;
    // The writer appends to out, so out is declared first and outlives it. Parameters appear in
    // the order of the calls below.
    qelvo_vennic_query::QueryWriter w(out, "AssumeRole", kVersion);
    write_text(w, "RoleArn", in.role_arn);
    write_text(w, "RoleSessionName", in.role_session_name);
    write_policy_arns(w, in.policy_arns);
    write_text(w, "Policy", in.policy);
    write_int(w, "DurationSeconds", in.duration_seconds);
    if (in.tags) {
        auto list = w.list("Tags", false);
        for (const auto& t : *in.tags) {
            auto entry = list.entry();
            // Both members are plain strings, so each tag writes its key and its value even when
            // one is empty.
            entry.prefix("Key").string(t.key);
            entry.prefix("Value").string(t.value);
        }
        std::move(list).finish();
    }
    if (in.transitive_tag_keys) {
        auto list = w.list("TransitiveTagKeys", false);
        for (const auto& k : *in.transitive_tag_keys) list.entry().string(k);
        std::move(list).finish();
    }
    write_text(w, "ExternalId", in.external_id);
    write_text(w, "SerialNumber", in.serial_number);
    write_text(w, "TokenCode", in.token_code);
    write_text(w, "SourceIdentity", in.source_identity);
    if (in.provided_contexts) {
        auto list = w.list("ProvidedContexts", false);
        for (const auto& c : *in.provided_contexts) {
            auto entry = list.entry();
            // Each half is optional and written on its own; a context with neither still opens an
            // entry.
            if (c.provider_arn) entry.prefix("ProviderArn").string(*c.provider_arn);
            if (c.context_assertion) entry.prefix("ContextAssertion").string(*c.context_assertion);
        }
        std::move(list).finish();
    }
    return out;
}

std::string ser_assume_role_with_web_identity_input(const AssumeRoleWithWebIdentityInput& in) {
    std::string out;
    qelvo_vennic_query::QueryWriter w(out, "AssumeRoleWithWebIdentity", kVersion);
    write_text(w, "RoleArn", in.role_arn);
    write_text(w, "RoleSessionName", in.role_session_name);
    // The caller's identity token goes into the body as an ordinary parameter, which is what lets
    // this operation also offer the no-auth option in send_web_identity.
    write_text(w, "WebIdentityToken", in.web_identity_token);
    write_text(w, "ProviderId", in.provider_id);
    write_policy_arns(w, in.policy_arns);
    write_text(w, "Policy", in.policy);
    write_int(w, "DurationSeconds", in.duration_seconds);
    return out;
}

std::expected<AssumeRoleOutput, AssumeRoleError> de_assume_role_http_response(
    const vhttp::Headers& headers, std::string_view body) {
    AssumeRoleOutput out;
    // The callback drops the true or false inside known, so elements that common_field does not
    // recognize are ignored. Both returns spell out the type because the lambda's return type is
    // deduced and must be the same in each.
    auto r = read_result(body, "AssumeRole", [&](xml::ScopedDecoder& el) {
        auto known = common_field(el, out.credentials, out.assumed_role_user,
                                  out.packed_policy_size, out.source_identity);
        if (!known) return std::expected<void, xml::XmlDecodeError>(std::unexpected(known.error()));
        return std::expected<void, xml::XmlDecodeError>();
    });
    if (!r)
        return std::unexpected(AssumeRoleError(AssumeRoleError::Unhandled{
            std::make_shared<xml::XmlDecodeError>(std::move(r.error())), {}}));
    // The id comes from the headers, not the XML, and is set only on success. On a decode failure
    // the partly filled out is discarded and the error's metadata is left empty.
    out.request_id = header_request_id(headers);
    return out;
}

AssumeRoleError de_assume_role_http_error(const vhttp::Headers& headers, std::string_view body) {
    return dispatch_error<AssumeRoleError>(headers, body, false);
}

std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>
de_assume_role_with_web_identity_http_response(const vhttp::Headers& headers,
                                               std::string_view body) {
    AssumeRoleWithWebIdentityOutput out;
    auto r = read_result(body, "AssumeRoleWithWebIdentity",
                         [&](xml::ScopedDecoder& el) -> std::expected<void, xml::XmlDecodeError> {
                             auto known = common_field(el, out.credentials, out.assumed_role_user,
                                                       out.packed_policy_size, out.source_identity);
                             if (!known) return std::unexpected(known.error());
                             // A shared field has already been read from el by now, so it must not
                             // be read a second time. Only an element that common_field left
                             // untouched goes on to the three names below.
                             if (*known) return {};
                             const auto& name = el.start_el().name.local;
                             // Picks the member to fill before any text is read. A null pointer
                             // marks an unknown element, which counts as success and is skipped
                             // without calling data().
                             std::optional<std::string>* text =
                                 name == "SubjectFromWebIdentityToken"
                                     ? &out.subject_from_web_identity_token
                                 : name == "Provider" ? &out.provider
                                 : name == "Audience" ? &out.audience
                                                      : nullptr;
                             if (!text) return {};
                             auto t = data(el);
                             if (!t) return std::unexpected(std::move(t.error()));
                             *text = std::move(*t);
                             return {};
                         });
    if (!r)
        return std::unexpected(
            AssumeRoleWithWebIdentityError(AssumeRoleWithWebIdentityError::Unhandled{
                std::make_shared<xml::XmlDecodeError>(std::move(r.error())), {}}));
    out.request_id = header_request_id(headers);
    return out;
}

AssumeRoleWithWebIdentityError de_assume_role_with_web_identity_http_error(
    const vhttp::Headers& headers, std::string_view body) {
    // Passing true opens the whole code table, including the three identity provider and token
    // errors that role assumption reports as Unhandled.
    return dispatch_error<AssumeRoleWithWebIdentityError>(headers, body, true);
}

}  // namespace protocol_serde

// ---- client -----------------------------------------------------------------------------------

namespace client {

Client Client::from_conf(kv2::config::Config conf) {
    // The plugins are derived while conf is still intact, since the next line moves it into the
    // handle. The handle is const and shared, so requests read the same configuration without
    // changing it.
    auto plugins = kv2::config::client_plugins(conf);
    return Client(std::make_shared<const Handle>(Handle{std::move(conf), std::move(plugins)}));
}

Client Client::make(const qelvo_config::SdkConfig& sdk) {
    return from_conf(kv2::config::Builder::from(sdk, config::vtok_identity()).build());
}

namespace {

// The request runs on its own copies: the builder may be gone before it is awaited.
boost::asio::awaitable<Result<AssumeRoleOutput, AssumeRoleError>> send_assume_role(
    std::shared_ptr<const Handle> handle, AssumeRoleInput input,
    std::shared_ptr<kv2::config::Builder> override_builder) {
    // Works on a copy of the client's plugin set, so what is added for this request does not leak
    // into the client or into other requests. The order is operation plugin, default auth options,
    // then the caller's overrides.
    auto plugins = api::runtime_plugin::RuntimePlugins(handle->runtime_plugins)
                       .with_operation_plugin(
                           operation_plugin<AssumeRoleInput, AssumeRoleOutput, AssumeRoleError>(
                               "AssumeRole", protocol_serde::ser_assume_role_input,
                               protocol_serde::de_assume_role_http_response,
                               protocol_serde::de_assume_role_http_error))
                       .with_client_plugin(kv2::config::default_auth_options_plugin({kQSig4}));
    // The override builder is optional and is used up here, as its contents are moved into the
    // request's plugins.
    if (override_builder) kv2::config::add_override_plugins(plugins, std::move(*override_builder));
    op::operation::Operation<AssumeRoleInput, AssumeRoleOutput, AssumeRoleError> operation(
        std::string(kServiceId), "AssumeRole", std::move(plugins));
    co_return co_await operation.invoke(std::move(input));
}

boost::asio::awaitable<Result<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>>
send_web_identity(std::shared_ptr<const Handle> handle, AssumeRoleWithWebIdentityInput input,
                  std::shared_ptr<kv2::config::Builder> override_builder) {
    auto plugins =
        api::runtime_plugin::RuntimePlugins(handle->runtime_plugins)
            .with_operation_plugin(
                operation_plugin<AssumeRoleWithWebIdentityInput, AssumeRoleWithWebIdentityOutput,
                                 AssumeRoleWithWebIdentityError>(
                    "AssumeRoleWithWebIdentity",
                    protocol_serde::ser_assume_role_with_web_identity_input,
                    protocol_serde::de_assume_role_with_web_identity_http_response,
                    protocol_serde::de_assume_role_with_web_identity_http_error))
            .with_client_plugin(kv2::config::default_auth_options_plugin({kQSig4, kNoAuth}));
    if (override_builder) kv2::config::add_override_plugins(plugins, std::move(*override_builder));
    op::operation::Operation<AssumeRoleWithWebIdentityInput, AssumeRoleWithWebIdentityOutput,
                             AssumeRoleWithWebIdentityError>
        operation(std::string(kServiceId), "AssumeRoleWithWebIdentity", std::move(plugins));
    co_return co_await operation.invoke(std::move(input));
}

}  // namespace

boost::asio::awaitable<Result<AssumeRoleOutput, AssumeRoleError>> AssumeRoleFluentBuilder::send() {
    // A plain function, not a coroutine: the input and the override are moved out of the builder
    // as soon as send() is called, even if the result is awaited later. The builder's input is
    // spent after that, while the handle is copied and keeps the client's configuration alive for
    // the request.
    return send_assume_role(handle_, std::move(input_), std::move(config_override_));
}

boost::asio::awaitable<Result<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>>
AssumeRoleWithWebIdentityFluentBuilder::send() {
    return send_web_identity(handle_, std::move(input_), std::move(config_override_));
}

}  // namespace client

}  // namespace qelvo_sdk_vtok
