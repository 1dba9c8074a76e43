/*
 * Builds and runs the provider's connection to an HSM cluster. The factory checks the
 * configuration, opens a connection pool, asks the HSMs which features they allow, and creates the
 * sessions' view of the cluster. A state updater is handed to the pool before that view exists and
 * is attached to it afterwards; it then uses the view's stored credential to log in again on a
 * connection and the view's session list to drop keys tied to one. Device queries take connections
 * from the pool, through the load balancer when a single HSM is enough, and combine its answer
 * with the cluster-wide feature set.
 */
#include <provider_orvo/cluster/rirazu_connection.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>
#include <orvo_marshaling/admin/qelvo_ext.hpp>
#include <provider_orvo/hsm_connection/hsm_connection_metrics.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/hsm_connection_adapter.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>
#include <qelvo_ext_marshaling/get_client_data.hpp>

#include "join_all.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>

// ---------------------------------------------------------------- allowed features

namespace provider_orvo::connection::client_data {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::client_data";

using kestrion_core::common_errors::CommonDeviceError;
using kestrion_core::common_errors::CommonProviderError;
using kestrion_marshaling_common::errors::FirmwareError;

// A reply with this header status is not treated as a failure: get_client_data answers it with the
// fixed list from status_seven_features and does not look at the payload.
constexpr std::uint32_t kFeatureDefaultStatus = 7;

ClientDataError function_failed() {
    return ClientDataError(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
}

// Logs first, because the error is moved away in the last branch. Connection-state errors are
// reduced to Disconnected, so their detail survives in the log alone; other errors travel on
// inside the internal error.
ClientDataError from_connection_error(hsm_connection::error::HsmConnectionError error) {
    session::errors::log_connection_error(error);
    if (session::errors::is_connection_state_error(error)) {
        return ClientDataError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
    return ClientDataError(CommonProviderError::internal_error(std::move(error)));
}

// Throttling keeps its own variant so that a caller can tell it from a real failure; other
// firmware errors are wrapped whole as internal errors.
ClientDataError firmware_error_to_get_client_data_error(FirmwareError error) {
    if (error.variant() == FirmwareError::Variant::Throttled) {
        return ClientDataError(CommonDeviceError(CommonDeviceError::Variant::Throttled));
    }
    return ClientDataError(CommonProviderError::internal_error(std::move(error)));
}

// The cast goes by number, so the local Feature enum and the model's enum must give the same
// feature the same value. The casts in get_client_data and feature_codes depend on the numeric
// values as well.
std::string_view feature_name(Feature feature) {
    return crvnx_tolvar_ext_model::get_client_data::name(
        static_cast<crvnx_tolvar_ext_model::get_client_data::Feature>(feature));
}
}  // namespace

// Stands for one HSM's answer, so it is merged with what the other HSMs report. It is much shorter
// than cluster_default_features, which applies to the cluster as a whole.
FeatureSet status_seven_features() {
    return {Feature::EcdsaVerify, Feature::InsertMaskedUserObject, Feature::EcdhWithDigestKdf};
}

// Used only when not a single connection gave an answer, which includes an empty connection list.
// One successful reply, even an empty one, is enough to keep these defaults out.
FeatureSet cluster_default_features() {
    return {Feature::MtlsConfiguration,
            Feature::CertificateOperations,
            Feature::EcdsaCheckCurveId,
            Feature::EcdsaVerify,
            Feature::Ed25519ph,
            Feature::EcdhWithKdf,
            Feature::AllowEcdsaWithWeakHash,
            Feature::EcdhWithDigestKdf,
            Feature::AllowMldsa};
}

// Gives the names in the set's own order, for example {A, B} for two features and {} for none; the
// doubled braces in the format string are escapes for literal ones.
std::string debug_set(const FeatureSet& features) {
    std::vector<std::string_view> names;
    names.reserve(features.size());
    for (Feature feature : features) names.push_back(feature_name(feature));
    return fmt::format("{{{}}}", fmt::join(names, ", "));
}

// Asks one HSM for its allowed features. The connection is taken by value so that the coroutine
// owns a reference while it is suspended; the caller may start several of these and await them
// later.
boost::asio::awaitable<std::expected<std::vector<Feature>, ClientDataError>> get_client_data(
    std::shared_ptr<HsmConnection> connection) {
    namespace gcd = qelvo_ext_marshaling::get_client_data;
    auto encoded = gcd::create_get_client_data_request();
    if (!encoded) co_return std::unexpected(function_failed());
    // The client data request is JSON and travels inside a generic extension request. No session
    // handle goes into it, unlike the device information request further down.
    auto request = orvo_marshaling::qelvo_ext::create_ext_request(std::move(encoded->json));
    if (!request) {
        co_return std::unexpected(
            ClientDataError(CommonProviderError::internal_error(std::move(request.error()))));
    }
    auto response = co_await connection->send_to_management_server(std::move(*request));
    if (!response) {
        KLOG_ERROR("Failed to retrieve client data due to connection error on {}",
                   connection->display());
        co_return std::unexpected(from_connection_error(std::move(response.error())));
    }
    // Must come before the payload is processed: the next step moves the response away and would
    // take this status through the ordinary reply handling.
    if (response->header.status == kFeatureDefaultStatus) {
        const FeatureSet defaults = status_seven_features();
        co_return std::vector<Feature>(defaults.begin(), defaults.end());
    }
    auto payload = orvo_marshaling::qelvo_ext::process_orvo_ext_response(std::move(*response),
                                                                         "get client data");
    if (!payload) {
        co_return std::unexpected(
            firmware_error_to_get_client_data_error(std::move(payload.error())));
    }
    auto features = gcd::process_get_client_data_response(*payload);
    if (!features) co_return std::unexpected(function_failed());
    std::vector<Feature> list;
    list.reserve(features->size());
    for (auto feature : *features) list.push_back(static_cast<Feature>(feature));
    co_return list;
}

// Merges the HSMs' answers as a union, so a feature counts as allowed when at least one HSM
// reports it. If A reports EcdsaVerify, B reports AllowMldsa and C fails, the result holds both
// features and C is skipped. This function has no error result: when all fetches fail, it falls
// back to the defaults.
boost::asio::awaitable<FeatureSet> get_cluster_client_data(
    std::vector<std::shared_ptr<HsmConnection>> connections) {
    std::vector<boost::asio::awaitable<std::expected<std::vector<Feature>, ClientDataError>>>
        fetches;
    fetches.reserve(connections.size());
    // The pointer is copied, not moved, because the connections are needed again below to name the
    // ones that failed.
    for (const auto& connection : connections) fetches.push_back(get_client_data(connection));
    auto results = co_await cluster_detail::join_all(std::move(fetches));
    FeatureSet features;
    bool any = false;
    for (const auto& result : results) {
        if (!result) continue;
        any = true;
        features.insert(result->begin(), result->end());
    }
    if (!any) {
        // Pairs results[i] with connections[i], which relies on join_all returning results in the
        // order of the fetches. Reading error() is valid here because no result holds a value when
        // any is false.
        for (std::size_t i = 0; i < results.size(); ++i) {
            KLOG_ERROR("Get client data error from connection {}: {}", connections[i]->display(),
                       results[i].error().message());
        }
        features = cluster_default_features();
    }
    KLOG_INFO("Received allowed features: {}", debug_set(features));
    co_return features;
}

boost::asio::awaitable<std::shared_ptr<ClientData>> ClientData::new_(
    std::vector<std::shared_ptr<HsmConnection>> connections) {
    co_return std::make_shared<ClientData>(
        co_await get_cluster_client_data(std::move(connections)));
}

// Returns a copy made under the shared lock, so callers can iterate over it without holding the
// mutex.
FeatureSet ClientData::allowed_features() const {
    std::shared_lock lock(mutex_);
    return allowed_features_;
}

}  // namespace provider_orvo::connection::client_data

// ---------------------------------------------------------------- re-login and clean-up

namespace provider_orvo::connection::state_updater {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::state_updater";

using kestrion_core::session::authentication::LoginError;

// A multi-factor login cannot be repeated without its user.
template <class Credential>
bool carries_multi_factor(const Credential& credential) {
    // The test is made at compile time: a credential type without an mfa member takes the else
    // branch and reports false. It has to sit in a template, since only there does a missing
    // member make the requires expression false instead of breaking the build.
    if constexpr (requires { credential.mfa.has_value(); }) {
        return credential.mfa.has_value();
    } else {
        return false;
    }
}
}  // namespace

// Ends the start-up phase. The view is held weakly, so the updater does not keep it alive;
// attached_ stays true after the view has gone, which lets cleanup_hsm_connection_state tell "not
// assembled yet" from "already torn down".
void StateUpdater::attach(std::weak_ptr<wire::PoolSessionCluster> sessions, bool mutual_tls) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
    attached_ = true;
    mutual_tls_ = mutual_tls;
}

