/*
 * Models HTTP requests and responses: validated header storage, a small URI parser, endpoint
 * merging and the errors they report. Header names are stored in lower case and values as checked
 * UTF-8, and lookups lower their argument to match. URI text is split into scheme, authority and
 * path with query, and the joined string is cached, so it must be rendered again when a part
 * changes. Parsing functions return bad input as an HttpError, while append, insert and
 * Request::make panic on input their caller should have checked.
 */
#include "qelvo_vennic_runtime_api/http.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qelvo_vennic_runtime_api::http {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::panic;
using qelvo_vennic_types::quote;

// Copies the position and length reported by check_utf8 next to the raw value, so display() and
// debug() can describe the bad byte later. There is no source error, and the name may be absent.
HttpError HttpError::non_utf8_header(std::string value, std::size_t valid_up_to,
                                     std::optional<std::size_t> error_len,
                                     std::optional<std::string> name) {
    HttpError e(Kind::NonUtf8Header, nullptr);
    e.value_ = std::move(value);
    e.valid_up_to_ = valid_up_to;
    e.error_len_ = error_len;
    e.name_ = std::move(name);
    return e;
}

namespace {
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        // Each round handles one bad sequence. For the bytes 61 FF 62 it appends "a" and one
        // U+FFFD, drops two bytes, and the next round finds "b" valid and stops.
        auto err = check_utf8(bytes);
        if (!err) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, err->valid_up_to));
        out += "\xEF\xBF\xBD";
        // An absent error_len means the input ended inside a character. The skip then covers the
        // whole remainder, so a cut-off tail becomes a single U+FFFD and the loop ends.
        std::size_t skip =
            err->valid_up_to + err->error_len.value_or(bytes.size() - err->valid_up_to);
        bytes.remove_prefix(std::min(skip, bytes.size()));
    }
    return out;
}
}  // namespace

std::string HttpError::display() const {
    switch (kind_) {
        case Kind::InvalidExtensions:
            return "Extensions were provided during initialization. This prevents the request "
                   "format from being converted.";
        case Kind::InvalidHeaderName:
            return "invalid header name";
        case Kind::InvalidHeaderValue:
            return "invalid header value";
        case Kind::InvalidStatusCode:
            return "invalid HTTP status code";
        case Kind::InvalidUri:
            return "endpoint is not a valid URI";
        case Kind::InvalidUriParts:
            return "endpoint parts are not valid";
        case Kind::MissingAuthority:
            return "endpoint must contain authority";
        case Kind::MissingScheme:
            return "endpoint must contain scheme";
        case Kind::NonUtf8Header:
            // Handled after the switch because this message is built from the stored fields.
            break;
    }
    // The index is a byte offset into the original value, not into the repaired text shown in the
    // message, where a replacement may take more bytes than it replaces.
    return "header `" + name_.value_or("<unknown>") + "=" + lossy_utf8(value_) +
           "` contains non-UTF8 octet at index " + std::to_string(valid_up_to_);
}

std::string HttpError::debug() const {
    // Must follow the order of Kind, whose numeric value is the index.
    static constexpr const char* names[] = {
        "InvalidExtensions", "InvalidHeaderName", "InvalidHeaderValue",
        "InvalidStatusCode", "InvalidUri",        "InvalidUriParts",
        "MissingAuthority",  "MissingScheme",     "NonUtf8Header"};
    std::string kind = names[static_cast<int>(kind_)];
    // Other kinds print as a bare name. This one also nests the UTF-8 details, the raw value with
    // a b prefix and the optional header name.
    if (kind_ == Kind::NonUtf8Header) {
        kind = qelvo_vennic_types::debug_tuple(
            kind, DebugStruct("NonUtf8Header")
                      .field("error", DebugStruct("Utf8Error")
                                          .field("valid_up_to", std::to_string(valid_up_to_))
                                          .field("error_len", qelvo_vennic_types::debug(error_len_))
                                          .finish())
                      .field("value", "b" + quote(value_))
                      .field("name", qelvo_vennic_types::debug(name_))
                      .finish());
    }
    return DebugStruct("HttpError")
        .field("kind", kind)
        .field("source", source_ ? "Some(" + source_->debug() + ")" : "None")
        .finish();
}

