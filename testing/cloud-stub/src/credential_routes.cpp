// The stand-in's credential services: instance metadata (session token with TTL, role and
// credentials documents, region), container credentials, and the token service (role
// assumption, signed and checked; web identity), answering in the services' own formats.
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "credential_routes.hpp"
#include "qsig4_verifier.hpp"

namespace kestrion_cloud_stub {

namespace {

// Header names looked up through header() must be written in lower case, because only the
// request's side is lowered before comparing.
constexpr const char* kTtlHeader = "x-qelvo-compvex-metadata-token-ttl-seconds";
constexpr const char* kTokenHeader = "x-qelvo-compvex-metadata-token";
// The closing slash matters: the role name is appended directly, giving
// /latest/meta-data/accid/security-credentials/stub-role for the document itself.
constexpr const char* kRoleListPath = "/latest/meta-data/accid/security-credentials/";
constexpr const char* kRole = "stub-role";

// The result has two characters for each byte asked for, so random_text(8) gives 16 hex digits.
std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        // High half first: byte 0xAF becomes "AF". Reading the bytes as unsigned keeps both
        // indexes within 0 to 15.
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Gives UTC in whole seconds, with any fraction dropped. gmtime_r fills a local struct, so
// concurrent handlers do not share the static buffer that gmtime uses.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Compares without regard to case on the request's side and returns the first match. An absent
// header gives nullopt, which callers can tell from a header with an empty value.
std::optional<std::string> header(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(n[i])) == name[i];
        if (same) return v;
    }
    return std::nullopt;
}

// Returns the decoded value of the first field with this name. A missing field and an empty one
// both give an empty string, so callers can refuse both with one test. Field names are compared as
// sent, without decoding.
std::string form_value(const std::string& body, const std::string& name) {
    std::size_t start = 0;
    // After the last piece start is set to one past the size, which ends the loop. For "A=1" the
    // size is 3 and start becomes 4. An empty body is read once as an empty piece, which has no
    // equals sign and is skipped.
    while (start <= body.size()) {
        auto amp = body.find('&', start);
        auto piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        start = amp == std::string::npos ? body.size() + 1 : amp + 1;
        auto eq = piece.find('=');
        if (eq == std::string::npos || piece.substr(0, eq) != name) continue;
        std::string out;
        auto v = piece.substr(eq + 1);
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '+')
                out.push_back(' ');
            else if (v[i] == '%' && i + 2 < v.size()) {
                // For "%2F" the two digits give 47, a slash, and i moves on by two here and by one
                // in the loop. A percent sign with fewer than two characters after it is copied as
                // it stands.
                out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else
                out.push_back(v[i]);
        }
        return out;
    }
    return {};
}

// One set of temporary credentials. The expiry is already text, so the answer builders place it in
// their documents unchanged.
struct Issued {
    std::string access_key_id, secret, token, expiration;
};

// Shared by the route handlers, which hold it through a shared_ptr and so keep it alive as long as
// the routes exist. The mutex guards metadata_tokens; issue() does not take it.
struct State {
    // Members are initialised in the order they are declared, so keys_ptr has to stay ahead of the
    // reference that is bound to what it points to. The pointer must not be null.
    explicit State(std::shared_ptr<KeyStore> k) : keys_ptr(std::move(k)), keys(*keys_ptr) {}
    std::shared_ptr<KeyStore> keys_ptr;
    KeyStore& keys;
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point> metadata_tokens;

    // Registers the key before returning it, so a client can sign with it as soon as the answer
    // arrives. With the prefix "ASIAVTOK" the id has 8 + 16 = 24 characters. The one-hour expiry
    // is told to the client, while the store receives just the secret and the session token.
    Issued issue(const std::string& prefix) {
        Issued i{prefix + random_text(8), random_text(20), random_text(32),
                 rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1))};
        keys.add(i.access_key_id, IssuedKey{i.secret, i.token});
        return i;
    }
};

Answer text(int status, std::string body, std::string type = "text/plain") {
    Answer a;
    a.status = status;
    a.headers = {{"content-type", std::move(type)}};
    a.body = std::move(body);
    return a;
}

