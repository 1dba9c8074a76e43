/*
 * Recomputes a request's signature from the request and the stored secret, and accepts the request
 * when the result equals the signature it carries. The signature's parts come from the query when
 * it holds X-Crvx-Signature, else from the authorization header; after that both forms share one
 * path. The request is put into a canonical text, hashed, and signed with a key derived step by
 * step from the secret. A refusal sets reason and returns nothing. KeyStore hands out the secrets
 * under a mutex, and a key must be in it before a request signed with that key arrives.
 */
#include "qsig4_verifier.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kestrion_cloud_stub {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xF]);
    }
    return out;
}

std::string digest_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return to_hex(md, n);
}

// Returns the raw 32 bytes, not hex, since verify_qsig4 uses one result as the key of the next
// step. The length is given to the string because the bytes may include zeros.
std::string mac(const std::string& key, const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Both sides must encode byte for byte alike, so hex digits are upper case and a space becomes
// %20, not a plus. With slash_too "a b/c" gives "a%20b%2Fc"; without it, as for paths, the slash
// stays.
std::string uri_encode(const std::string& s, bool slash_too) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (unreserved(c) || (!slash_too && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// A percent sign without two hex digits after it is kept as it stands, so "%zz" stays "%zz" and
// stoi never gets text it would throw on.
std::string url_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Yields at least one piece: an empty string gives one empty piece, and "a,,b" gives three.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// Dot segments and empty segments removed, a trailing slash kept.
std::string clean_path(std::string p) {
    if (p.empty()) return "/";
    if (p[0] != '/') p = "/" + p;
    std::vector<std::string> segs;
    for (auto& seg : split(p, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Above the root there is nothing to remove, so "/../a" becomes "/a".
            if (!segs.empty()) segs.pop_back();
        } else {
            segs.push_back(seg);
        }
    }
    std::string out;
    for (auto& seg : segs) out += "/" + seg;
    if (out.empty()) return "/";
    // A last segment of one or two dots names a directory, so "/a/b/.." becomes "/a/", while
    // "/a/../b" becomes "/b".
    bool dir = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
    if (dir) out += "/";
    return out;
}

// Trims both ends and folds inner runs to one space: "  a   b " gives "a b". Spaces alone give an
// empty string.
std::string fold_spaces(std::string v) {
    auto b = v.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    v = v.substr(b, v.find_last_not_of(' ') - b + 1);
    std::string out;
    for (char c : v)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out.push_back(c);
    return out;
}

}  // namespace

void KeyStore::add(const std::string& access_key_id, IssuedKey key) {
    std::lock_guard lock(mu_);
    keys_[access_key_id] = std::move(key);
}

// Returns a copy, so the caller can go on using the key after the lock is released.
std::optional<IssuedKey> KeyStore::find(const std::string& access_key_id) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(access_key_id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<Verified> verify_qsig4(const Request& request, const KeyStore& keys,
                                     std::string& reason) {
    // Names are lowered for lookup, and the multimap keeps repeated headers in the order they
    // came.
    std::multimap<std::string, std::string> headers;
    for (const auto& [n, v] : request.headers) headers.emplace(lower(n), v);
    auto header = [&](const std::string& n) -> std::optional<std::string> {
        auto it = headers.find(n);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    };

    // Counts on path being the part of target before the question mark: for "/a?x=1" the path has
    // 2 characters and the query starts at index 3.
    std::string query = request.target.size() > request.path.size()
                            ? request.target.substr(request.path.size() + 1)
                            : std::string();
    std::vector<std::pair<std::string, std::string>> params;
    for (auto& piece : split(query, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        params.emplace_back(url_decode(piece.substr(0, eq)),
                            eq == std::string::npos ? "" : url_decode(piece.substr(eq + 1)));
    }
    auto param = [&](const std::string& n) -> std::optional<std::string> {
        for (auto& [k, v] : params)
            if (k == n) return v;
        return std::nullopt;
    };

    std::string credential, signed_list, signature, date;
    bool presigned = param("X-Crvx-Signature").has_value();
    if (presigned) {
        credential = param("X-Crvx-Credential").value_or("");
        signed_list = param("X-Crvx-SignedHeaders").value_or("");
        signature = *param("X-Crvx-Signature");
        date = param("X-Crvx-Date").value_or("");
        // A signature cannot cover itself, so it leaves the canonical query; the other parameters
        // stay in and are signed.
        std::erase_if(params, [](auto& p) { return p.first == "X-Crvx-Signature"; });
    } else {
        auto auth = header("authorization");
        if (!auth || auth->rfind("QELVO4-HMAC-SHA256 ", 0) != 0) {
            reason = "missing or foreign authorization";
            return std::nullopt;
        }
        // 19 is the length of the scheme name with its space.
        for (auto part : split(auth->substr(19), ',')) {
            auto b = part.find_first_not_of(' ');
            if (b == std::string::npos) continue;
            part = part.substr(b);
            auto eq = part.find('=');
            if (eq == std::string::npos) continue;
            auto key = part.substr(0, eq), value = part.substr(eq + 1);
            if (key == "Credential") credential = value;
            if (key == "SignedHeaders") signed_list = value;
            if (key == "Signature") signature = value;
        }
        date = header("x-crvx-date").value_or("");
    }
    auto scope = split(credential, '/');
    // The scope reads id/day/region/service/qelvo4_request. The day must equal the first 8 of the
    // date's 16 characters, because the key is derived from the day while the full date goes into
    // the signed text.
    if (scope.size() != 5 || scope[4] != "qelvo4_request" || date.size() != 16 ||
        date.substr(0, 8) != scope[1]) {
        reason = "malformed credential scope";
        return std::nullopt;
    }
    auto key = keys.find(scope[0]);
    if (!key) {
        reason = "unknown access key";
        return std::nullopt;
    }
    // Only keys stored with a token need one. A token that was not sent compares unequal, so it is
    // refused like a wrong one.
    if (!key->session_token.empty()) {
        auto sent = presigned ? param("X-Crvx-Security-Token") : header("x-crvx-security-token");
        if (sent != key->session_token) {
            reason = "session token missing or wrong";
            return std::nullopt;
        }
    }

    // Makes the result independent of the order in the URL. Pairs sort by name, then value:
    // b=2&a=2&a=1 becomes a=1&a=2&b=2.
    std::sort(params.begin(), params.end());
    std::string canonical_query;
    for (auto& [k, v] : params)
        canonical_query +=
            (canonical_query.empty() ? "" : "&") + uri_encode(k, true) + "=" + uri_encode(v, true);

    std::string canonical_headers;
    auto names = split(signed_list, ';');
    if (std::find(names.begin(), names.end(), "host") == names.end()) {
        reason = "host is not signed";
        return std::nullopt;
    }
    for (auto& n : names) {
        // Names are looked up as listed, against lower-case keys, so a listed "X-Foo" is not
        // found. Values of a repeated header are joined with commas in order of arrival.
        auto range = headers.equal_range(n);
        if (range.first == range.second) {
            reason = "signed header " + n + " was not sent";
            return std::nullopt;
        }
        std::string values;
        for (auto it = range.first; it != range.second; ++it)
            values += (values.empty() ? "" : ",") + fold_spaces(it->second);
        canonical_headers += n + ":" + values + "\n";
    }
    // A presigned request signs this fixed word in place of a body hash.
    std::string payload = presigned
                              ? "UNSIGNED-PAYLOAD"
                              : header("x-crvx-content-sha256").value_or(digest_hex(request.body));
    // The path is not decoded first, so a %20 in it is encoded again, to %2520. canonical_headers
    // already ends in a line break, so the one added here leaves a blank line before the signed
    // list.
    std::string canonical = request.method + "\n" + uri_encode(clean_path(request.path), false) +
                            "\n" + canonical_query + "\n" + canonical_headers + "\n" + signed_list +
                            "\n" + payload;
    std::string to_sign = "QELVO4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/" + scope[2] + "/" +
                          scope[3] + "/qelvo4_request\n" + digest_hex(canonical);
    // Each step binds the key to one more part of the scope. Raw bytes pass from step to step;
    // only the final MAC is turned into hex, in lower case, which the client's signature must
    // match.
    std::string k = mac("QELVO4" + key->secret, scope[1]);
    k = mac(k, scope[2]);
    k = mac(k, scope[3]);
    k = mac(k, "qelvo4_request");
    std::string raw = mac(k, to_sign);
    std::string expected = to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    if (expected != signature) {
        reason = "signature does not match";
        return std::nullopt;
    }
    return Verified{scope[0], scope[2], scope[3]};
}

}  // namespace kestrion_cloud_stub