// Returns 0 while there is no session view, the same value update_hsm_connection_state reports in
// that case, so the two results can be compared.
boost::asio::awaitable<std::uint64_t> StateUpdater::credential_generation() {
    std::shared_ptr<wire::PoolSessionCluster> cluster;
    {
        // The mutex covers only the copy of the members and is released before the first co_await.
        // A coroutine may resume on another thread, and a std::mutex must be unlocked by the
        // thread that locked it.
        std::lock_guard lock(mutex_);
        cluster = sessions_.lock();
    }
    if (!cluster) co_return 0;
    auto& stored = cluster->stored_credential();
    auto guard = co_await stored.lock.read();
    co_return stored.generation;
}

// Brings a connection to the login state of the stored credential and returns the generation of
// that credential. With no view the result is 0; with a view but no credential it is the current
// generation, and no login is sent.
boost::asio::awaitable<std::expected<std::uint64_t, UpdateHsmConnectionStateError>>
StateUpdater::update_hsm_connection_state(std::shared_ptr<HsmConnection> connection) {
    using Result = std::expected<std::uint64_t, UpdateHsmConnectionStateError>;
    std::shared_ptr<wire::PoolSessionCluster> cluster;
    bool mutual_tls = false;
    {
        std::lock_guard lock(mutex_);
        cluster = sessions_.lock();
        mutual_tls = mutual_tls_;
    }
    // Without the session view nobody can have logged in yet.
    if (!cluster) co_return Result{0};
    auto& stored = cluster->stored_credential();
    // Held shared for the whole re-login: a user login (exclusive) never overlaps it.
    auto guard = co_await stored.lock.read();
    // Read under the same guard as the credential, so the returned number belongs to exactly the
    // credential used for the login below.
    const std::uint64_t generation = stored.generation;
    if (!stored.credential) co_return Result{generation};
    // A reference into the shared store, valid only while guard is held. Releasing the guard
    // before the login has finished would let a user login replace the credential in the middle of
    // it.
    const session::cluster_view::UserCredential& credential = *stored.credential;
    if (carries_multi_factor(credential)) {
        co_return std::unexpected(
            UpdateHsmConnectionStateError(UpdateHsmConnectionStateError::Variant::MfaCredentials));
    }

    auto adapter = std::make_shared<session::hsm_connection_adapter::HsmConnectionAdapter>(
        connection, hsm_connection::state::StateUpdaterRef{}, mutual_tls);
    // The lambda captures by reference, and its coroutine reads those captures through the lambda
    // object. That works because it is awaited right here, while login and the locals are still
    // alive; it must not be spawned or stored.
    auto login = [&]() -> boost::asio::awaitable<std::expected<void, LoginError>> {
        auto handle = co_await connection->get_hsm_management_session_handle();
        if (!handle) {
            co_return std::unexpected(
                session::errors::map_common_errors<LoginError>(std::move(handle.error())));
        }
        // The password is encrypted for this connection's management session, so the same handle
        // must be used for the encryption and for the login that follows.
        auto encrypted =
            co_await session::do_encrypt_password_for_session_login(adapter, credential, *handle);
        if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
        co_return co_await session::do_login_with_encrypted_password(
            adapter, credential, *handle, std::move(encrypted->encrypted_password));
    };
    auto outcome = co_await login();
    if (outcome) co_return Result{generation};
    // A user already being logged in on the HSM counts as success: the warning is logged and the
    // current generation is returned, so the caller sees no error.
    if (outcome.error().variant() == LoginError::Variant::AlreadyLoggedIn) {
        KLOG_WARN("CC000: Cannot login to HSM {} because a user is already logged in",
                  connection->hsm_info().debug());
        co_return Result{generation};
    }
    co_return std::unexpected(UpdateHsmConnectionStateError(
        UpdateHsmConnectionStateError::Variant::Login, std::move(outcome.error())));
}

