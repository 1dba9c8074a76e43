/*
 * Implements request signing from the hash primitives up to the finished headers or query
 * parameters. sign drives the work: it builds a CanonicalRequest, hashes its text, derives a key
 * from the secret, signs the string that contains the hash, and packs the result for the chosen
 * location. The canonical text has to match byte for byte what the receiving side rebuilds, so the
 * order of headers and parameters, the case of hex digits and the folding of spaces all affect the
 * signature. Key material is wiped once it has been used, and session tokens are taken out of the
 * canonical request before it is logged.
 */
#include "qelvo_qsig4/http_request.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "qelvo_vennic_runtime_api/http.hpp"
#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_qsig4 {

using http_request::CanonicalRequestError;
using qelvo_credential_types::Credentials;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::Level;
using qelvo_vennic_types::quote;
namespace vhttp = qelvo_vennic_runtime_api::http;

namespace {

constexpr const char* kSignTarget = "qelvo_qsig4::http_request::sign";

// Pads to two digits, so 9 becomes "09"; the date formats depend on fixed widths.
std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// Rounds down to the second, so half a second before the epoch becomes 23:59:59 of the day before.
// gmtime_r writes into the local tm instead of a shared buffer, so threads can sign at the same
// time.
std::tm utc(SystemTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

// Declared ahead of its definition because redact needs it.
std::string percent_encode(std::string_view text, bool keep_slash);

// A log text with the session token (raw or query-encoded) taken out.
std::string redact(std::string text, const std::optional<std::string>& token) {
    // An empty needle would match at every position, and the loop below would insert text without
    // end.
    if (!token || token->empty()) return text;
    // Header signing puts the raw token into the canonical text and query signing the encoded one,
    // so both forms are searched: a token "a+b=" also appears as "a%2Bb%3D".
    for (const std::string& needle : {*token, percent_encode(*token, false)}) {
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
            text.replace(pos, needle.size(), "** redacted **");
            // 14 is the length of the replacement. Stepping over it keeps a token such as
            // "redacted" from matching inside the inserted text again and again.
            pos += 14;
        }
    }
    return text;
}

// Keeps the year at four digits, so 987 becomes "0987" and the date stays eight characters long.
std::string year4(int y) {
    std::string s = std::to_string(y);
    while (s.size() < 4) s = "0" + s;
    return s;
}

// Everything outside the unreserved set (and, for paths, the slash) is encoded.
std::string percent_encode(std::string_view text, bool keep_slash) {
    // Upper-case digits here, lower-case ones in hex_encode. Both reach signed text, so changing
    // either case changes the signatures.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: with a signed char, bytes above 0x7F would give negative indexes
    // into hex. The two UTF-8 bytes of é become "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns -1 for anything but a hex digit, which form_decode uses to tell real escapes from a
// stray percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "a+b%2Fc" into "a b/c". An incomplete or invalid escape such as "%4" at the end or "%zz"
// is kept literally and causes no error.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Spaces trimmed at both ends and inner runs of spaces folded; then only tab and visible bytes.
std::expected<std::string, CanonicalRequestError> normalize_header_value(std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Drops a space that follows a space already written, so "a   b" becomes "a b". Tabs are
        // neither folded nor trimmed.
        if (v[i] == ' ' && !out.empty() && out.back() == ' ') continue;
        out += v[i];
    }
    // Looping over unsigned char lets bytes from 0x80 up pass; as signed values they would be
    // below 0x20 and be rejected.
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(CanonicalRequestError(
                CanonicalRequestError::Kind::InvalidHeaderValue,
                std::make_shared<vhttp::HttpError>(
                    vhttp::HttpError::make(vhttp::HttpError::Kind::InvalidHeaderValue))));
    return out;
}

// Gives null both for a missing identity and for one that yields no Credentials, so callers need
// one check for the two cases.
const Credentials* credentials_of(const Identity* identity) {
    return identity ? identity->data<Credentials>() : nullptr;
}

// Reads the environment on each call and ignores case: "TRUE" turns the output on, while "1" does
// not.
bool log_signable_body() {
    const char* v = std::getenv("LOG_SIGNABLE_BODY");
    if (!v) return false;
    std::string s(v);
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
}

}  // namespace

