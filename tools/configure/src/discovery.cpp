// Cluster discovery: one DescribeClusters call (repeated once after a dispatch or response
// failure) on the tool's single-threaded runtime, each call cut off after 10 seconds.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <map>
#include <unordered_set>

#include <setwright/discovery.hpp>

#include "qelvo_config/loader.hpp"
#include "qelvo_sdk_kestrionv2/client.hpp"

namespace setwright::discovery {

namespace asio = boost::asio;
namespace kv2 = qelvo_sdk_kestrionv2;
using Kind = CommonApiErrorKind::Kind;
using Filters = std::map<std::string, std::vector<std::string>>;

// The kinds not listed here, such as UserError or ResponseError, return their text unchanged, so
// whoever builds such an error must supply wording that can be shown to the user. The text of
// MissingHsms and OperationTimeout is never shown.
std::string CommonApiErrorKind::message() const {
    switch (kind) {
        case Kind::InvalidEndpointUri:
            return "Endpoint " + text +
                   " is an invalid URI. Please supply a valid endpoint argument to the script.";
        case Kind::EndpointError:
            return "Invalid endpoint or region: " + text;
        case Kind::MissingHsms:
            return "There must be at least one non-deleted hsm in the cluster.";
        case Kind::OperationTimeout:
            return "Kestrion API call timed out.";
        default:
            return text;
    }
}

// An API error is wrapped in single quotes, so a timeout reads 'Kestrion API call timed out.' with
// the quotes included. The other two errors are plain sentences.
std::string DescribeClustersError::message() const {
    if (const auto* api = std::get_if<CommonApiErrorKind>(&error)) {
        return "'" + api->message() + "'";
    }
    if (const auto* multiple = std::get_if<MultipleClusters>(&error)) {
        return "Expected only one cluster but received " + std::to_string(multiple->count) + ".";
    }
    // The two alternatives tested above are ruled out by now. std::get throws if the variant holds
    // something else, so a new alternative needs its own branch before this line.
    const auto& missing = std::get<NoSuchCluster>(error);
    return "Unable to find '" + missing.cluster_id + "' in '" + missing.region +
           "'. Verify the cluster id and the region.";
}

std::string DescribeClustersError::debug() const {
    // The numeric value of the kind is the index into this table, so the names must stand in the
    // order of the enumerators. A kind added to the enum needs its name at the same position.
    static constexpr const char* kNames[] = {
        "UserError",     "KestrionServiceError", "DescribeClustersFailure", "InternalError",
        "ResponseError", "InvalidEndpointUri",   "EndpointError",           "InvalidRequest",
        "MissingHsms",   "OperationTimeout"};
    if (const auto* api = std::get_if<CommonApiErrorKind>(&error)) {
        std::string name = kNames[static_cast<int>(api->kind)];
        // These two kinds carry no text, so they print as a bare name, as in
        // CommonApiError(OperationTimeout). The others add their quoted text in inner parentheses.
        if (api->kind == Kind::MissingHsms || api->kind == Kind::OperationTimeout)
            return "CommonApiError(" + name + ")";
        return "CommonApiError(" + name + "(" + qelvo_vennic_types::quote(api->text) + "))";
    }
    if (const auto* multiple = std::get_if<MultipleClusters>(&error))
        return "MultipleClusters(" + std::to_string(multiple->count) + ")";
    const auto& missing = std::get<NoSuchCluster>(error);
    return "NoSuchCluster(" + qelvo_vennic_types::quote(missing.cluster_id) + ", " +
           qelvo_vennic_types::quote(missing.region) + ")";
}

namespace {

DescribeClustersError api_error(Kind kind, std::string text = {}) {
    return DescribeClustersError{CommonApiErrorKind{kind, std::move(text)}};
}

template <class T>
using Result = std::expected<T, DescribeClustersError>;

// An explicit region wins and is used as given, without a check. Otherwise the default provider
// chain is asked, and the fixed region at the end applies only when the chain finds nothing.
asio::awaitable<qelvo_config::Region> get_qelvo_region(std::optional<std::string> region) {
    if (region) co_return qelvo_config::Region(*region);
    auto found = co_await qelvo_config::RegionProviderChain::default_chain(
                     qelvo_config::ProviderConfig::default_config())
                     .region()
                     .get();
    co_return found ? *found : qelvo_config::Region("xy-east-1");
}

// Loads the shared settings first and then lays the region and the optional endpoint over them, so
// the values chosen by this tool replace the loaded ones. Both failures come back as errors that
// get_clusters never sees, so neither is retried.
asio::awaitable<Result<kv2::config::Config>> create_config(qelvo_config::Region region,
                                                           std::optional<std::string> endpoint) {
    qelvo_config::ConfigLoader loader;
    loader.behavior_version = qelvo_config::BehaviorVersion::v2025_01_17();
    auto shared = co_await std::move(loader).load();
    // The loader fails only on a retry setting it cannot read; that is the user's to mend.
    if (!shared) co_return std::unexpected(api_error(Kind::UserError, shared.error().display()));
    auto builder = kv2::config::Builder::from(*shared);
    builder.set_region(region);
    if (endpoint) {
        // An endpoint that was given but is empty counts as invalid instead of being treated as
        // not given. The error carries the text as typed, and message() puts it into its sentence.
        if (endpoint->empty() || !qelvo_vennic_runtime_api::http::Uri::parse(*endpoint))
            co_return std::unexpected(api_error(Kind::InvalidEndpointUri, *endpoint));
        builder.set_endpoint_url(*endpoint);
    }
    co_return std::move(builder).build();
}

// Turns the SDK's error into the kind that get_clusters uses to decide on a second attempt. Only
// InternalError and ResponseError lead to a retry there, so moving a case to another kind also
// changes the retry behaviour.
DescribeClustersError from_sdk_error(const kv2::client::DescribeClustersResult::error_type& e) {
    using K = std::decay_t<decltype(e)>::Kind;
    switch (e.kind()) {
        case K::ConstructionFailure:
            return api_error(Kind::InvalidRequest, "failed to construct request");
        case K::TimeoutError:
            return api_error(Kind::OperationTimeout);
        case K::DispatchFailure: {
            const auto* c = e.as_dispatch_failure();
            // The order matters when a failure answers yes to more than one question: timeout
            // comes before user, and user before io. A timeout found here gets the same kind as
            // the tool's own deadline and is not retried. A failure with no detail, or one
            // matching none of the three, ends up as InternalError.
            if (c && c->is_timeout()) return api_error(Kind::OperationTimeout);
            if (c && c->is_user()) return api_error(Kind::UserError, "dispatch failure");
            if (c && c->is_io()) return api_error(Kind::EndpointError, "dispatch failure");
            return api_error(Kind::InternalError, "dispatch failure");
        }
        case K::ResponseError:
            return api_error(Kind::ResponseError, "response error");
        case K::ServiceError:
            return api_error(Kind::KestrionServiceError, e.as_service_error()->display());
    }
    // Reached only if the SDK reports a kind without a case above; it is then handled like an
    // unclassified dispatch failure and retried once.
    return api_error(Kind::InternalError, "dispatch failure");
}

// The management client behind the one operation discovery needs.
class KestrionClient {
  public:
    explicit KestrionClient(kv2::Client client) : client_(std::move(client)) {}