// Removes what the sessions and the session view hold for a connection. A missing view has two
// outcomes: success before attach, when there was nothing to clean, and ProviderDisconnected after
// attach, when the view has since been destroyed.
boost::asio::awaitable<std::expected<void, CleanupHsmConnectionError>>
StateUpdater::cleanup_hsm_connection_state(std::shared_ptr<HsmConnection> connection) {
    KLOG_TRACE("Cleanup for hsm connection {} initiated.", connection->display());
    std::shared_ptr<wire::PoolSessionCluster> cluster;
    bool attached = false;
    {
        std::lock_guard lock(mutex_);
        cluster = sessions_.lock();
        attached = attached_;
    }
    if (!cluster) {
        // Before the cluster is assembled there is no session to clean up.
        if (!attached) co_return std::expected<void, CleanupHsmConnectionError>{};
        co_return std::unexpected(
            CleanupHsmConnectionError(CleanupHsmConnectionError::Variant::ProviderDisconnected));
    }
    // A key that lived on this HSM is gone with the HSM's session objects: its sessions unbind
    // it, so its next use fails instead of reaching an HSM that no longer has it.
    auto unbind = [](std::shared_ptr<session::RirazuSessionInternal> session,
                     std::shared_ptr<HsmConnection> connection) -> boost::asio::awaitable<bool> {
        co_await session->clean_up_ephemeral_keys_for_hsm_connection(std::move(connection));
        co_return true;
    };
    // unbind captures nothing and takes both pointers by value, so each coroutine frame keeps its
    // session and connection alive until join_all has finished with it.
    std::vector<boost::asio::awaitable<bool>> clean_ups;
    for (auto& session : cluster->live_sessions()) {
        // The id has to be logged before the next line moves the session pointer away.
        KLOG_TRACE("Cleaning up ephemeral keys for session {}", session->session_id());
        clean_ups.push_back(unbind(std::move(session), connection));
    }
    // Waits for all sessions to drop their keys before the view forgets the connection, so the
    // view's own record of it goes last.
    co_await cluster_detail::join_all(std::move(clean_ups));
    cluster->forget_connection(*connection);
    co_return std::expected<void, CleanupHsmConnectionError>{};
}

}  // namespace provider_orvo::connection::state_updater