// Returns nothing when the text is valid, so a result means failure. Empty input is valid. In an
// error, valid_up_to is the start of the bad sequence and error_len the number of bytes to skip,
// absent if the input merely stops too early.
std::optional<Utf8Error> check_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        // Default range of a continuation byte. Some lead bytes narrow it below, for the second
        // byte alone.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 fall outside this range because they could only start overlong forms of
            // ASCII characters.
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // A smaller second byte would encode a value that fits in two bytes.
            if (c == 0xE0) lo = 0xA0;
            // A larger second byte would encode a surrogate, D800 to DFFF, which UTF-8 forbids.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // A smaller second byte would encode a value that fits in three bytes.
            if (c == 0xF0) lo = 0x90;
            // A larger second byte would go beyond U+10FFFF, the last code point.
            if (c == 0xF4) hi = 0x8F;
        } else {
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < len; ++k) {
            // The bytes so far are a valid prefix, so this is reported as incomplete, with no
            // length.
            if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
            auto cc = static_cast<unsigned char>(s[i + k]);
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            // k counts the bytes accepted so far, the lead included. For E2 82 28 the failure
            // comes at k = 2, so two bytes are reported and 28 can be read again as a character of
            // its own.
            if (cc < l || cc > h) return Utf8Error{i, k};
        }
        i += len;
    }
    return std::nullopt;
}

// Checks and normalises in one pass: letters are lowered and digits and the listed symbols kept,
// so Content-Type becomes content-type. An empty name, a space or a colon is an error.
std::expected<std::string, HttpError> header_name(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (name.empty()) return std::unexpected(HttpError::make(HttpError::Kind::InvalidHeaderName));
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) {
            out += static_cast<char>(std::tolower(u));
        } else if (extra.find(c) != std::string_view::npos) {
            out += c;
        } else {
            return std::unexpected(
                HttpError::make(HttpError::Kind::InvalidHeaderName,
                                qelvo_vennic_types::box_message("invalid HTTP header name")));
        }
    }
    return out;
}

std::expected<std::string, HttpError> header_value(std::string_view value) {
    for (unsigned char c : value) {
        // Tab is the one control character allowed. Bytes from 0x80 up pass here, which is why
        // checked_value tests for UTF-8 separately.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return std::unexpected(
                HttpError::make(HttpError::Kind::InvalidHeaderValue,
                                qelvo_vennic_types::box_message("failed to parse header value")));
    }
    return std::string(value);
}

std::expected<Headers, HttpError> Headers::from_raw(
    std::vector<std::pair<std::string, std::string>> raw) {
    // All values are checked before any is stored, so the first bad one is returned with its name
    // as an error instead of reaching the panic in checked_value.
    for (const auto& [name, value] : raw) {
        if (auto err = check_utf8(value))
            return std::unexpected(
                HttpError::non_utf8_header(value, err->valid_up_to, err->error_len, name));
    }
    Headers out;
    // append panics on an invalid name or a control character, so those must be ruled out before
    // the call.
    for (auto& [name, value] : raw) out.append(name, value);
    return out;
}

// Compares exactly, so the argument must already be in lower case. The pointer refers into
// entries_ and goes stale once that vector grows or shrinks.
Headers::Entry* Headers::find(std::string_view n) {
    for (auto& e : entries_)
        if (e.name == n) return &e;
    return nullptr;
}
const Headers::Entry* Headers::find(std::string_view n) const {
    for (const auto& e : entries_)
        if (e.name == n) return &e;
    return nullptr;
}

namespace {
std::string checked_name(std::string_view name) {
    auto n = header_name(name);
    if (!n) panic("header name must be valid: " + std::string(name));
    return std::move(*n);
}
std::string checked_value(std::string_view value) {
    auto v = header_value(value);
    if (!v) panic("header value must be valid");
    // With this check, stored values are known to be UTF-8.
    if (check_utf8(value)) panic("unreachable\u2014only strings may be stored");
    return std::move(*v);
}
// Lowers without validating, so a lookup with an invalid name finds nothing, where append would
// panic.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
}  // namespace

bool Headers::append(std::string_view name, std::string_view value) {
    std::string n = checked_name(name);
    std::string v = checked_value(value);
    // A repeated name adds its value to the existing entry and returns true. A new name gets its
    // own entry at the end and returns false.
    if (Entry* e = find(n)) {
        e->values.push_back(std::move(v));
        return true;
    }
    entries_.push_back(Entry{std::move(n), {std::move(v)}});
    return false;
}

std::optional<std::string> Headers::insert(std::string_view name, std::string_view value) {
    std::string n = checked_name(name);
    std::string v = checked_value(value);
    if (Entry* e = find(n)) {
        // Every entry created here holds at least one value, so front() is valid. If there were
        // several, just the first is returned and the rest are dropped.
        std::string old = std::move(e->values.front());
        e->values.assign(1, std::move(v));
        return old;
    }
    entries_.push_back(Entry{std::move(n), {std::move(v)}});
    return std::nullopt;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    const Entry* e = find(lower(name));
    if (e == nullptr) return std::nullopt;
    // The view points into the stored string, so it must not be used after the header is changed
    // or removed.
    return std::string_view(e->values.front());
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    if (const Entry* e = find(lower(name)))
        for (const auto& v : e->values) out.emplace_back(v);
    return out;
}

