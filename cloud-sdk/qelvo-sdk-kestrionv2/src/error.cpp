/*
 * Turns a failed HTTP response into a DescribeClustersError and gives that error its text forms.
 * de_describe_clusters_http_error first has parse_error_metadata take a code and a message from
 * the headers and body, then matches the code against the modelled exception names. A known code
 * leads to a second read of the body and a ServiceException. A parse failure, a missing code or an
 * unknown code ends in the Unhandled form instead, with the cause kept as its source.
 */
#include <array>

#include "qelvo_sdk_kestrionv2/error.hpp"
#include "qelvo_sdk_kestrionv2/json_read.hpp"
#include "qelvo_types/client_settings.hpp"

namespace qelvo_sdk_kestrionv2 {

namespace de = qelvo_vennic_json::deserialize;
using de::Token;
using de::TokenStream;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;
using Err = std::unexpected<DeserializeError>;

namespace {

bool is(const de::TokenResult& t, Token::Kind k) {
    return t && *t && (*t)->kind == k;
}

std::string opt_text(const std::optional<std::string>& v) {
    return v ? "Some(" + quote(*v) + ")" : "None";
}

// The exception body: only "Message" is read.
std::expected<std::optional<std::string>, DeserializeError> read_exception_message(
    std::string_view body) {
    // The code can come from a header alone, with no body. Such a body counts as an object without
    // members and gives no message instead of a parse error.
    if (body.empty()) body = "{}";
    TokenStream tokens(body);
    if (auto r = de::expect_start_object(tokens.next()); !r) return Err(std::move(r.error()));
    std::optional<std::string> message;
    for (;;) {
        auto t = tokens.next();
        if (t && !*t) return Err(std::move(t->error()));
        if (is(t, Token::Kind::EndObject)) break;
        if (!is(t, Token::Kind::ObjectKey)) return Err(json_read::unexpected_in_object(t));
        auto key = json_read::key_text(**t);
        if (!key) return Err(std::move(key.error()));
        if (*key == "Message") {
            auto v = json_read::string_or_null(tokens.next());
            if (!v) return Err(std::move(v.error()));
            // The last Message wins, and a null one clears an earlier text.
            message = std::move(*v);
        } else if (auto s = de::skip_value(tokens); !s) {
            return Err(std::move(s.error()));
        }
    }
    if (auto e = json_read::expect_end(tokens); !e) return Err(std::move(e.error()));
    return message;
}

}  // namespace

namespace json_errors {

// A body whose first token is readable but does not open an object is not an error: the body
// fields stay unset and the header can still supply the code. Inside an object, malformed JSON
// fails the whole call.
std::expected<ErrorMetadata::Builder, DeserializeError> parse_error_metadata(
    std::string_view body, const qelvo_vennic_runtime_api::http::Headers& headers) {
    std::optional<std::string> code, type, message;
    TokenStream tokens(body);
    auto first = tokens.next();
    if (first && !*first) return Err(std::move(first->error()));
    if (is(first, Token::Kind::StartObject)) {
        for (;;) {
            auto t = tokens.next();
            if (t && !*t) return Err(std::move(t->error()));
            if (is(t, Token::Kind::EndObject)) break;
            if (!is(t, Token::Kind::ObjectKey))
                return Err(DeserializeError::custom("expected object key or end object"));
            // Keys compare as written; only string values count.
            auto key = (*t)->text.as_escaped_str();
            // Peeks so that skip_value below can consume the value whatever its type or key. The
            // text is therefore copied into the slot before the stream advances.
            const auto& ahead = tokens.peek();
            if (is(ahead, Token::Kind::ValueString)) {
                std::optional<std::string>* slot =
                    key == "code"                                                     ? &code
                    : key == "__type"                                                 ? &type
                    : (key == "message" || key == "Message" || key == "errorMessage") ? &message
                                                                                      : nullptr;
                if (slot) {
                    auto v = (*ahead)->text.to_unescaped();
                    if (!v) return Err(DeserializeError::from(std::move(v.error())));
                    *slot = std::string(v->view());
                }
            }
            if (auto s = de::skip_value(tokens); !s) return Err(std::move(s.error()));
        }
        if (auto e = json_read::expect_end(tokens); !e) return Err(std::move(e.error()));
    }
    std::optional<std::string> chosen;
    // A header that is present beats both body fields, and code beats __type wherever they stand
    // in the object.
    if (auto h = headers.get("x-crvnx-errortype"))
        chosen = std::string(*h);
    else
        chosen = code ? code : type;
    auto builder = ErrorMetadata::builder();
    if (chosen) {
        std::string c = *chosen;
        // Cuts the suffix first, then the prefix: ns#KestrionTagException:x becomes
        // ns#KestrionTagException and then KestrionTagException. In the other order a # after the
        // colon would be taken for the end of the prefix, and KestrionTagException:a#b would end
        // up as b.
        if (auto colon = c.find(':'); colon != std::string::npos) c.erase(colon);
        if (auto hash = c.find('#'); hash != std::string::npos) c.erase(0, hash + 1);
        builder.code(c);
    }
    if (message) builder.message(*message);
    return builder;
}

}  // namespace json_errors

namespace types::error {

namespace {
// An index here is cast to Kind and back, so the order must match Kind's values; index 4, for
// example, is KestrionTagException. The lookup compares the exact text, case included.
constexpr std::array<std::string_view, 5> kNames = {
    "KestrionAccessDeniedException", "KestrionInternalFailureException",
    "KestrionInvalidRequestException", "KestrionServiceException", "KestrionTagException"};
}

std::optional<ServiceException::Kind> ServiceException::kind_for_code(std::string_view code) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == code) return static_cast<Kind>(i);
    return std::nullopt;
}