// Serves both the instance metadata and the container routes, which answer with the same document.
// LastUpdated is the time of this answer.
Answer json_credentials(const Issued& i) {
    nlohmann::json j{
        {"Code", "Success"},           {"LastUpdated", rfc3339(std::chrono::system_clock::now())},
        {"Type", "QELVO-HMAC"},        {"AccessKeyId", i.access_key_id},
        {"SecretAccessKey", i.secret}, {"Token", i.token},
        {"Expiration", i.expiration}};
    return text(200, j.dump(), "application/json");
}

Answer vtok_error(int status, const std::string& code, const std::string& message) {
    return text(status,
                "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" +
                    message + "</Message></Error><RequestId>stub-" + random_text(4) +
                    "</RequestId></ErrorResponse>",
                "text/xml");
}

// The action names the wrapping elements, so one function serves both kinds of role assumption:
// AssumeRole gives AssumeRoleResponse around AssumeRoleResult.
Answer vtok_credentials(const std::string& action, const Issued& i) {
    return text(200,
                "<" + action + "Response><" + action + "Result><Credentials><AccessKeyId>" +
                    i.access_key_id + "</AccessKeyId><SecretAccessKey>" + i.secret +
                    "</SecretAccessKey><SessionToken>" + i.token + "</SessionToken><Expiration>" +
                    i.expiration + "</Expiration></Credentials></" + action +
                    "Result><ResponseMetadata><RequestId>stub-" + random_text(4) +
                    "</RequestId></ResponseMetadata></" + action + "Response>",
                "text/xml");
}

}  // namespace