// Writes two characters per byte with the high half first, so byte 15 gives "0f" and a 32-byte
// digest gives 64 characters.
std::string hex_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    // The digest may contain zero bytes, so the string is built with an explicit length.
    return std::string(reinterpret_cast<char*>(md), len);
}

// Key and result are raw bytes, which lets generate_signing_key feed each result in as the next
// key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string format_date_time(SystemTime t) {
    auto tm = utc(t);
    // tm counts years from 1900 and months from 0, so 124 and 0 give "202401".
    return year4(tm.tm_year + 1900) + two(tm.tm_mon + 1) + two(tm.tm_mday) + "T" + two(tm.tm_hour) +
           two(tm.tm_min) + two(tm.tm_sec) + "Z";
}

std::string format_date(SystemTime t) {
    auto tm = utc(t);
    return year4(tm.tm_year + 1900) + two(tm.tm_mon + 1) + two(tm.tm_mday);
}

namespace sign::v4 {

// Chains four HMACs, each result being the key of the next: the prefixed secret signs the date,
// then come region, name and the closing text. The order is part of the scheme, and the values
// must equal those in signing_scope, or the signature will not match the scope sent with it.
std::string generate_signing_key(std::string_view secret, SystemTime time, std::string_view region,
                                 std::string_view name) {
    std::string key = "QELVO4";
    key += secret;
    std::string k1 = hmac_sha256(key, format_date(time));
    // The prefixed copy holds the whole secret, so it is wiped as soon as the first HMAC is done.
    qelvo_credential_types::wipe(key);
    std::string k2 = hmac_sha256(k1, region);
    std::string k3 = hmac_sha256(k2, name);
    std::string out = hmac_sha256(k3, "qelvo4_request");
    // The intermediate keys go too: whoever holds one of them can derive the final key without the
    // secret.
    qelvo_credential_types::wipe(k1);
    qelvo_credential_types::wipe(k2);
    qelvo_credential_types::wipe(k3);
    return out;
}

// The HMAC is taken over the text, and its 32 raw bytes are returned as 64 lower-case hex digits.
std::string calculate_signature(std::string_view signing_key, std::string_view string_to_sign) {
    return hex_encode(hmac_sha256(signing_key, string_to_sign));
}

// The same text goes into the string to sign and into the credential sent with the request, so
// both sides derive the key from equal parts.
std::string signing_scope(SystemTime time, std::string_view region, std::string_view name) {
    return format_date(time) + "/" + std::string(region) + "/" + std::string(name) +
           "/qelvo4_request";
}

// Joins four lines: algorithm, time, scope and hash. The request takes part only through the hash
// of its canonical text.
std::string string_to_sign(SystemTime time, std::string_view region, std::string_view name,
                           std::string_view canonical_request_hash) {
    return std::string(kAlgorithm) + "\n" + format_date_time(time) + "\n" +
           signing_scope(time, region, name) + "\n" + std::string(canonical_request_hash);
}

}  // namespace sign::v4

