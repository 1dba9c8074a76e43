// The cloud stand-in's answers: what a scripted or built-in route sends back, and how (delay,
// dropped connection, stalled or trickled body, a body shorter than its Content-Length).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrion_cloud_stub {

struct Request {
    std::uint64_t connection = 0;
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct Answer {
    enum class Drop { None, BeforeHead, AfterHead };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delay_ms = 0;
    Drop drop = Drop::None;
    // Send this many body bytes, then nothing more until the client gives up.
    std::optional<std::size_t> stall_after;
    // Announced length in place of the body's own; a larger one ends the connection after the
    // (then short) body.
    std::optional<std::size_t> content_length;
    // Send the body in pieces of this many bytes, one every trickle_ms.
    std::size_t trickle_bytes = 0;
    int trickle_ms = 0;
    // How often this answer is given before the next one in line; 0 means always.
    int times = 1;

    static std::optional<Answer> from_json(const nlohmann::json& j, std::string& error);
};

// A built-in service route: later service stand-ins register one per operation they serve.
using RouteHandler = std::function<Answer(const Request&)>;
// A control request of a service stand-in (its state, such as issued keys or clusters): the
// status and JSON body to answer, given the request's body.
using ControlHandler = std::function<std::pair<int, std::string>(const std::string& body)>;

struct ConnectionInfo {
    std::uint64_t id = 0;
    std::vector<std::string> offered_ciphers;
    std::vector<int> offered_groups;
    std::vector<std::string> offered_versions;
    std::vector<std::string> offered_alpn;
    std::string version;
    std::string cipher;
    std::string alpn;
    nlohmann::json to_json() const;
};

// Scripts, built-in routes and the record of what clients sent; shared by the listeners.
class Routes {
  public:
    // Scripted answers for METHOD PATH ("" method: any; "*" path: any), used in order.
    void script(const std::string& method, const std::string& path, std::vector<Answer> answers);
    void add_route(const std::string& method, const std::string& path, RouteHandler handler);
    void add_control(const std::string& method, const std::string& path, ControlHandler handler);
    std::optional<std::pair<int, std::string>> control(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body);
    void reset();

    Answer answer(const Request& request);
    void record_connection(const ConnectionInfo& info);
    nlohmann::json requests_json() const;
    nlohmann::json connections_json() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::deque<Answer>> scripts_;
    std::map<std::string, RouteHandler> handlers_;
    std::map<std::string, ControlHandler> controls_;
    std::vector<Request> requests_;
    std::map<std::uint64_t, ConnectionInfo> connections_;
};

// Registers the service routes the stand-in serves without a script.
void add_builtin_routes(Routes& routes);

}  // namespace kestrion_cloud_stub