    // Runs the request and a deadline timer side by side on the same executor and sleeps until one
    // of them sets its flag in the shared Race. The result is the output, a translated SDK error
    // or OperationTimeout.
    asio::awaitable<Result<kv2::client::DescribeClustersOutput>> describe_clusters(
        Filters filters, std::uint64_t timeout_seconds) const {
        auto ex = co_await asio::this_coro::executor;
        struct Race {
            // This timer never runs out by itself. It serves as an event: cancelling it wakes the
            // coroutine that waits on it.
            explicit Race(asio::any_io_executor ex)
                : wake(ex, asio::steady_timer::time_point::max()) {}
            std::optional<kv2::client::DescribeClustersResult> answer;
            bool expired = false;
            asio::steady_timer wake;
            asio::cancellation_signal drop;
        };
        // Shared ownership is needed because the completion handlers may run after this coroutine
        // has returned. Each handler holds its own reference, which keeps the flags, the wake
        // timer and the cancellation signal alive.
        auto race = std::make_shared<Race>(ex);
        auto send = client_.describe_clusters().set_filters(std::move(filters));
        // Binding the slot to the completion handler lets drop.emit() below reach the running
        // request. The request starts as a separate coroutine, so this one is free to wait for
        // either outcome.
        asio::co_spawn(ex, std::move(send).send(),
                       asio::bind_cancellation_slot(
                           race->drop.slot(),
                           [race](std::exception_ptr error, kv2::client::DescribeClustersResult r) {
                               if (!error) race->answer.emplace(std::move(r));
                               race->wake.cancel();
                           }));
        // The deadline's handler may already be queued when the answer wins: it touches only
        // the shared state.
        asio::steady_timer deadline(ex);
        deadline.expires_after(std::chrono::seconds(timeout_seconds));
        deadline.async_wait([race](boost::system::error_code ec) {
            // Cancelling the deadline also runs this handler, but with an error code set. Only a
            // real expiry may mark the race as expired.
            if (!ec) {
                race->expired = true;
                race->wake.cancel();
            }
        });
        boost::system::error_code ec;
        // A cancelled wait reports operation_aborted, which redirect_error stores in ec instead of
        // throwing. The flags, not ec, decide whether to go on. On the single-threaded runtime no
        // handler can run between the test and the start of the wait, so a wake-up is not lost.
        while (!race->answer && !race->expired)
            co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        deadline.cancel();
        // An answer that is ready when the deadline passes is taken.
        if (race->answer) {
            // The first dereference opens the optional, the second the SDK result inside it.
            if (*race->answer) co_return std::move(**race->answer);
            co_return std::unexpected(from_sdk_error(race->answer->error()));
        }
        // A coroutine started by co_spawn reacts by default only to terminal cancellation, so a
        // weaker type would leave the request running.
        race->drop.emit(asio::cancellation_type::terminal);
        co_return std::unexpected(api_error(Kind::OperationTimeout));
    }