// ---------------------------------------------------------------- device information

namespace provider_orvo::connection::device {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection::device";
}

std::string get_fips_string(std::int32_t state) {
    switch (state) {
        case -1:
            return "0xFFFF_FFFF [zeroized]";
        case 0:
            return "0 [non-FIPS mode with single factor authentication]";
        case 1:
            return "1 [non-FIPS mode with two factor authentication(unsupported)]";
        case 2:
            return "2 [FIPS mode with single factor authentication]";
        case 3:
            return "3 [FIPS mode with two factor authentication]";
        default:
            KLOG_ERROR("Unknown FIPS state value: {}", static_cast<std::uint32_t>(state));
            return "unknown";
    }
}

// Gives three firmware errors a device-level meaning; TokenNotPresent becomes Disconnected, the
// same error callers get when no connection can be picked. Other errors are kept inside InnerError
// so that their detail is not lost.
DeviceInfoError map_firmware_error_to_device_info_error(
    kestrion_marshaling_common::errors::FirmwareError error) {
    using kestrion_core::common_errors::CommonDeviceError;
    using FwVariant = kestrion_marshaling_common::errors::FirmwareError::Variant;
    switch (error.variant()) {
        case FwVariant::FunctionFailed:
            return DeviceInfoError(DeviceInfoError::Variant::FunctionFailed);
        case FwVariant::DeviceFailure:
            return DeviceInfoError(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FwVariant::TokenNotPresent:
            return DeviceInfoError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
        default:
            return DeviceInfoError(DeviceInfoError::Variant::InnerError, std::move(error));
    }
}

}  // namespace provider_orvo::connection::device

// ---------------------------------------------------------------- the cluster connection