namespace http_request {

// Only Bytes is hashed here; the other alternatives return a given or fixed text that enters the
// canonical request in the place of a hash.
std::string SignableBody::payload_hash() const {
    if (auto* b = std::get_if<Bytes>(&inner)) return sha256_hex(b->bytes);
    if (std::holds_alternative<UnsignedPayload>(inner)) return std::string(kUnsignedPayload);
    if (auto* p = std::get_if<Precomputed>(&inner)) return p->hash;
    return std::string(kStreamingUnsignedPayloadTrailer);
}

// Without the opt-in, a Bytes body shows only its length, so payload data stays out of the trace
// log.
std::string SignableBody::debug() const {
    if (auto* b = std::get_if<Bytes>(&inner)) {
        if (log_signable_body()) return "Bytes(" + quote(b->bytes) + ")";
        return "Bytes(\"** REDACTED **. To print " + std::to_string(b->bytes.size()) +
               " bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`\")";
    }
    if (std::holds_alternative<UnsignedPayload>(inner)) return "UnsignedPayload";
    if (auto* p = std::get_if<Precomputed>(&inner)) return "Precomputed(" + quote(p->hash) + ")";
    return "StreamingUnsignedPayloadTrailer";
}

std::string SigningSettings::debug() const {
    std::string excluded = "None";
    if (excluded_headers) excluded = "Some(" + qelvo_vennic_types::debug(*excluded_headers) + ")";
    return DebugStruct("SigningSettings")
        .field("percent_encoding_mode",
               percent_encoding_mode == PercentEncodingMode::Double ? "Double" : "Single")
        .field("payload_checksum_kind", payload_checksum_kind == PayloadChecksumKind::XCrvxSha256
                                            ? "XCrvxSha256"
                                            : "NoHeader")
        .field("signature_location",
               signature_location == SignatureLocation::Headers ? "Headers" : "QueryParams")
        .field("expires_in", expires_in
                                 ? "Some(" + qelvo_vennic_types::duration_debug(*expires_in) + ")"
                                 : std::string("None"))
        .field("excluded_headers", excluded)
        .field("uri_path_normalization_mode",
               uri_path_normalization_mode == UriPathNormalizationMode::Enabled ? "Enabled"
                                                                                : "Disabled")
        .field("session_token_mode",
               session_token_mode == SessionTokenMode::Include ? "Include" : "Exclude")
        .field("session_token_name_override",
               qelvo_vennic_types::debug(session_token_name_override))
        .finish();
}

std::string SigningParams::debug() const {
    return DebugStruct("SigningParams")
        .field("identity", identity ? identity->debug() : "None")
        .field("region", quote(region))
        .field("name", quote(name))
        .field("time", quote(format_date_time(time)))
        .field("settings", settings.debug())
        .finish();
}

std::string CanonicalRequestError::display() const {
    switch (kind_) {
        case Kind::InvalidHeaderName:
            return "invalid header name";
        case Kind::InvalidHeaderValue:
            return "invalid header value";
        case Kind::InvalidUri:
            return "the uri was invalid";
        case Kind::UnsupportedIdentityType:
            // Leaves the switch for the return below, which also gives the function a value on
            // every path.
            break;
    }
    return "only QELVO credentials are supported for signing";
}

std::string CanonicalRequestError::debug() const {
    // Indexed by the numeric value of Kind, so the names must stay in the order of the
    // enumerators.
    static constexpr const char* names[] = {"InvalidHeaderName", "InvalidHeaderValue", "InvalidUri",
                                            "UnsupportedIdentityType"};
    std::string kind = names[static_cast<int>(kind_)];
    if (source_) kind += "(" + source_->debug() + ")";
    return DebugStruct("CanonicalRequestError").field("kind", kind).finish();
}

// With neither member set, the error stands for an unsupported identity; debug tests the members
// in the same order.
std::string SigningError::display() const {
    if (internal_) return *internal_;
    if (source_) return "failed to create canonical request";
    return "only 'QELVO credentials' are supported for signing";
}

std::string SigningError::debug() const {
    std::string kind = internal_ ? "Internal(" + quote(*internal_) + ")"
                       : source_
                           ? "FailedToCreateCanonicalRequest { source: " + source_->debug() + " }"
                           : std::string("UnsupportedIdentityType");
    return DebugStruct("SigningError").field("kind", kind).finish();
}

// Only the URI is checked here. Header names and values are copied as given and fail later, in
// CanonicalRequest::from, if they are invalid.
std::expected<SignableRequest, SigningError> SignableRequest::make(
    std::string_view method, std::string_view uri,
    std::vector<std::pair<std::string, std::string>> headers, SignableBody body) {
    auto parsed = vhttp::Uri::parse(uri);
    if (!parsed)
        return std::unexpected(SigningError::failed_to_create_canonical_request(
            CanonicalRequestError(CanonicalRequestError::Kind::InvalidUri,
                                  std::make_shared<vhttp::HttpError>(std::move(parsed.error())))));
    SignableRequest r;
    r.method_ = std::string(method);
    r.uri_ = std::move(*parsed);
    r.headers_ = std::move(headers);
    r.body_ = std::move(body);
    return r;
}

std::string SignableRequest::debug() const {
    std::string hs = "[";
    for (std::size_t i = 0; i < headers_.size(); ++i)
        hs += (i ? ", (" : "(") + quote(headers_[i].first) + ", " +
              (headers_[i].first == "authorization" ||
                       headers_[i].first.find("token") != std::string::npos
                   ? quote("** redacted **")
                   : quote(headers_[i].second)) +
              ")";
    hs += "]";
    return DebugStruct("SignableRequest")
        .field("method", quote(method_))
        .field("uri", quote(uri_->as_string()))
        .field("headers", hs)
        .field("body", body_.debug())
        .finish();
}

// Resolves dot segments and folds repeated slashes: "/a/./b//../c" becomes "/a/c". The result
// starts with a slash, also for empty or relative input.
std::string normalize_uri_path(std::string_view path) {
    if (path.empty()) return "/";
    std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    // Without a dot or a double slash there is nothing to resolve, so the path returns as it is,
    // trailing slash included.
    if (p.find('.') == std::string::npos && p.find("//") == std::string::npos) return p;
    // The views point into p, so p must not change until out has been built.
    std::vector<std::string_view> kept;
    std::string_view rest = p;
    std::size_t start = 0;
    // A start of size() + 1 marks the end. Comparing with <= lets the segment after a final slash,
    // which is empty, pass through once before the loop stops.
    while (start <= rest.size()) {
        auto slash = rest.find('/', start);
        auto seg = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
        start = slash == std::string_view::npos ? rest.size() + 1 : slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the root there is nothing to remove, so "/../x" becomes "/x".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    std::string out;
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    if (out.empty()) out = "/";
    // The loop drops the final slash, so it is put back when the path named a directory: "/a/b/.."
    // keeps only "a" and ends up as "/a/".
    bool dir = p.ends_with("/") || p.ends_with("/.") || p.ends_with("/./") || p.ends_with("/..") ||
               p.ends_with("/../");
    if (dir && !out.ends_with("/")) out += '/';
    return out;
}

std::string percent_encode_path(std::string_view text) {
    return percent_encode(text, true);
}

std::string percent_encode_query(std::string_view text) {
    return percent_encode(text, false);
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" inside a value does not act as
// a separator. Repeated names are kept as separate pairs.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        // Empty pieces vanish, so "a=1&&b" gives ("a", "1") and ("b", ""). A name without an
        // equals sign is later written as "b=" in the canonical query.
        if (piece.empty()) continue;
        // The first equals sign divides the pair, so "k=x=y" has the value "x=y".
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), "");
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return out;
}