std::optional<std::string> Headers::remove(std::string_view name) {
    std::string n = lower(name);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == n; });
    if (it == entries_.end()) return std::nullopt;
    // Must be moved out before erase destroys the entry. Further values under the same name go
    // with it.
    std::string first = std::move(it->values.front());
    entries_.erase(it);
    return first;
}

std::size_t Headers::size() const {
    std::size_t n = 0;
    // Counts values, not names: one name with two values adds 2.
    for (const auto& e : entries_) n += e.values.size();
    return n;
}

std::vector<std::pair<std::string_view, std::string_view>> Headers::iter() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    // Values come out grouped by name, in the order the names were first added, so the original
    // interleaving of repeated headers is not kept. The views refer to the stored strings.
    for (const auto& e : entries_)
        for (const auto& v : e.values) out.emplace_back(e.name, v);
    return out;
}

std::string Headers::debug() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [n, v] : iter()) {
        if (!first) out += ", ";
        first = false;
        out += quote(n) + ": " + quote(v);
    }
    return DebugStruct("Headers").field("headers", out + "}").finish();
}

std::optional<std::string_view> request_id(const Headers& headers) {
    // The second header is consulted only if the first is absent. An empty first value still
    // counts as present.
    if (auto v = headers.get("x-crvnx-requestid")) return v;
    return headers.get("x-crvx-request-id");
}

// ---- URI ----------------------------------------------------------------------------------

namespace {
bool uri_char_ok(unsigned char c) {
    static constexpr std::string_view banned = "\"<>\\^`{|}";
    // Rejects control characters, space, DEL and the listed symbols. Bytes from 0x80 up are
    // accepted.
    return c > 0x20 && c != 0x7f && banned.find(static_cast<char>(c)) == std::string_view::npos;
}
bool valid_authority(std::string_view a) {
    if (a.empty()) return false;
    for (unsigned char c : a)
        if (!uri_char_ok(c) || c == '/' || c == '?' || c == '#') return false;
    auto bracket = a.rfind(']');
    auto colon = a.rfind(':');
    // A colon before the closing bracket belongs to an IPv6 address. In [::1]:8080 the last colon
    // is at 5 and the bracket at 4, so 8080 is checked as a port, while [::1] has none.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = a.substr(colon + 1);
        // An empty port, as in "host:", passes because there is no character to reject.
        for (char c : port)
            if (c < '0' || c > '9') return false;
    }
    return true;
}
bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}
bool valid_path(std::string_view p) {
    for (unsigned char c : p)
        if (!uri_char_ok(c)) return false;
    return true;
}
HttpError invalid_uri() {
    return HttpError::make(HttpError::Kind::InvalidUri,
                           qelvo_vennic_types::box_message("invalid uri character"));
}
}  // namespace

std::expected<Uri, HttpError> Uri::parse(std::string_view text) {
    Uri u;
    if (text.empty()) return std::unexpected(invalid_uri());
    // Origin form, or the lone asterisk. It has neither scheme nor authority, and the whole text
    // is checked before the fragment is cut off.
    if (text.front() == '/' || text == "*") {
        if (!valid_path(text)) return std::unexpected(invalid_uri());
        u.path_and_query_ = std::string(text.substr(0, text.find('#')));
    } else if (auto sep = text.find("://"); sep != std::string_view::npos) {
        std::string_view scheme = text.substr(0, sep);
        std::string_view rest = text.substr(sep + 3);
        // The authority ends at the first of these characters or at the end of the text, where
        // substr with npos takes everything.
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        if (!valid_scheme(scheme) || !valid_authority(authority))
            return std::unexpected(invalid_uri());
        std::string_view pq = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The fragment is dropped before the check, so its characters are not validated here.
        pq = pq.substr(0, pq.find('#'));
        if (!valid_path(pq)) return std::unexpected(invalid_uri());
        std::string s(scheme);
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The scheme is lowered, while the authority keeps its case.
        u.scheme_ = std::move(s);
        u.authority_ = std::string(authority);
        u.path_and_query_ = pq.empty() ? std::string("/") : std::string(pq);
        // A query directly after the authority gets a root path: "?x=1" is stored as "/?x=1". With
        // nothing after the authority the path is "/".
        if (!pq.empty() && pq.front() == '?') u.path_and_query_ = "/" + std::string(pq);
    } else {
        // A bare authority (host, host and port).
        if (!valid_authority(text)) return std::unexpected(invalid_uri());
        u.authority_ = std::string(text);
    }
    // Built from the normalised parts, so it can differ from the input in scheme case, added slash
    // and missing fragment.
    u.as_string_ = render(u.scheme_, u.authority_, u.path_and_query_);
    return u;
}