namespace provider_orvo::connection {
namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::connection";
constexpr std::string_view device_log_target = "kestrion_provider::orvo::connection::device";

using Error = RirazuProviderInitializationError;
using kestrion_core::common_errors::CommonDeviceError;

DeviceInfoError disconnected() {
    return DeviceInfoError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

// Serves only the trace line at start-up, so a failed serialization yields a placeholder text and
// does not stop initialization.
std::string entry_json(const kestrion_config::KestrionCluster& cluster) {
    auto json = kestrion_config::serialize(cluster);
    return json ? *json : std::string("Serialization Error!");
}

std::set<std::uint8_t> feature_codes(const client_data::FeatureSet& features) {
    std::set<std::uint8_t> codes;
    for (auto feature : features) codes.insert(static_cast<std::uint8_t>(feature));
    return codes;
}
}  // namespace

// Bundles the finished pieces for the constructor. The asynchronous and failing work happens in
// new_, so a RirazuConnection comes into being only once all of it has succeeded.
struct RirazuConnection::Parts {
    kestrion_config::ClusterDetails configuration;
    std::string cluster_type;
    std::optional<std::string> cluster_id;
    std::chrono::nanoseconds client_execution_timeout;
    std::shared_ptr<connection_pool::ConnectionPool> pool;
    std::unique_ptr<load_balancer::NonOperationSpecificLB> load_balancer;
    std::shared_ptr<state_updater::StateUpdater> state_updater;
    std::shared_ptr<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker> tracker;
    std::shared_ptr<client_data::ClientData> client_data;
    std::shared_ptr<wire::PoolSessionCluster> session_cluster;
    std::unique_ptr<Retry> retry_policy;
    ResolvedOptions options;
};

RirazuConnection::RirazuConnection(Parts parts)
    : configuration_(std::move(parts.configuration)),
      cluster_type_(std::move(parts.cluster_type)),
      cluster_id_(std::move(parts.cluster_id)),
      client_execution_timeout_(parts.client_execution_timeout),
      pool_(std::move(parts.pool)),
      load_balancer_(std::move(parts.load_balancer)),
      state_updater_(std::move(parts.state_updater)),
      mitigation_tracker_(std::move(parts.tracker)),
      client_data_(std::move(parts.client_data)),
      session_cluster_(std::move(parts.session_cluster)),
      retry_policy_(std::move(parts.retry_policy)),
      options_(parts.options) {}

RirazuConnection::~RirazuConnection() = default;

// Assembles the connection in dependency order: configuration checks, pool, client data, session
// view, then the object itself. The first failing check ends it, in the order authentication,
// network, servers, timeout, CA file, so a bad entry is reported before a pool is created.
boost::asio::awaitable<RirazuConnection::Result> RirazuConnection::new_(
    kestrion_config::KestrionCluster cluster, SdkVersion sdk_version,
    std::optional<kestrion_config::GlobalOptions> global_options) {
    // The TLS library is initialised by the provider entry on the loading thread: here, on a
    // runtime thread, it would wait for the configuration load that is waiting for us.
    KLOG_TRACE("Initializing provider with cluster configuration: {}", entry_json(cluster));
    // Created first because the pool settings need it, while the session view it reads can be
    // built only after the pool. Until attach is called, its re-logins return 0 and its clean-ups
    // succeed without doing anything.
    auto updater = state_updater::StateUpdater::new_();

    const kestrion_config::ClusterDetails& details = cluster.cluster;
    auto authentication = config_utils::get_authentication_data(details);
    if (!authentication) co_return std::unexpected(std::move(authentication.error()));
    auto network = config_utils::get_network_data_from_proxies(details);
    if (!network) co_return std::unexpected(std::move(network.error()));
    auto hsms = config_utils::get_hsm_info_list(details.servers);
    if (!hsms) co_return std::unexpected(std::move(hsms.error()));

    // An entry without options reads like one with each option unset, so the defaults are written
    // once, in the value_or calls. Both details and option refer into cluster and must not be read
    // after cluster.cluster is moved into Parts.
    const kestrion_config::Options unset;
    const kestrion_config::Options& option = details.options ? *details.options : unset;
    std::uint64_t timeout_seconds = 20;
    if (option.client_execution_timeout_in_seconds) {
        // Only a configured value is validated; the default of 20 seconds is used as it is.
        timeout_seconds = *option.client_execution_timeout_in_seconds;
        auto valid = config_utils::validate_timeout_value(timeout_seconds);
        if (!valid) co_return std::unexpected(std::move(valid.error()));
    }
    // Its content, loaded at the start, serves every link's end-to-end setup; checked here, after
    // the rest of the entry, so that a file that can never serve fails the start with its name.
    if (auto checked = config_utils::check_hsm_ca_file(details); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    // Seconds beyond what nanoseconds can hold are clamped rather than wrapped.
    constexpr std::uint64_t max_seconds =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    // The minimum is taken before the cast and the conversion, so neither can overflow. A timeout
    // of 20 becomes 20,000,000,000 ns; with a 64-bit count, the largest whole number of seconds
    // that fits is 9,223,372,036.
    const auto timeout = std::chrono::nanoseconds(
        std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_seconds, max_seconds))));
    ResolvedOptions options;
    options.disable_key_availability_check = option.disable_key_availability_check.value_or(false);
    options.check_key_availability_at_creation =
        option.check_key_availability_at_creation.value_or(false);
    // The one switch in this group that is on when the configuration leaves it out.
    options.validate_key_at_init = option.validate_key_at_init.value_or(true);
    options.use_static_object_handle = option.use_static_object_handle.value_or(false);
    options.triple_des_key_reuse = option.triple_des_key_reuse.value_or(false);
    options.ecdh_without_kdf = option.ecdh_without_kdf.value_or(false);
    options.ecdh_digest_kdf = option.ecdh_digest_kdf.value_or(false);
    options.certificate_storage = option.certificate_storage.value_or(false);
    // The option is stored inverted: leaving it unset gives true here, so clear key extraction has
    // to be asked for explicitly.
    const bool no_clear_key_extraction = !option.clear_key_extraction.value_or(false);

    auto tracker =
        std::make_shared<hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker>();
    auto retry = config_utils::get_retry(details);
    // Has to be read before the authentication data is moved into the pool settings below. The
    // same flag later goes to the session view and to the updater, so a re-login uses the same
    // mode as the sessions.
    const bool mutual_tls = authentication->e2e_identity.has_value();

    KLOG_DEBUG("OrvoConnection initializing ConnectionPool...");
    connection_pool::PoolSettings settings;
    settings.authentication_data =
        std::make_shared<const config_utils::AuthenticationData>(std::move(*authentication));
    settings.network_data = std::make_shared<const config_utils::NetworkData>(std::move(*network));
    settings.sdk_version = std::move(sdk_version);
    settings.client_execution_timeout = timeout;
    settings.cluster_info_file = option.cluster_info_file;
    settings.tracker = tracker;
    settings.state_updater = updater;
    // The policy is optional, and a null pointer means there is none. The pool and the session
    // view each get their own clone, and the original ends up in the connection object.
    settings.retry_policy = retry ? retry->boxed_clone() : nullptr;
    settings.no_clear_key_extraction = no_clear_key_extraction;
    // Two HSMs are requested while the key availability check is on and one when it is off.
    // key_availability_reachable applies the same threshold to the live connections.
    settings.serving_hsms = options.disable_key_availability_check ? 1 : 2;
    // Without global options, the default in PoolSettings stays in force.
    if (global_options) {
        settings.validate_cluster_connection_at_init =
            global_options->validate_cluster_connection_at_init;
    }
    auto pool =
        co_await connection_pool::ConnectionPool::new_(std::move(*hsms), std::move(settings));
    if (!pool)
        co_return std::unexpected(
            Error(Error::Variant::InitializationError, std::move(pool.error())));
    KLOG_DEBUG("OrvoConnection finished initializing ConnectionPool");

    // Needs the pool's connections and must finish before the session view is built, since the
    // view takes the feature codes as a constructor argument.
    auto client_data =
        co_await client_data::ClientData::new_(co_await (*pool)->get_hsm_connections());
    KLOG_DEBUG("OrvoConnection finished initializing ClientData");
    KLOG_DEBUG("OrvoConnection initializing LoadBalancer...");
    auto balancer = load_balancer::DefaultLoadBalancer::new_();
    KLOG_DEBUG("OrvoConnection finished initializing LoadBalancer");
    const auto allowed = client_data->allowed_features();
    // An explicit setting wins over what the HSMs report. When unset, the outcome follows the
    // merged features: if all HSMs answer with status 7 it is false, because that list lacks
    // AllowEcdsaWithWeakHash; if no HSM answers it is true, because the cluster defaults contain
    // it.
    options.enable_ecdsa_with_weak_hash = option.enable_ecdsa_with_weak_hash.value_or(
        allowed.contains(client_data::Feature::AllowEcdsaWithWeakHash));

    // The sessions' view of this cluster: it holds the stored credential and the session list
    // that the state updater reads.
    auto session_cluster = std::make_shared<wire::PoolSessionCluster>(
        *pool, load_balancer::DefaultLoadBalancer::new_(), retry ? retry->boxed_clone() : nullptr,
        feature_codes(allowed), updater, mutual_tls);
    // From here on the updater can find the stored credential and the live sessions. The local
    // shared_ptr keeps the view alive until Parts takes it over; the updater's weak pointer would
    // not.
    updater->attach(session_cluster, mutual_tls);
    session_cluster->set_disable_key_availability_check(options.disable_key_availability_check);
    session_cluster->set_validate_key_at_init(options.validate_key_at_init);
    session_cluster->set_ecdh_without_kdf(options.ecdh_without_kdf);
    session_cluster->set_ecdh_digest_kdf(options.ecdh_digest_kdf);
    session_cluster->set_enable_ecdsa_with_weak_hash(options.enable_ecdsa_with_weak_hash);
    session_cluster->set_certificate_storage(options.certificate_storage);
    session_cluster->set_triple_des_key_reuse(options.triple_des_key_reuse);
    session_cluster->set_check_key_availability_at_creation(
        options.check_key_availability_at_creation);

    // Moves the locals out, so this must stay the last use of cluster, pool, updater and the rest.
    // The session view received its own copy of the pool pointer earlier.
    Parts parts{
        .configuration = std::move(cluster.cluster),
        .cluster_type = std::move(cluster.type),
        .cluster_id = std::nullopt,
        .client_execution_timeout = timeout,
        .pool = std::move(*pool),
        .load_balancer = std::move(balancer),
        .state_updater = std::move(updater),
        .tracker = std::move(tracker),
        .client_data = std::move(client_data),
        .session_cluster = std::move(session_cluster),
        .retry_policy = std::move(retry),
        .options = options,
    };
    // Copied from parts.configuration because cluster.cluster has already been moved from at this
    // point.
    parts.cluster_id = parts.configuration.cluster_id;
    co_return std::make_shared<RirazuConnection>(std::move(parts));
}

