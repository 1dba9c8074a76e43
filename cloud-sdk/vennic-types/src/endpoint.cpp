/*
 * Renders endpoint data as debug text and assembles endpoints from a builder. Document::debug
 * visits the stored alternative and recurses through arrays and objects, so nesting depth becomes
 * call depth. Endpoint::debug reuses the same free debug helpers for its headers and properties.
 */
#include "qelvo_vennic_types/endpoint.hpp"

namespace qelvo_vennic_types {

std::string Document::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                return "Null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return debug_tuple("Bool", v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, double>) {
                return debug_tuple("Number", float_plain(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return debug_tuple("String", quote(v));
            } else if constexpr (std::is_same_v<T, Array>) {
                // The namespace is spelled out because the member debug() would otherwise hide the
                // free function.
                return debug_tuple("Array", qelvo_vennic_types::debug(v));
            } else {
                // The remaining alternative is the key-value object, rendered like Object({"a":
                // Null}) with quoted keys.
                std::string out = "{";
                bool first = true;
                for (const auto& [k, d] : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += quote(k) + ": " + d.debug();
                }
                return debug_tuple("Object", out + "}");
            }
        },
        v_);
}

bool operator==(const Document& a, const Document& b) {
    return a.v_ == b.v_;
}

std::string Endpoint::debug() const {
    return DebugStruct("Endpoint")
        .field("url", quote(url))
        .field("headers", qelvo_vennic_types::debug(headers))
        .field("properties", qelvo_vennic_types::debug(properties))
        .finish();
}

Endpoint Endpoint::Builder::build() {
    // A URL is the one required part. panic throws, so the dereference below is not reached
    // without one. The parts are then moved out, so a builder should be built once.
    if (!url_) panic("URL was unset");
    return Endpoint{std::move(*url_), std::move(headers_), std::move(properties_)};
}

}  // namespace qelvo_vennic_types