std::string Uri::render(const std::optional<std::string>& scheme,
                        const std::optional<std::string>& authority,
                        const std::optional<std::string>& pq) {
    std::string out;
    if (scheme) out += *scheme + "://";
    if (authority) out += *authority;
    if (pq) out += *pq;
    return out;
}

std::string Uri::path() const {
    if (!path_and_query_) return "";
    return path_and_query_->substr(0, path_and_query_->find('?'));
}

std::optional<std::string> Uri::query() const {
    if (!path_and_query_) return std::nullopt;
    auto q = path_and_query_->find('?');
    if (q == std::string::npos) return std::nullopt;
    // "/a?" yields an empty string, while "/a" yields nothing.
    return path_and_query_->substr(q + 1);
}

// Replaces scheme and authority with those of the endpoint and puts the endpoint's path in front
// of the request's path and query. Members are assigned after the last check, so on error this Uri
// is unchanged.
std::expected<void, HttpError> Uri::set_endpoint(std::string_view endpoint_text) {
    auto parsed = Uri::parse(endpoint_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Uri& ep = *parsed;
    if (!ep.authority_) return std::unexpected(HttpError::make(HttpError::Kind::MissingAuthority));
    if (!ep.scheme_) return std::unexpected(HttpError::make(HttpError::Kind::MissingScheme));
    // The request's own path and query; a bare authority has none.
    std::string p;
    // For a request that is a bare authority p stays empty. Otherwise an absent path counts as
    // "/".
    if (!(!scheme_ && authority_ && !authority_->empty())) {
        p = path_and_query_.value_or("");
        if (p.empty()) p = "/";
    }
    std::string new_pq;
    if (!ep.path_and_query_) {
        new_pq = p;
    } else {
        // The endpoint's query is only logged. The request's own query survives because it is part
        // of p.
        if (auto q = ep.query()) {
            VENNIC_LOG(qelvo_vennic_types::Level::Warn, "qelvo_vennic_runtime_api::http::request",
                       "query specified in endpoint will be ignored during endpoint resolution",
                       {{"query", *q}});
        }
        std::string e = ep.path();
        if (e.empty()) e = "/";
        // Exactly one slash has to join the two parts, so it is removed from both sides and added
        // back. Endpoint path "/base/" and request "/foo?a=1" give "/base" and "foo?a=1", then
        // "/base/foo?a=1".
        if (e.back() == '/') e.pop_back();
        if (!p.empty() && p.front() == '/') p.erase(0, 1);
        new_pq = e + "/" + p;
    }
    if (!valid_path(new_pq))
        return std::unexpected(
            HttpError::make(HttpError::Kind::InvalidUriParts,
                            qelvo_vennic_types::box_message("invalid uri parts")));
    scheme_ = ep.scheme_;
    authority_ = ep.authority_;
    path_and_query_ = std::move(new_pq);
    // as_string_ is a cached copy of the parts and would go stale without this.
    as_string_ = render(scheme_, authority_, path_and_query_);
    return {};
}

std::string Uri::debug() const {
    return DebugStruct("Uri")
        .field("as_string", quote(as_string_))
        .field("parsed", "H0(" + as_string_ + ")")
        .finish();
}

// ---- request and response -----------------------------------------------------------------

Request Request::make(std::string method, std::string_view uri) {
    auto u = Uri::parse(uri);
    // Meant for URIs known to be valid. Text from outside should go through Uri::parse, which
    // returns an error instead.
    if (!u) panic("known valid");
    return Request(std::move(method), std::move(*u), SdkBody::empty());
}

std::optional<Request> Request::try_clone() const {
    // The body decides whether a copy is possible, so it is tried first. InterceptorContext relies
    // on the empty result to know that a retry cannot be made.
    auto body = body_.try_clone();
    if (!body) return std::nullopt;
    Request r(method_, uri_, std::move(*body));
    // Headers are copied, but extensions are not, so a request restored from a checkpoint does not
    // carry over those of the original.
    r.headers_ = headers_;
    return r;
}

std::string Request::debug() const {
    return DebugStruct("Request")
        .field("body", body_.debug())
        .field("uri", uri_.debug())
        .field("method", method_)
        .field("extensions", extensions_.debug())
        .field("headers", headers_.debug())
        .finish();
}

std::expected<StatusCode, HttpError> StatusCode::try_from(std::uint16_t code) {
    // Accepts any three-digit code: 99 and 1000 fail, 100 and 999 pass.
    if (code < 100 || code > 999)
        return std::unexpected(HttpError::make(HttpError::Kind::InvalidStatusCode));
    return StatusCode(code);
}

std::string Response::debug() const {
    return DebugStruct("Response")
        .field("status", status_.debug())
        .field("headers", headers_.debug())
        .field("body", body_.debug())
        .field("extensions", extensions_.debug())
        .finish();
}

}  // namespace qelvo_vennic_runtime_api::http