// The counter shown is the number of opened sessions plus one: 1 before the first session, 4 after
// three.
std::string RirazuConnection::debug() const {
    return fmt::format(
        "OrvoConnection {{ load_balancer: {}, session_id_generator: ProviderSessionIdGenerator {{ "
        "counter: {} }}, disable_key_availability_check: {}, validate_key_at_init: {} }}",
        load_balancer_->debug(), sessions_opened_.load() + 1,
        options_.disable_key_availability_check, options_.validate_key_at_init);
}

std::shared_ptr<object::key::ProviderKeyRegistries> RirazuConnection::shared_operations() const {
    return session_cluster_->shared_operations();
}

std::shared_ptr<session::cluster_view::SessionCluster> RirazuConnection::session_cluster() const {
    return session_cluster_;
}

// Session types other than ReadOnly open as read-write. The counter that debug prints goes up only
// after open has returned.
Pending<std::shared_ptr<kestrion_core::session::Session>, OpenSessionError>
RirazuConnection::open_session(kestrion_core::session::session_info::SessionType session_type) {
    // Holds the connection alive while the coroutine runs, even if the caller drops its last
    // reference meanwhile. The other public coroutines that touch members after a suspension do
    // the same.
    auto self = shared_from_this();
    const auto kind = session_type == kestrion_core::session::session_info::SessionType::ReadOnly
                          ? session::SessionType::ReadOnly
                          : session::SessionType::ReadWrite;
    auto session = session::RirazuSession::open(self->session_cluster_, kind);
    self->sessions_opened_.fetch_add(1);
    co_return session::make_core_session(std::move(session));
}

