#include "credential_routes.hpp"
#include "management_routes.hpp"
#include "qsig4_verifier.hpp"
#include "stub.hpp"

namespace kestrion_cloud_stub {

namespace {

// An empty method stands for any method: " /a" is a key of its own beside "GET /a", and answer()
// looks up both.
std::string key(const std::string& method, const std::string& path) {
    return method + " " + path;
}

}  // namespace

// On failure error is set and nothing is returned. A value of the wrong type, or a j that is not
// an object, makes the JSON library throw, which is caught here and becomes the error text.
std::optional<Answer> Answer::from_json(const nlohmann::json& j, std::string& error) {
    Answer a;
    try {
        a.status = j.value("status", 200);
        if (j.contains("headers"))
            for (auto& [name, value] : j.at("headers").items())
                a.headers.emplace_back(name, value.get<std::string>());
        a.body = j.value("body", std::string());
        a.delay_ms = j.value("delay_ms", 0);
        std::string drop = j.value("drop", std::string("none"));
        if (drop == "before_head")
            a.drop = Drop::BeforeHead;
        else if (drop == "after_head")
            a.drop = Drop::AfterHead;
        else if (drop != "none") {
            error = "drop must be none, before_head or after_head";
            return std::nullopt;
        }
        if (j.contains("stall_after")) a.stall_after = j.at("stall_after").get<std::size_t>();
        if (j.contains("content_length"))
            a.content_length = j.at("content_length").get<std::size_t>();
        a.trickle_bytes = j.value("trickle_bytes", std::size_t{0});
        a.trickle_ms = j.value("trickle_ms", 0);
        // One use by default; 0 means the answer is never used up, as answer() only counts down
        // from values above 0.
        a.times = j.value("times", 1);
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
    if (a.status < 100 || a.status > 999 || a.delay_ms < 0 || a.trickle_ms < 0 || a.times < 0) {
        error = "status, delay_ms, trickle_ms or times out of range";
        return std::nullopt;
    }
    return a;
}

nlohmann::json ConnectionInfo::to_json() const {
    return {{"id", id},
            {"offered_ciphers", offered_ciphers},
            {"offered_groups", offered_groups},
            {"offered_versions", offered_versions},
            {"offered_alpn", offered_alpn},
            {"version", version},
            {"cipher", cipher},
            {"alpn", alpn}};
}

// Appends to the queue, so a second call for the same method and path adds answers after those
// still waiting.
void Routes::script(const std::string& method, const std::string& path,
                    std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    auto& q = scripts_[key(method, path)];
    for (auto& a : answers) q.push_back(std::move(a));
}

void Routes::add_route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(mu_);
    handlers_[key(method, path)] = std::move(handler);
}

void Routes::add_control(const std::string& method, const std::string& path,
                         ControlHandler handler) {
    std::lock_guard lock(mu_);
    controls_[key(method, path)] = std::move(handler);
}

// Needs an exact match of method and path. No value means that no such control exists, which the
// server turns into a 404.
std::optional<std::pair<int, std::string>> Routes::control(const std::string& method,
                                                           const std::string& path,
                                                           const std::string& body) {
    ControlHandler handler;
    {
        std::lock_guard lock(mu_);
        auto it = controls_.find(key(method, path));
        if (it == controls_.end()) return std::nullopt;
        handler = it->second;
    }
    return handler(body);
}

// Clears scripts and logged requests only; handlers, controls and recorded connections stay.
void Routes::reset() {
    std::lock_guard lock(mu_);
    scripts_.clear();
    requests_.clear();
}

Answer Routes::answer(const Request& request) {
    RouteHandler handler;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        // From the most to the least specific key. A used-up queue is passed over, so once the
        // script for "GET /a" is empty, one for "*" can answer, and after that a handler.
        for (const auto& k : {key(request.method, request.path), key("", request.path),
                              key(request.method, "*"), key("", "*")}) {
            auto it = scripts_.find(k);
            if (it == scripts_.end() || it->second.empty()) continue;
            Answer a = it->second.front();
            // Counts down in the queue, not in the copy already taken. With times 2, the first
            // request leaves 1 and the second reaches 0 and removes the answer.
            if (a.times > 0 && --it->second.front().times == 0) it->second.pop_front();
            return a;
        }
        for (const auto& k : {key(request.method, request.path), key("", request.path)}) {
            auto it = handlers_.find(k);
            if (it != handlers_.end()) {
                handler = it->second;
                break;
            }
        }
    }
    // Runs without the lock, so a handler may call back into Routes without blocking on itself,
    // and a slow one does not hold up other users.
    if (handler) return handler(request);
    Answer none;
    none.status = 404;
    none.headers = {{"content-type", "application/json"}};
    none.body =
        nlohmann::json{{"message", "no answer for " + request.method + " " + request.path}}.dump();
    return none;
}

void Routes::record_connection(const ConnectionInfo& info) {
    std::lock_guard lock(mu_);
    connections_[info.id] = info;
}

nlohmann::json Routes::requests_json() const {
    std::lock_guard lock(mu_);
    auto out = nlohmann::json::array();
    for (const auto& r : requests_) {
        nlohmann::json headers = nlohmann::json::array();
        // Name and value go out as a two-element array, not as an object member, so repeated
        // headers and their order survive.
        for (const auto& [n, v] : r.headers) headers.push_back({n, v});
        out.push_back({{"connection", r.connection},
                       {"method", r.method},
                       {"target", r.target},
                       {"headers", headers},
                       {"body", r.body}});
    }
    return out;
}

nlohmann::json Routes::connections_json() const {
    std::lock_guard lock(mu_);
    auto out = nlohmann::json::array();
    for (const auto& [id, c] : connections_) out.push_back(c.to_json());
    return out;
}

void add_builtin_routes(Routes& routes) {
    // The service stand-ins (management, token, single sign-on, instance metadata, container
    // credentials) register their operations here as they are built.
    auto keys = std::make_shared<KeyStore>();
    // Both sets get the same KeyStore, so a key added by one can be found by the other.
    add_credential_routes(routes, keys);
    add_management_routes(routes, keys);
}

}  // namespace kestrion_cloud_stub