// Checks the preconditions first, then collects all headers, picks the signed ones, and builds the
// query last, because in query signing the list of signed headers is itself a parameter.
std::expected<CanonicalRequest, SigningError> CanonicalRequest::from(const SignableRequest& request,
                                                                     const SigningParams& params) {
    using Kind = CanonicalRequestError::Kind;
    const auto& settings = params.settings;
    auto fail = [](Kind k, std::shared_ptr<DynError> src = nullptr) {
        return std::unexpected(SigningError::failed_to_create_canonical_request(
            CanonicalRequestError(k, std::move(src))));
    };
    const Credentials* creds = credentials_of(params.identity);
    if (!creds) return fail(Kind::UnsupportedIdentityType);
    const auto& uri = request.uri();
    if (!uri.authority() || uri.authority()->empty())
        return std::unexpected(
            SigningError::internal("request uri authority must be set for signing"));
    bool query_signing = settings.signature_location == SignatureLocation::QueryParams;
    if (query_signing && !settings.expires_in)
        return std::unexpected(SigningError::internal("presigning requires expires_in"));
    std::string token_header =
        settings.session_token_name_override.value_or("x-crvx-security-token");
    // Header names are stored in lower case and compared exactly, so an override with capitals
    // would never match its own header; it is refused here.
    if (settings.session_token_name_override) {
        auto lowered = vhttp::header_name(token_header);
        if (!lowered || *lowered != token_header)
            return std::unexpected(SigningError::internal(
                "session token name override must be a lower-case header name"));
    }

    CanonicalRequest out;
    out.method = request.method();
    std::string path = uri.path();
    if (path.empty() && uri.scheme()) path = "/";
    if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled)
        path = normalize_uri_path(path);
    // Runs after normalization, so slashes and dots have been resolved by then. The percent sign
    // is encoded as well, which turns "%20" into "%2520".
    if (settings.percent_encoding_mode == PercentEncodingMode::Double)
        path = percent_encode_path(path);
    out.path = std::move(path);
    out.content_sha256 = request.body().payload_hash();
    out.date_time = format_date_time(params.time);

    // Returns a pointer into out.headers, valid only until another header is added there.
    auto find = [&out](std::string_view name) -> std::vector<CanonicalHeader>* {
        for (auto& [n, v] : out.headers)
            if (n == name) return &v;
        return nullptr;
    };
    // Without replace, a repeated name gathers its values in request order; with replace, the
    // signer's value takes over from whatever the request carried.
    auto put = [&](std::string name, CanonicalHeader value, bool replace) {
        if (auto* existing = find(name)) {
            if (replace) existing->clear();
            existing->push_back(std::move(value));
        } else {
            out.headers.emplace_back(std::move(name),
                                     std::vector<CanonicalHeader>{std::move(value)});
        }
    };
    for (const auto& [name, value] : request.headers()) {
        auto n = vhttp::header_name(name);
        if (!n)
            return fail(Kind::InvalidHeaderName,
                        std::make_shared<vhttp::HttpError>(std::move(n.error())));
        auto v = normalize_header_value(value);
        if (!v)
            return std::unexpected(
                SigningError::failed_to_create_canonical_request(std::move(v.error())));
        put(std::move(*n), CanonicalHeader{std::move(*v), false}, false);
    }
    // A host header in the request wins; otherwise one is derived from the authority, because the
    // host has to be signed.
    if (!find("host")) {
        std::string authority = *uri.authority();
        auto at = authority.rfind('@');
        if (at != std::string::npos) authority = authority.substr(at + 1);
        std::string host = authority;
        auto colon = authority.rfind(':');
        // A closing bracket after the last colon means the colon belongs to an IPv6 address:
        // "[::1]" has no port, "[::1]:443" has one. Only the default port of the scheme is
        // dropped, so "https" with 8443 keeps its port.
        if (colon != std::string::npos && authority.find(']', colon) == std::string::npos &&
            uri.scheme()) {
            std::string port = authority.substr(colon + 1);
            if ((*uri.scheme() == "http" && port == "80") ||
                (*uri.scheme() == "https" && port == "443"))
                host = authority.substr(0, colon);
        }
        put("host", CanonicalHeader{host, false}, true);
    }
    // Query signing carries date and token as parameters, so these headers are added for header
    // signing only.
    if (!query_signing) {
        // Replaces a date sent by the caller, since the string to sign and the key are built from
        // params.time.
        put("x-crvx-date", CanonicalHeader{out.date_time, false}, true);
        if (creds->session_token()) {
            auto v = vhttp::header_value(*creds->session_token());
            if (!v)
                return fail(Kind::InvalidHeaderValue,
                            std::make_shared<vhttp::HttpError>(std::move(v.error())));
            put(token_header, CanonicalHeader{*creds->session_token(), true}, true);
        }
        if (settings.payload_checksum_kind == PayloadChecksumKind::XCrvxSha256) {
            auto v = vhttp::header_value(out.content_sha256);
            if (!v)
                return fail(Kind::InvalidHeaderValue,
                            std::make_shared<vhttp::HttpError>(std::move(v.error())));
            put("x-crvx-content-sha256", CanonicalHeader{out.content_sha256, false}, true);
        }
    }
    // Only the names listed here are signed; a header left out stays in out.headers but is not
    // written by display.
    for (const auto& [name, _] : out.headers) {
        if (settings.excluded_headers &&
            std::find(settings.excluded_headers->begin(), settings.excluded_headers->end(), name) !=
                settings.excluded_headers->end())
            continue;
        if (settings.session_token_mode == SessionTokenMode::Exclude && name == token_header)
            continue;
        if (query_signing && (name == "x-crvx-user-agent" || name == "x-crvx-checksum-mode"))
            continue;
        out.signed_headers.headers.push_back(name);
    }
    // Sorting fixes the order both of the joined list and of the header lines in display, whatever
    // order the request had.
    std::sort(out.signed_headers.headers.begin(), out.signed_headers.headers.end());
    for (std::size_t i = 0; i < out.signed_headers.headers.size(); ++i)
        out.signed_headers.formatted += (i ? ";" : "") + out.signed_headers.headers[i];
    if (settings.session_token_mode == SessionTokenMode::Include)
        out.security_token = creds->session_token();

    // Decoding and encoding again gives equal queries one spelling: "+" and "%20" both end up as
    // "%20", and "%2f" as "%2F".
    auto pairs = parse_form_urlencoded(uri.query().value_or(""));
    if (query_signing) {
        out.credential = creds->access_key_id() + "/" +
                         sign::v4::signing_scope(params.time, params.region, params.name);
        // Parts of a second are cut off, so 1500 ms becomes "1".
        out.expires = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(*settings.expires_in).count());
        // Added before the sort so that they are signed in their sorted places. X-Crvx-Signature
        // cannot be among them, as it is computed from this text.
        pairs.emplace_back("X-Crvx-Date", out.date_time);
        pairs.emplace_back("X-Crvx-Expires", out.expires);
        pairs.emplace_back("X-Crvx-Algorithm", std::string(kAlgorithm));
        pairs.emplace_back("X-Crvx-Credential", out.credential);
        pairs.emplace_back("X-Crvx-SignedHeaders", out.signed_headers.formatted);
        if (out.security_token)
            pairs.emplace_back(
                settings.session_token_name_override.value_or("X-Crvx-Security-Token"),
                *out.security_token);
    }
    // Orders by name and then by value, comparing the decoded text; "b=2&a=1&b=1" becomes
    // "a=1&b=1&b=2".
    std::stable_sort(pairs.begin(), pairs.end());
    std::string query;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        query += (i ? "&" : "") + percent_encode_query(pairs[i].first) + "=" +
                 percent_encode_query(pairs[i].second);
    if (!query.empty()) out.params = std::move(query);
    return out;
}