boost::asio::awaitable<std::vector<std::shared_ptr<HsmConnection>>>
RirazuConnection::get_hsm_connections() {
    co_return co_await connection_pool::get_hsm_connections_with_retry(pool_);
}

// Uses load_balancer_ without holding a reference to this object, so the caller must keep the
// connection alive until the result arrives, as the device queries below do with self.
boost::asio::awaitable<std::shared_ptr<HsmConnection>> RirazuConnection::get_hsm_connection(
    std::vector<std::shared_ptr<HsmConnection>> candidates) {
    co_return co_await load_balancer_->get_connection(std::move(candidates));
}

boost::asio::awaitable<bool> RirazuConnection::is_device_present() {
    auto self = shared_from_this();
    co_return !(co_await self->get_hsm_connections()).empty();
}

// True without asking the pool when the check is disabled, even if no HSM is connected. Otherwise
// more than one connection is needed: one gives false, two give true.
boost::asio::awaitable<bool> RirazuConnection::key_availability_reachable() {
    auto self = shared_from_this();
    if (self->options_.disable_key_availability_check) co_return true;
    co_return (co_await self->get_hsm_connections()).size() > 1;
}

// The list itself comes from the configuration, not from the HSM; the connection is picked only to
// prove that a usable one exists.
Pending<std::vector<std::uint8_t>, DeviceInfoError>
RirazuConnection::get_supported_operation_types() {
    // Hides the namespace-wide log_target, so that messages from this function go out under the
    // device target.
    constexpr std::string_view log_target = device_log_target;
    auto self = shared_from_this();
    auto picked = co_await self->get_hsm_connection(co_await self->get_hsm_connections());
    if (picked) {
        const auto state = co_await picked->state();
        using hsm_connection::state::InternalStateDiscriminants;
        // A picked connection may still be connecting or already lost. It is dropped here so that
        // both cases end in the same Disconnected error as finding none.
        if (state == InternalStateDiscriminants::Connecting ||
            state == InternalStateDiscriminants::Disconnected) {
            picked.reset();
        }
    }
    if (!picked) {
        KLOG_ERROR("No available connections to device");
        co_return std::unexpected(disconnected());
    }
    co_return kestrion_core::configuration::supported_operation_types(
        false, self->options_.ecdh_without_kdf);
}

Pending<DeviceInfo, DeviceInfoError> RirazuConnection::get_device_info() {
    constexpr std::string_view log_target = device_log_target;
    auto self = shared_from_this();
    KLOG_INFO("Retrieving HSM information.");
    auto picked = co_await self->get_hsm_connection(co_await self->get_hsm_connections());
    if (!picked) {
        KLOG_ERROR("No available connections to device");
        co_return std::unexpected(disconnected());
    }
    co_return co_await self->get_device_info(std::move(picked));
}