std::string_view ServiceException::name(Kind kind) {
    return kNames[static_cast<std::size_t>(kind)];
}

std::string ServiceException::display() const {
    std::string out(name(kind_));
    if (message_) out += ": " + *message_;
    return out;
}

std::string ServiceException::debug() const {
    return DebugStruct(name(kind_))
        .field("message", opt_text(message_))
        .field("meta", meta_.debug())
        .finish();
}

}  // namespace types::error

namespace operation::describe_clusters {

std::string DescribeClustersError::Unhandled::debug() const {
    return DebugStruct("Unhandled")
        .field("source", source ? source->debug() : "None")
        .field("meta", meta.debug())
        .finish();
}

// The metadata is used twice: the copy becomes the source error and the original stays beside it,
// so meta() and display() can reach the code directly.
DescribeClustersError DescribeClustersError::generic(ErrorMetadata meta) {
    auto copy = meta;
    return DescribeClustersError(
        Unhandled{std::make_shared<MetadataError>(std::move(copy)), std::move(meta)});
}

// Leaves meta empty, so display() prints no code here and the details are reached through
// source().
DescribeClustersError DescribeClustersError::unhandled(qelvo_vennic_types::BoxError source) {
    return DescribeClustersError(Unhandled{
        std::shared_ptr<qelvo_vennic_types::DynError>(std::move(source)), ErrorMetadata{}});
}

const ErrorMetadata& DescribeClustersError::meta() const {
    if (const auto* e = as_exception()) return e->meta();
    return std::get<Unhandled>(v_).meta;
}

std::string DescribeClustersError::display() const {
    if (const auto* e = as_exception()) return e->display();
    const auto& m = std::get<Unhandled>(v_).meta;
    if (m.code) return "unhandled error (" + *m.code + ")";
    return "unhandled error";
}

std::string DescribeClustersError::debug() const {
    if (const auto* e = as_exception())
        return qelvo_vennic_types::debug_tuple(types::error::ServiceException::name(e->kind()),
                                               e->debug());
    return qelvo_vennic_types::debug_tuple("Unhandled", std::get<Unhandled>(v_).debug());
}

// A modelled exception is its own source. The pointer is borrowed and is valid only while this
// error keeps its value.
const qelvo_vennic_types::DynError* DescribeClustersError::source() const {
    if (const auto* e = as_exception()) return e;
    return std::get<Unhandled>(v_).source.get();
}

}  // namespace operation::describe_clusters

namespace protocol_serde {

using operation::describe_clusters::DescribeClustersError;

DescribeClustersError de_describe_clusters_http_error(
    std::uint16_t, const qelvo_vennic_runtime_api::http::Headers& headers, std::string_view body) {
    auto builder = json_errors::parse_error_metadata(body, headers);
    if (!builder)
        return DescribeClustersError::unhandled(
            qelvo_vennic_types::box_error(std::move(builder.error())));
    // Has to come before build(), so that what it adds to the builder ends up in meta.
    qelvo_types::apply_request_id(*builder, headers);
    auto meta = builder->build();
    if (!meta.code)
        return DescribeClustersError::unhandled(
            qelvo_vennic_types::box_error(MetadataError(std::move(meta))));
    auto kind = types::error::ServiceException::kind_for_code(*meta.code);
    if (!kind) return DescribeClustersError::generic(std::move(meta));
    // The first pass skips a Message that is not a string, while this one accepts only a string or
    // null. A known code with such a body therefore still ends as an unhandled error.
    auto message = read_exception_message(body);
    if (!message)
        return DescribeClustersError::unhandled(
            qelvo_vennic_types::box_error(std::move(message.error())));
    // Falls back to the text of the first pass, which also accepts message and errorMessage. It
    // must be copied before the next statement moves meta away.
    auto text = *message ? std::move(*message) : meta.message;
    return DescribeClustersError(
        types::error::ServiceException(*kind, std::move(text), std::move(meta)));
}

}  // namespace protocol_serde

}  // namespace qelvo_sdk_kestrionv2
