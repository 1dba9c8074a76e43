/*
 * Turns tokens of the JSON stream into what the reply readers work with: an owned string or its
 * absence, a decoded object key, the answer whether an object opened, and a check that the
 * document has ended. A TokenResult has three states, kept apart throughout: no token left, a
 * token that could not be read, and a good token. Hence the double dereference before a token's
 * fields are touched.
 */
#include "qelvo_sdk_kestrionv2/json_read.hpp"

namespace qelvo_sdk_kestrionv2::json_read {

namespace {

const char* kind_name(Token::Kind k) {
    switch (k) {
        case Token::Kind::StartArray:
            return "StartArray";
        case Token::Kind::EndArray:
            return "EndArray";
        case Token::Kind::ObjectKey:
            return "ObjectKey";
        case Token::Kind::StartObject:
            return "StartObject";
        case Token::Kind::EndObject:
            return "EndObject";
        case Token::Kind::ValueBool:
            return "ValueBool";
        case Token::Kind::ValueNull:
            return "ValueNull";
        case Token::Kind::ValueNumber:
            return "ValueNumber";
        case Token::Kind::ValueString:
            return "ValueString";
    }
    return "Unknown";
}

}  // namespace

// Prints the three states as None, Some(Err(...)) and Some(Ok(...)). An EndObject at offset 4
// gives "Some(Ok(EndObject { offset: Offset(4) }))". Keys and strings add their still escaped text
// and booleans their value, while a number shows its offset only.
std::string token_debug(const TokenResult& token) {
    if (!token) return "None";
    if (!*token) return "Some(Err(" + token->error().debug() + "))";
    const Token& t = **token;
    std::string out = std::string("Some(Ok(") + kind_name(t.kind) + " { offset: Offset(" +
                      std::to_string(t.offset) + ")";
    if (t.kind == Token::Kind::ObjectKey || t.kind == Token::Kind::ValueString)
        out += ", value: EscapedStr(" + qelvo_vennic_types::quote(t.text.as_escaped_str()) + ")";
    if (t.kind == Token::Kind::ValueBool)
        out += std::string(", value: ") + (t.boolean ? "true" : "false");
    return out + " }))";
}

std::expected<std::optional<std::string>, DeserializeError> string_or_null(TokenResult token) {
    auto s = de::expect_string_or_null(std::move(token));
    if (!s) return std::unexpected(std::move(s.error()));
    // JSON null is a success without a value, so callers can tell it from an empty string, which
    // comes back as "".
    if (!*s) return std::nullopt;
    auto text = (*s)->to_unescaped();
    if (!text) return std::unexpected(DeserializeError::from(std::move(text.error())));
    return std::string(text->view());
}

std::expected<std::string, DeserializeError> key_text(const Token& token) {
    auto text = token.text.to_unescaped();
    if (!text) return std::unexpected(DeserializeError::from(std::move(text.error())));
    return std::string(text->view());
}

// Takes one more token and fails if there is one. A token that cannot be read counts too, so
// trailing garbage gives the same message as a second document in "{} {}".
std::expected<void, DeserializeError> expect_end(TokenStream& tokens) {
    if (tokens.next())
        return std::unexpected(
            DeserializeError::custom("found more JSON tokens after completing parsing"));
    return {};
}

std::expected<bool, DeserializeError> start_object_or_null(TokenResult token) {
    // A read error is passed on first; the lines below dereference the token and may do so only
    // once it is known to be good.
    if (token && !*token) return std::unexpected(std::move(token->error()));
    if (token && (*token)->kind == Token::Kind::ValueNull) return false;
    if (token && (*token)->kind == Token::Kind::StartObject) return true;
    // A missing token ends up here as well, so input that stops early is an error and not a null.
    return std::unexpected(DeserializeError::custom("expected start object or null"));
}

}  // namespace qelvo_sdk_kestrionv2::json_read