void add_credential_routes(Routes& routes, std::shared_ptr<KeyStore> keys) {
    auto state = std::make_shared<State>(std::move(keys));

    // Instance metadata: a session token first, then documents only with a live token.
    routes.add_route("PUT", "/latest/api/token", [state](const Request& r) {
        auto ttl = header(r, kTtlHeader);
        int seconds = 0;
        try {
            // A missing header counts as 0, and text that is not a number throws and leaves 0, so
            // both fall to the range check below along with values outside 1 to 21600 seconds (six
            // hours).
            seconds = ttl ? std::stoi(*ttl) : 0;
        } catch (...) {
        }
        if (seconds < 1 || seconds > 21600) return text(400, "");
        std::string token = random_text(24);
        {
            std::lock_guard lock(state->mu);
            // The deadline uses the steady clock, so a change of the system time neither lengthens
            // nor shortens a token's life.
            state->metadata_tokens[token] =
                std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        }
        Answer a = text(200, token);
        // The accepted lifetime is sent back under the header name that the request used.
        a.headers.emplace_back(kTtlHeader, std::to_string(seconds));
        return a;
    });
    // Wraps a handler so that it runs only for a request with a live token. Missing, unknown and
    // expired tokens get the same 401.
    auto with_token = [state](std::function<Answer(const Request&)> inner) {
        return [state, inner](const Request& r) {
            auto token = header(r, kTokenHeader);
            {
                std::lock_guard lock(state->mu);
                // The search and the expiry test share one lock because a PUT may be inserting at
                // the same time. The lock ends before the inner handler runs, so that handler may
                // take the mutex itself without deadlock.
                auto it =
                    token ? state->metadata_tokens.find(*token) : state->metadata_tokens.end();
                if (it == state->metadata_tokens.end() ||
                    it->second < std::chrono::steady_clock::now())
                    return text(401, "");
            }
            return inner(r);
        };
    };
    // First of two steps: the client reads the role name here and appends it to this path to fetch
    // the credentials.
    routes.add_route("GET", kRoleListPath,
                     with_token([](const Request&) { return text(200, kRole); }));
    // Each read issues and registers a fresh key, so two reads give different credentials.
    routes.add_route("GET", std::string(kRoleListPath) + kRole, with_token([state](const Request&) {
                         return json_credentials(state->issue("ASIAHOSTMETA"));
                     }));
    routes.add_route("GET", "/latest/meta-data/placement/region",
                     with_token([](const Request&) { return text(200, "xy-stub-1"); }));

    // Container credentials: open, and behind an authorization token.
    routes.add_route("GET", "/container/credentials", [state](const Request&) {
        return json_credentials(state->issue("ASIACONTVEX"));
    });
    routes.add_route("GET", "/container/authorized-credentials", [state](const Request& r) {
        // An absent header compares unequal to the text, so it is refused just like a wrong token.
        if (header(r, "authorization") != "stub-container-token") return text(401, "");
        return json_credentials(state->issue("ASIACONTVEX"));
    });

    // Token service (query protocol): role assumption must be signed by a key handed out here.
    routes.add_route("POST", "/vtok/", [state](const Request& r) {
        std::string action = form_value(r.body, "Action");
        if (action == "AssumeRole") {
            std::string reason;
            // The signature is checked before the fields, so a badly signed request that also
            // lacks RoleArn gets 403, not 400. The verifier's reason becomes the message.
            if (!verify_qsig4(r, state->keys, reason))
                return vtok_error(403, "SignatureDoesNotMatch", reason);
            if (form_value(r.body, "RoleArn").empty() ||
                form_value(r.body, "RoleSessionName").empty())
                return vtok_error(400, "ValidationError",
                                  "RoleArn and RoleSessionName are required");
            return vtok_credentials(action, state->issue("ASIAVTOK"));
        }
        // No signature is needed here, as the caller has no key yet and presents an identity token
        // instead. Any non-empty token is accepted except "invalid", which lets a test provoke the
        // refusal.
        if (action == "AssumeRoleWithWebIdentity") {
            std::string token = form_value(r.body, "WebIdentityToken");
            if (token.empty() || token == "invalid")
                return vtok_error(400, "InvalidIdentityToken",
                                  "the web identity token was refused");
            return vtok_credentials(action, state->issue("ASIAWEBID"));
        }
        return vtok_error(400, "InvalidAction", "unknown action");
    });

    // Single sign-on token service: a refresh grant gives a new access and refresh token.
    routes.add_route("POST", "/oidc/token", [](const Request& r) {
        // With exceptions turned off, bad JSON gives a discarded value. The object test must come
        // before the value() calls, which throw on anything but an object.
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("grantType", "") != "refresh_token" ||
            j.value("clientId", "").empty() || j.value("clientSecret", "").empty())
            return text(400, nlohmann::json{{"error", "invalid_request"}}.dump(),
                        "application/json");
        // A refresh token of "revoked" provokes invalid_grant, as distinct from the
        // invalid_request given for an incomplete request.
        if (j.value("refreshToken", "") == "revoked")
            return text(400, nlohmann::json{{"error", "invalid_grant"}}.dump(), "application/json");
        return text(200,
                    nlohmann::json{{"accessToken", "sso-access-" + random_text(8)},
                                   {"expiresIn", 3600},
                                   {"refreshToken", "sso-refresh-" + random_text(8)},
                                   {"tokenType", "Bearer"}}
                        .dump(),
                    "application/json");
    });

    // Single sign-on portal: role credentials for a bearer token.
    routes.add_route("GET", "/sso/federation/credentials", [state](const Request& r) {
        // The token "expired" provokes the same 401 as a missing or empty one.
        auto token = header(r, "x-crvx-sso_bearer_token");
        if (!token || token->empty() || *token == "expired")
            return text(401,
                        nlohmann::json{{"message", "Session token not found or invalid"}}.dump(),
                        "application/json");
        // Only the presence of both parameter names in the target is checked; their values do not
        // affect the credentials.
        if (r.target.find("role_name=") == std::string::npos ||
            r.target.find("account_id=") == std::string::npos)
            return text(400,
                        nlohmann::json{{"message", "role_name and account_id are required"}}.dump(),
                        "application/json");
        Issued i = state->issue("ASIASSO");
        // This answer carries the expiry as a number of milliseconds since the epoch, so it is
        // worked out here instead of using the text in i.expiration.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                      .count();
        return text(200,
                    nlohmann::json{{"roleCredentials",
                                    {{"accessKeyId", i.access_key_id},
                                     {"secretAccessKey", i.secret},
                                     {"sessionToken", i.token},
                                     {"expiration", ms}}}}
                        .dump(),
                    "application/json");
    });

    // Any signed request can be checked here: 200 with the signer, 403 with the reason.
    routes.add_route("", "/verify", [state](const Request& r) {
        std::string reason;
        // On failure the result is empty and the reason text is what the 403 carries.
        auto v = verify_qsig4(r, state->keys, reason);
        if (!v) return text(403, nlohmann::json{{"error", reason}}.dump(), "application/json");
        return text(
            200,
            nlohmann::json{
                {"access_key_id", v->access_key_id}, {"region", v->region}, {"service", v->service}}
                .dump(),
            "application/json");
    });
}

}  // namespace kestrion_cloud_stub