// Writes method, path and query on a line each, then one line per signed header, an empty line,
// the joined names and the payload hash. A missing query still takes up its line.
std::string CanonicalRequest::display() const {
    std::string out = method + "\n" + path + "\n" + params.value_or("") + "\n";
    for (const auto& name : signed_headers.headers) {
        out += name + ":";
        for (const auto& [n, values] : headers) {
            if (n != name) continue;
            // Values of a repeated header share one line, joined by commas without a space.
            for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i].value;
        }
        out += "\n";
    }
    out += "\n" + signed_headers.formatted + "\n" + content_sha256;
    return out;
}

// Both locations share the steps up to the signature and differ only in the instructions they
// return. Errors from CanonicalRequest::from are passed on unchanged.
std::expected<SigningOutput, SigningError> sign(SignableRequest request,
                                                const SigningParams& params) {
    VENNIC_LOG(Level::Trace, kSignTarget, "signing request",
               {{"request", request.debug()}, {"params", params.debug()}});
    const Credentials* creds = credentials_of(params.identity);
    // Checked before the canonical request is built, so a wrong identity shows up as its own error
    // and not as a failure to create that request.
    if (!creds) return std::unexpected(SigningError::unsupported_identity_type());
    auto canonical = CanonicalRequest::from(request, params);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    std::string text = canonical->display();
    // The hash is taken from the full text; redact works on a copy, so the signature still covers
    // the token.
    std::string hash = sha256_hex(text);
    VENNIC_LOG(Level::Trace, kSignTarget, "",
               {{"canonical_request", redact(text, creds->session_token())}});
    std::string key = sign::v4::generate_signing_key(creds->secret_access_key(), params.time,
                                                     params.region, params.name);
    std::string to_sign = sign::v4::string_to_sign(params.time, params.region, params.name, hash);
    std::string signature = sign::v4::calculate_signature(key, to_sign);
    qelvo_credential_types::wipe(key);

    SigningOutput out;
    out.signature = signature;
    const auto& settings = params.settings;
    // A host header derived from the URI is signed but not returned, so the request has to be sent
    // with that same host.
    if (settings.signature_location == SignatureLocation::Headers) {
        out.instructions.headers.push_back({"x-crvx-date", canonical->date_time, false});
        out.instructions.headers.push_back(
            {"authorization",
             std::string(kAlgorithm) + " Credential=" + creds->access_key_id() + "/" +
                 sign::v4::signing_scope(params.time, params.region, params.name) +
                 ", SignedHeaders=" + canonical->signed_headers.formatted +
                 ", Signature=" + signature,
             false});
        // Returned under the same condition that put this header into the canonical request, so a
        // signed checksum header is also sent.
        if (settings.payload_checksum_kind == PayloadChecksumKind::XCrvxSha256)
            out.instructions.headers.push_back(
                {"x-crvx-content-sha256", canonical->content_sha256, false});
        // Returned even when the settings exclude it from signing, because the receiver needs the
        // token to accept temporary credentials. The flag marks the value as sensitive.
        if (creds->session_token())
            out.instructions.headers.push_back(
                {settings.session_token_name_override.value_or("x-crvx-security-token"),
                 *creds->session_token(), true});
    } else {
        VENNIC_LOG(Level::Trace, kSignTarget, "calculated signing parameters",
                   {{"canonical_request", redact(text, creds->session_token())},
                    {"string_to_sign", to_sign}});
        // Values are returned unencoded, so whoever appends them to the URI has to percent-encode
        // them. They repeat what was signed, plus the signature, and the token even if it was
        // excluded.
        auto& p = out.instructions.params;
        p.emplace_back("X-Crvx-Algorithm", std::string(kAlgorithm));
        p.emplace_back("X-Crvx-Credential", canonical->credential);
        p.emplace_back("X-Crvx-Date", canonical->date_time);
        p.emplace_back("X-Crvx-Expires", canonical->expires);
        p.emplace_back("X-Crvx-SignedHeaders", canonical->signed_headers.formatted);
        p.emplace_back("X-Crvx-Signature", signature);
        if (creds->session_token())
            p.emplace_back(settings.session_token_name_override.value_or("X-Crvx-Security-Token"),
                           *creds->session_token());
    }
    return out;
}

}  // namespace http_request

}  // namespace qelvo_qsig4