  private:
    kv2::Client client_;
};

Filters get_single_cluster_filter(const std::string& cluster_id) {
    return {{"clusterIds", {cluster_id}}};
}

// Makes a second attempt only for InternalError and ResponseError. Each attempt has its own limit
// of 10 seconds: a first call that fails after 9 seconds followed by one that times out takes
// about 19 seconds, while a first call that times out ends the matter after 10.
asio::awaitable<Result<std::vector<kv2::types::Cluster>>> get_clusters(
    const KestrionClient& client, const std::string& cluster_id) {
    constexpr std::uint64_t kTimeout = 10;
    auto filters = get_single_cluster_filter(cluster_id);
    // The filters are copied here and moved only in the second call, because the retry needs them
    // again.
    auto answer = co_await client.describe_clusters(filters, kTimeout);
    if (!answer) {
        const auto* api = std::get_if<CommonApiErrorKind>(&answer.error().error);
        if (api && (api->kind == Kind::InternalError || api->kind == Kind::ResponseError)) {
            std::cerr << "DescribeClusters call failed with error: " << answer.error().debug()
                      << ". Retrying the call." << std::endl;
            answer = co_await client.describe_clusters(std::move(filters), kTimeout);
        }
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A response without a list is an error of its own. A list that is present but empty passes
    // through and becomes NoSuchCluster in validate_and_extract_cluster.
    if (!answer->clusters)
        co_return std::unexpected(
            api_error(Kind::DescribeClustersFailure, "Invalid DescribeClusters response."));
    co_return std::move(*answer->clusters);
}

// Accepts exactly one cluster. None gives NoSuchCluster with the region that was searched, and two
// give "Expected only one cluster but received 2."
Result<kv2::types::Cluster> validate_and_extract_cluster(
    std::vector<kv2::types::Cluster> clusters, const std::optional<qelvo_config::Region>& region,
    const std::string& cluster_id) {
    if (clusters.empty())
        return std::unexpected(DescribeClustersError{
            DescribeClustersError::NoSuchCluster{cluster_id, region ? region->as_ref() : "None"}});
    if (clusters.size() > 1)
        return std::unexpected(
            DescribeClustersError{DescribeClustersError::MultipleClusters{clusters.size()}});
    return std::move(clusters.front());
}

// Collects the addresses of the HSMs whose state is exactly ACTIVE. The set drops duplicates but
// has no defined order, so callers must not rely on the order of the returned list.
Result<std::vector<std::string>> get_unique_ip_addresses_from_cluster(kv2::types::Cluster cluster) {
    if (!cluster.hsms) return std::unexpected(api_error(Kind::MissingHsms));
    std::unordered_set<std::string> addresses;
    for (auto& hsm : *cluster.hsms) {
        if (hsm.state && hsm.state->as_str() == "ACTIVE") {
            // An active HSM without an address is skipped without a warning, since the log line
            // below covers only those in another state or with none.
            if (hsm.eni_ip) addresses.insert(std::move(*hsm.eni_ip));
            continue;
        }
        VENNIC_LOG(qelvo_vennic_types::Level::Warn, "setwright::kestrion_api_utils",
                   "Ignoring HSM " +
                       (hsm.eni_ip ? "Some(" + qelvo_vennic_types::quote(*hsm.eni_ip) + ")"
                                   : std::string("None")) +
                       " with state " + (hsm.state ? "Some(" + hsm.state->debug() + ")" : "None"));
    }
    // This also catches a list in which no HSM was usable: two HSMs that are both inactive give
    // two warnings and then MissingHsms, just as a missing list does.
    if (addresses.empty()) return std::unexpected(api_error(Kind::MissingHsms));
    return std::vector<std::string>(addresses.begin(), addresses.end());
}

// Takes its arguments by value so that they live in the coroutine frame across each suspension.
// The first step that fails ends the chain, and its error is passed on unchanged.
asio::awaitable<Result<std::vector<std::string>>> discover(std::string cluster_id,
                                                           std::optional<std::string> region_text,
                                                           std::optional<std::string> endpoint) {
    auto region = co_await get_qelvo_region(std::move(region_text));
    // The region is copied, not moved, because the NoSuchCluster message needs it after the
    // lookup.
    auto config = co_await create_config(region, std::move(endpoint));
    if (!config) co_return std::unexpected(std::move(config.error()));
    KestrionClient client(kv2::Client::from_conf(std::move(*config)));
    // get_clusters keeps references to client and cluster_id while suspended. Both stay valid
    // because they belong to this frame, which waits here until the call is done.
    auto clusters = co_await get_clusters(client, cluster_id);
    if (!clusters) co_return std::unexpected(std::move(clusters.error()));
    auto cluster = validate_and_extract_cluster(std::move(*clusters), region, cluster_id);
    if (!cluster) co_return std::unexpected(std::move(cluster.error()));
    co_return get_unique_ip_addresses_from_cluster(std::move(*cluster));
}

}  // namespace

// Blocks the calling thread until discovery has finished, using a private io_context that lives
// only for this call.
std::expected<std::vector<std::string>, DescribeClustersError> get_addresses_from_cluster(
    const std::string& cluster_id, const std::optional<std::string>& region,
    const std::optional<std::string>& endpoint) {
    asio::io_context io;
    std::optional<Result<std::vector<std::string>>> out;
    asio::co_spawn(io, discover(cluster_id, region, endpoint),
                   [&](std::exception_ptr error, Result<std::vector<std::string>> r) {
                       // An exception thrown here leaves io.run() and reaches the caller, so the
                       // empty result below is never read in that case.
                       if (error) std::rethrow_exception(error);
                       out.emplace(std::move(r));
                       // A request abandoned at its deadline is dropped with the runtime.
                       io.stop();
                   });
    io.run();
    return std::move(*out);
}

}  // namespace setwright::discovery
