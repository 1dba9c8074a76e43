// The stand-in's HSM management service: DescribeClusters over the JSON protocol, signed by a
// key the stand-in knows (handed out by its credential services or registered through the
// control port) and checked by its own verifier.
//
// Control requests:
//   POST /keys {"access_key_id", "secret", "session_token"?}: accept requests signed with it.
//   POST /describe-clusters {"clusters": [...], "throttle": N}: the clusters the service knows
//     (cluster objects in the service's own form) and how many requests to refuse with
//     ThrottlingException first.
// Cluster identifiers that stand for a failure: cluster-denied, cluster-internal,
// cluster-invalid, cluster-service and cluster-tag (the modelled exceptions),
// cluster-unmodelled (an error code outside them), cluster-malformed (a cut-off body) and
// cluster-nolist (an answer without a cluster list).
#include <atomic>
#include <mutex>

#include "management_routes.hpp"

namespace kestrion_cloud_stub {

namespace {

// Both constants are compared whole and with case: a content type with a charset added, for
// example, does not match.
constexpr const char* kTarget = "TolvarApiService.DescribeClusters";
constexpr const char* kContentType = "application/x-crvx-json-1.1";

// The name passed in must be lower case, since only the request's names are lowered. The first
// match wins, and nullopt means the header is absent.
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

// The mutex guards clusters and throttle, which control requests change while service requests
// read them. The request counter is atomic because answers are built both with and without that
// lock held.
struct State {
    std::shared_ptr<KeyStore> keys;
    std::mutex mu;
    nlohmann::json clusters = nlohmann::json::array();
    int throttle = 0;
    std::atomic<unsigned> request_ids{0};
};

// Numbers answers from stub-mgmt-1 upwards, errors included. It must not lock the state's mutex,
// because describe_clusters calls it while holding that lock.
Answer json_answer(State& s, int status, std::string body) {
    Answer a;
    a.status = status;
    a.headers = {{"content-type", kContentType},
                 {"x-crvnx-requestid", "stub-mgmt-" + std::to_string(++s.request_ids)}};
    a.body = std::move(body);
    return a;
}

Answer service_error(State& s, int status, const std::string& code, const std::string& message) {
    return json_answer(
        s, status,
        nlohmann::json{{"__type", "com.qelvo.kestrionv2#" + code}, {"Message", message}}.dump());
}

// Checks run in a fixed order: target, content type, signature, signed service, body, failure
// identifiers, throttle, then the lookup. A request refused at an early step does not use up one
// of the throttled answers.
Answer describe_clusters(State& s, const Request& r) {
    // An absent header compares unequal to the constant, so it is refused too.
    if (header(r, "x-crvx-target") != kTarget)
        return service_error(s, 400, "UnknownOperationException", "unknown target");
    if (header(r, "content-type") != kContentType)
        return service_error(s, 400, "SerializationException", "wrong content type");
    std::string reason;
    auto signer = verify_qsig4(r, *s.keys, reason);
    if (!signer) return service_error(s, 403, "InvalidSignatureException", reason);
    // A signature can be valid and still name another service, so the service is checked
    // separately once the signer is known.
    if (signer->service != "kestrion")
        return service_error(s, 403, "InvalidSignatureException",
                             "signed for service " + signer->service);
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return service_error(s, 400, "SerializationException", "the body is not a JSON object");
    std::vector<std::string> ids;
    try {
        // Without a filter ids stays empty. A clusterIds that is not a list, or that holds
        // something other than text, makes get() throw and is answered with 400.
        if (body.contains("Filters") && body["Filters"].contains("clusterIds"))
            ids = body["Filters"]["clusterIds"].get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return service_error(s, 400, "SerializationException", "clusterIds is not a text list");
    }
    // The first failure identifier in request order decides: cluster-tag followed by
    // cluster-denied gives the tag exception. Ordinary identifiers in the same request are then
    // not looked up.
    for (const auto& id : ids) {
        if (id == "cluster-denied")
            return service_error(s, 400, "KestrionAccessDeniedException",
                                 "you may not describe this cluster");
        if (id == "cluster-internal")
            return service_error(s, 500, "KestrionInternalFailureException", "the service failed");
        if (id == "cluster-invalid")
            return service_error(s, 400, "KestrionInvalidRequestException",
                                 "the cluster filter is not valid");
        if (id == "cluster-service")
            return service_error(s, 400, "KestrionServiceException", "the service is unavailable");
        if (id == "cluster-tag")
            return service_error(s, 400, "KestrionTagException", "the tag is not valid");
        if (id == "cluster-unmodelled")
            return service_error(s, 400, "ResourceNotFoundException", "no such thing");
        // Sent with status 200 and the usual headers, so the client meets the fault only when it
        // parses the body.
        if (id == "cluster-malformed") return json_answer(s, 200, R"({"Clusters":[{"Hsms":[)");
        if (id == "cluster-nolist") return json_answer(s, 200, "{}");
    }
    // Held to the end, so testing and lowering the throttle count is one step and the cluster list
    // cannot change during the search. With a throttle of 2, two requests are refused and the
    // third is answered.
    std::lock_guard lock(s.mu);
    if (s.throttle > 0) {
        --s.throttle;
        return service_error(s, 400, "ThrottlingException", "Rate exceeded");
    }
    // Clusters come back in the order they were configured, not the order asked for. Unknown
    // identifiers are left out, one asked for twice returns its cluster twice, and a request
    // without identifiers gets an empty list.
    auto found = nlohmann::json::array();
    for (const auto& c : s.clusters)
        for (const auto& id : ids)
            if (c.value("ClusterId", "") == id) found.push_back(c);
    return json_answer(s, 200, nlohmann::json{{"Clusters", found}}.dump());
}

}  // namespace

// The key store must not be null, as it is dereferenced for each signature check. Both control
// handlers and the service share one state, so changes apply from the next request.
void add_management_routes(Routes& routes, std::shared_ptr<KeyStore> keys) {
    auto state = std::make_shared<State>();
    state->keys = std::move(keys);
    routes.add_route("POST", "/",
                     [state](const Request& r) { return describe_clusters(*state, r); });
    routes.add_control("POST", "/keys", [state](const std::string& body) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        // The fields are tested for presence before being indexed, because indexing a missing
        // field would insert a null, and for text because the conversion below would throw
        // otherwise.
        if (j.is_discarded() || !j.is_object() || !j.contains("access_key_id") ||
            !j.contains("secret") || !j["access_key_id"].is_string() || !j["secret"].is_string())
            return std::pair<int, std::string>(400,
                                               R"({"error":"expected access_key_id and secret"})");
        state->keys->add(j["access_key_id"], IssuedKey{j["secret"], j.value("session_token", "")});
        return std::pair<int, std::string>(200, "{}");
    });
    routes.add_control("POST", "/describe-clusters", [state](const std::string& body) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() ||
            (j.contains("clusters") && !j["clusters"].is_array()))
            return std::pair<int, std::string>(
                400, R"({"error":"expected {\"clusters\": [...], \"throttle\"?: N}"})");
        // Both settings change under one lock, so no request sees the new clusters with the old
        // throttle count.
        std::lock_guard lock(state->mu);
        // Leaving out clusters keeps the present list, whereas leaving out throttle sets the count
        // back to 0.
        if (j.contains("clusters")) state->clusters = j["clusters"];
        state->throttle = j.value("throttle", 0);
        return std::pair<int, std::string>(200, "{}");
    });
}

}  // namespace kestrion_cloud_stub