// Returns one entry for each HSM or, on failure, a vector holding a single error. With three HSMs
// of which the second fails, the caller gets one element, the second's error, and the other two
// answers are discarded. No connections give an empty vector.
boost::asio::awaitable<std::vector<std::expected<DeviceInfo, DeviceInfoError>>>
RirazuConnection::get_all_device_info() {
    constexpr std::string_view log_target = device_log_target;
    auto self = shared_from_this();
    KLOG_INFO("Retrieving HSM information.");
    auto connections = co_await self->get_hsm_connections();
    std::vector<Pending<DeviceInfo, DeviceInfoError>> steps;
    steps.reserve(connections.size());
    for (auto& connection : connections) steps.push_back(self->get_device_info(connection));
    // self stays in this frame until all steps are done, which keeps the connection alive for them
    // too.
    auto results = co_await cluster_detail::join_all(std::move(steps));
    // One failing HSM fails the whole answer.
    for (auto& result : results) {
        if (!result) {
            std::vector<std::expected<DeviceInfo, DeviceInfoError>> failure;
            failure.push_back(std::move(result));
            co_return failure;
        }
    }
    co_return results;
}

// Queries one given HSM; both public variants end up here. The HSM's reply supplies model,
// versions and texts, the link supplies the FIPS state and partition values, and the client data
// supplies the features.
Pending<DeviceInfo, DeviceInfoError> RirazuConnection::get_device_info(
    std::shared_ptr<HsmConnection> connection) {
    constexpr std::string_view log_target = device_log_target;
    namespace hsm_info = orvo_marshaling::get_hsm_info;
    using session::errors::map_common_errors;
    auto self = shared_from_this();
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle)
        co_return std::unexpected(map_common_errors<DeviceInfoError>(std::move(handle.error())));
    auto request = hsm_info::create_request(*handle);
    if (!request) {
        KLOG_ERROR("Error creating get info request: {}", request.error().debug());
        co_return std::unexpected(
            DeviceInfoError(DeviceInfoError::Variant::InnerError, std::move(request.error())));
    }
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(map_common_errors<DeviceInfoError>(std::move(response.error())));
    auto info = hsm_info::process_response(std::move(*response));
    if (!info) {
        // A too-small buffer is the request's fault, not the HSM's.
        if (info.error().variant() !=
            kestrion_marshaling_common::errors::FirmwareError::Variant::InvalidLength) {
            // Counting the error is a side task: if the metrics cannot be had, a warning is logged
            // and the caller still receives the original firmware error.
            auto metrics = co_await connection->metrics();
            if (metrics) {
                co_await (*metrics)->add_error();
            } else {
                KLOG_WARN("UX000: Failed to retrieve metrics: {}", metrics.error().message());
            }
        }
        co_return std::unexpected(
            device::map_firmware_error_to_device_info_error(std::move(info.error())));
    }
    // Fetched only after the reply has been processed. A link lost in the meantime fails the
    // query, although the HSM has already answered.
    auto link = co_await connection->hsm_connection_internal();
    if (!link)
        co_return std::unexpected(map_common_errors<DeviceInfoError>(std::move(link.error())));
    const std::uint8_t fips_state = (*link)->fips_state();
    const std::uint32_t partition_value_1 = (*link)->partition_value_1();
    const std::uint32_t partition_value_2 = (*link)->partition_value_2();
    // The three values have been copied, so the link is released here and not held while the
    // answer is put together.
    link->reset();

    // This is the merged set of the whole cluster, not this HSM's own answer, so the entries of
    // get_all_device_info list the features from the same source.
    const auto features = self->client_data_->allowed_features();
    KLOG_TRACE("Populating DeviceInfo");
    DeviceInfo device;
    device.cluster_name = self->cluster_name();
    device.hsm_model = std::move(info->model);
    device.hardware_version_text = std::move(info->hardware_version_text);
    device.additional_text_1 = std::move(info->text_276);
    device.additional_text_2 = std::move(info->text_292);
    device.fips_state =
        device::get_fips_string(static_cast<std::int32_t>(std::uint32_t{fips_state}));
    for (auto feature : features)
        device.allowed_features.push_back(static_cast<std::uint8_t>(feature));
    device.info_bytes = info->bytes_236;
    device.partition_value_1 = partition_value_1;
    device.partition_value_2 = partition_value_2;
    device.hardware_version = {info->hardware_version.selector, info->hardware_version.major,
                               info->hardware_version.minor};
    device.other_version = {1, info->byte_234, info->byte_235};
    device.flag = true;
    co_return device;
}

}  // namespace provider_orvo::connection
