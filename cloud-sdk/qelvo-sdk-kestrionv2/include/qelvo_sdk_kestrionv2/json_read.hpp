// Small pieces shared by the JSON reply readers of the service clients: owned texts, token
// descriptions and the fixed failure texts of the readers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "qelvo_vennic_json/deserialize.hpp"

namespace qelvo_sdk_kestrionv2::json_read {

namespace de = qelvo_vennic_json::deserialize;
using de::DeserializeError;
using de::Token;
using de::TokenResult;
using de::TokenStream;

/// The debug form of what the tokenizer gave: `None` at the end of the input.
std::string token_debug(const TokenResult& token);

inline DeserializeError unexpected_in_object(const TokenResult& token) {
    return DeserializeError::custom("expected object key or end object, found: " +
                                    token_debug(token));
}

/// A string value unescaped into an owned text, or null as absent.
std::expected<std::optional<std::string>, DeserializeError> string_or_null(TokenResult token);

/// An object key unescaped.
std::expected<std::string, DeserializeError> key_text(const Token& token);

/// Fails unless the input is used up.
std::expected<void, DeserializeError> expect_end(TokenStream& tokens);

/// Consumes the next token; true for a start of object, false for null; else the error given.
std::expected<bool, DeserializeError> start_object_or_null(TokenResult token);

}  // namespace qelvo_sdk_kestrionv2::json_read
