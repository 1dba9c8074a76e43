#include "kestrion_openssl_provider/facade.hpp"

#include <pthread.h>
#include <unistd.h>

#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_core/connection.hpp>
#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/authentication/authentication_strategy.hpp>
#include <kestrion_sdk_common/authentication/pin_based_authentication.hpp>
#include <kestrion_sdk_common/config.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_secret_alloc/process.hpp>

#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "kestrion_openssl_provider/cluster_factory.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrion_openssl_provider::facade {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider::facade";

using kestrion_core::Connection;
using kestrion_core::session::Session;
using object_manager::Handle;
using object_manager::KestrionProviderContext;
using object_manager::Object;
using object_manager::ObjectManager;
namespace event_loop = kestrion_sdk_common::event_loop;

// What the first attempt of a start tells the thread that waits for it.
struct FirstAttempt {
    std::mutex mutex;
    std::condition_variable settled_signal;
    bool settled = false;
};

struct Facade {
    // The process's provider context, registered under a handle no load owns: decoders, which
    // name no provider context, and the restart after a fork use it.
    std::optional<Handle> parent_process_provider_context_object_handle;
    // The handles OpenSSL holds as provider contexts, one per load in force (each library context
    // the module is loaded into). Each names the process's provider context; the last load's
    // teardown ends the module, earlier ones end only their load.
    std::vector<Handle> loads;
    std::optional<kestrion_sdk_common::SdkConfig> configuration;
    std::optional<std::uint32_t> initialized_process_id;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Session> session;
    std::shared_ptr<ObjectManager> object_manager;
    bool ephemeral_software_keys_for_tls = false;
    bool standalone_mode_for_tls = false;
    // Why the module has no session although it is initialised (its start failed or is still
    // under way): key files holding a key reference are refused with it, never left to software.
    std::optional<std::string> startup_refusal;
    // The refusal can never heal (a refused credential, a configuration the module cannot use).
    bool refused_for_good = false;
    // Bumped by every finalisation: a background start begun before it publishes nothing.
    std::uint64_t epoch = 0;
    // The start's first attempt at HSM access, until somebody has waited for it: the start itself
    // does not (see initialize_locked); the first key reference, status query or fork does, up
    // to the connect time limit counted from the start.
    std::shared_ptr<FirstAttempt> first_attempt;
    std::chrono::steady_clock::time_point first_attempt_deadline;
};

// Serialises start, registration and stop, which wait on the runtime. No entry point that OpenSSL
// may call back into while that work runs (query, parameters, object lookups) ever takes it.
std::mutex lifecycle_lock;
// Guards the fields; held only to read or publish them, never across a wait on the runtime.
std::shared_mutex facade_lock;
// Never destroyed: OpenSSL may still call in after the module's static objects have gone at exit
// (threads of the host signing, its own clean-up later), and those calls must find the refusal.
Facade& facade = *new Facade;
// Set while `facade.first_attempt` is: spares every signature a look under the lock.
std::atomic<bool> first_attempt_pending{false};
// Set when the host process exits: HSM access ends for good, and nothing is torn down (the
// exiting thread may be inside a call of the module, holding what a teardown would wait for).
std::atomic<bool> shut_down_for_exit{false};
constexpr const char* exit_refusal = "the module has shut down: the host process is exiting";

// Held shared by every session lease and exclusively from before a fork until the parent is back
// up. Writer-preferring: a stream of signers must not hold a fork off for ever.
pthread_rwlock_t fork_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// Leases this thread holds: only the outermost takes the gate (a second read lock on a
// writer-preferring lock would wait behind a waiting fork that waits for the first).
thread_local int leases_held = 0;
// Whether the forking thread took the gate (it does not when it holds a lease itself).
bool gate_held_for_fork = false;
// The object manager whose shards the forking thread holds across the fork.
std::shared_ptr<ObjectManager> manager_held_for_fork;
// The refusal in force before a fork, for the start after it on either side.
struct HeldRefusal {
    std::string text;
    bool for_good = false;
};
std::optional<HeldRefusal> refusal_held_for_fork;

// Set in the parent after a fork from a started module: the parent is brought back up by its first
// use that needs the HSMs rather than at the fork, so a host that only forks (a server's master
// starting its workers) does not log in again at every fork. Set and cleared under lifecycle_lock.
std::atomic<bool> restart_deferred{false};
// How the parent is brought back up (the same start the child runs at once).
std::atomic<void (*)()> deferred_restart{nullptr};
// One thread brings the parent back up; the others wait for it, then for its first attempt.
std::mutex deferred_restart_lock;

std::uint32_t current_pid() {
    return kestrion_secret_alloc::current_process_id();
}

FacadeInitializationError init_error(std::string variant, std::string text,
                                     std::string payload = {}) {
    return FacadeInitializationError(std::move(variant), std::move(text), std::move(payload));
}
FacadeInitializationError wrap_init(std::string variant, const kestrion_core::KestrionInnerError& e,
                                    std::string prefix = {}) {
    return FacadeInitializationError(std::move(variant), prefix + e.message(), e.debug());
}
FacadeInitializationError runtime_missing() {
    KLOG_ERROR("Runtime not initialized");
    return init_error("Internal", event_loop::message(event_loop::RuntimeError::NotInitialized),
                      event_loop::debug(event_loop::RuntimeError::NotInitialized));
}

}  // namespace

namespace ProviderAuthentication {
namespace {

using kestrion_sdk_common::authentication::EnvVariableError;
using kestrion_sdk_common::authentication::EnvVariablePinBasedAuthentication;
using kestrion_sdk_common::authentication::PinBasedAuthentication;
using kestrion_sdk_common::authentication::SecretString;

constexpr const char* pin_variable = "KESTRION_PIN";
// The longest password whose ciphertext fits the login request's 484-byte password area: the
// 16-byte IV, then the password with the session handle and the binding value (4 bytes each)
// padded to whole 16-byte blocks.
constexpr std::size_t max_password_length = 455;

AuthenticationError no_credentials(const std::string& why) {
    return AuthenticationError("NoCredentials", "Unable to locate HSM credentials: " + why);
}

// What makes the credential unusable, found before anything is sent: an HSM counts a refused
// password toward locking the user out, on every HSM at once.
std::optional<std::string> unusable_credential(const PinBasedAuthentication& source) {
    const auto credential = source.to_user_credential();
    if (!credential.password || credential.password->view().empty()) {
        return fmt::format("{} holds no password (expected \"user name:password\")", pin_variable);
    }
    if (const std::size_t length = credential.password->view().size();
        length > max_password_length) {
        return fmt::format("the password in {} is too long ({} bytes; at most {})", pin_variable,
                           length, max_password_length);
    }
    return std::nullopt;
}

// The variable's value without the line end that a credential read from a file brings along
// (`KESTRION_PIN=$(cat file)` keeps the carriage return of a CRLF file, a host that reads the
// file itself keeps the newline too): the value is one line, "user name:password", and sent
// with its line end the password would be refused by every HSM, each refusal counting toward
// locking the user out. A line end cannot be typed into a password, so none is cut from one.
PinBasedAuthentication without_line_end(const EnvVariablePinBasedAuthentication& source) {
    auto whole = source.to_user_pin();
    if (!whole.pin) return PinBasedAuthentication(whole.role, std::nullopt);
    std::string_view text = whole.pin->view();
    const std::size_t kept = text.find_last_not_of("\r\n");
    if (kept + 1 == text.size()) return PinBasedAuthentication(whole.role, std::move(whole.pin));
    KLOG_DEBUG("The line end at the end of {} is not taken as part of the password", pin_variable);
    if (kept == std::string_view::npos) return PinBasedAuthentication(whole.role, std::nullopt);
    return PinBasedAuthentication(whole.role, SecretString(text.substr(0, kept + 1)));
}

}  // namespace

std::expected<std::shared_ptr<kestrion_core::authentication_strategy::AuthenticationStrategy>,
              AuthenticationError>
credential_from_environment() {
    KLOG_DEBUG("Looking for credentials in environment...");
    using kestrion_sdk_common::authentication::PinAuthenticationStrategy;
    auto source = EnvVariablePinBasedAuthentication::create(
        kestrion_core::role::Role::crypto_user(), pin_variable);
    if (!source) {
        // The variable is named, its value never.
        return std::unexpected(
            no_credentials(source.error().reason == EnvVariableError::Reason::NotPresent
                               ? fmt::format("{} is not set", pin_variable)
                               : fmt::format("{} is not valid UTF-8", pin_variable)));
    }
    auto credential = without_line_end(*source);
    if (auto problem = unusable_credential(credential)) {
        return std::unexpected(no_credentials(*problem));
    }
    return std::make_shared<PinAuthenticationStrategy>(std::move(credential));
}
}  // namespace ProviderAuthentication

namespace OpensslFacade {

namespace {

// One attempt at HSM access: cluster, session, login. `healable` says whether trying again later
// may succeed (HSMs unreachable or slow); a refused credential or configuration never heals, and
// the same password sent again only counts toward locking the user out.
struct AttemptFailure {
    std::string reason;
    bool healable = false;
};
struct Access {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Session> session;
};

bool login_failure_heals(const kestrion_core::session::authentication::LoginError& error) {
    using Variant = kestrion_core::session::authentication::LoginError::Variant;
    switch (error.variant()) {
        case Variant::Device:
        case Variant::Provider:
        case Variant::InternalError:
            return true;
        default:
            return false;
    }
}

kestrion_core::Pending<Access, AttemptFailure> attempt_access(
    kestrion_config::KestrionCluster cluster, kestrion_core::connection::SdkVersion version,
    std::shared_ptr<kestrion_core::authentication_strategy::AuthenticationStrategy> credential) {
    auto created = co_await create_cluster_connection(std::move(cluster), std::move(version));
    KLOG_TRACE("One provider connection creation result is received");
    if (!created) {
        co_return std::unexpected(
            AttemptFailure{created.error()->message(), cluster_failure_can_heal(*created.error())});
    }
    std::shared_ptr<Connection> connection = std::move(*created);
    auto opened = co_await connection->open_session(
        kestrion_core::session::session_info::SessionType::ReadWrite);
    if (!opened) co_return std::unexpected(AttemptFailure{opened.error().message(), true});
    std::shared_ptr<Session> session = std::move(*opened);
    KLOG_TRACE("Calling core provider login");
    auto login = co_await session->login(std::move(credential));
    if (!login) {
        co_return std::unexpected(AttemptFailure{
            AuthenticationError("Login", "Failed to login: " + login.error().message()).message(),
            login_failure_heals(login.error())});
    }
    co_return Access{std::move(connection), std::move(session)};
}

std::atomic<void (*)()> exit_handler{nullptr};

void settle(const std::shared_ptr<FirstAttempt>& first) {
    static std::once_flag registered_after_first_attempt;
    if (auto* handler = exit_handler.load()) {
        std::call_once(registered_after_first_attempt, [handler] { std::atexit(handler); });
    }
    {
        std::lock_guard lock(first->mutex);
        first->settled = true;
    }
    first->settled_signal.notify_all();
}

// Publishes the outcome of an attempt, unless a finalisation came in between.
bool publish(std::uint64_t epoch, std::optional<Access> access, std::optional<std::string> refusal,
             bool for_good = false) {
    std::unique_lock lock(facade_lock);
    if (facade.epoch != epoch || facade.initialized_process_id != current_pid()) return false;
    if (access) {
        facade.connection = std::move(access->connection);
        facade.session = std::move(access->session);
        facade.startup_refusal.reset();
        facade.refused_for_good = false;
    } else {
        facade.startup_refusal = std::move(refusal);
        facade.refused_for_good = for_good;
    }
    return true;
}

// Tries to reach the HSMs until it succeeds or the failure cannot heal, with growing pauses.
// Runs as a task of its own: the start that launched it waits for the first attempt only as
// long as the connect time limit allows.
boost::asio::awaitable<void> keep_starting(
    kestrion_config::KestrionCluster cluster, kestrion_core::connection::SdkVersion version,
    std::shared_ptr<kestrion_core::authentication_strategy::AuthenticationStrategy> credential,
    std::uint64_t epoch, std::shared_ptr<FirstAttempt> first) {
    const auto base_pause = kestrion_sdk_common::timer_settings().monitor_period;
    auto pause = base_pause;
    for (std::uint64_t attempt = 1;; ++attempt) {
        auto outcome = co_await attempt_access(cluster, version, credential);
        if (outcome) {
            if (publish(epoch, std::move(*outcome), std::nullopt) && attempt > 1) {
                KLOG_INFO(
                    "HSM access established after {} start-up attempts; key references are "
                    "served from now on",
                    attempt);
            }
            settle(first);
            co_return;
        }
        const AttemptFailure& failure = outcome.error();
        if (!failure.healable) {
            KLOG_ERROR("Failed to initialize provider: {}", failure.reason);
            publish(epoch, std::nullopt,
                    fmt::format("the module could not start: {}", failure.reason), true);
            settle(first);
            co_return;
        }
        KLOG_WARN("HSM access not established ({}); trying again in {} ms", failure.reason,
                  std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
        if (!publish(epoch, std::nullopt,
                     fmt::format("the module has no HSM access yet: {}", failure.reason))) {
            settle(first);
            co_return;
        }
        settle(first);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        pause = std::min(pause * 2, base_pause * 10);
    }
}

// Refuses every key reference from now on, for good: nothing can be retried.
void refuse_for_good(std::uint32_t pid, const FacadeInitializationError& error) {
    KLOG_ERROR("Failed to initialize provider: {}", error.message());
    std::unique_lock lock(facade_lock);
    facade.initialized_process_id = pid;
    facade.startup_refusal = fmt::format("the module could not start: {}", error.message());
    facade.refused_for_good = true;
    if (!facade.object_manager) facade.object_manager = std::make_shared<ObjectManager>();
    restart_deferred.store(false, std::memory_order_release);
}

void report_start(std::uint32_t pid) {
    std::shared_lock lock(facade_lock);
    if (facade.startup_refusal) {
        KLOG_ERROR("The module starts without HSM access; key references are refused: {}",
                   *facade.startup_refusal);
    } else {
        KLOG_INFO("facade initialized for process {}", pid);
    }
}

// Waits for the start's first attempt at HSM access, up to the connect time limit from the
// start, once per start; the waiter that ends the wait reports how the start went.
void await_first_attempt() {
    if (!first_attempt_pending.load(std::memory_order_acquire)) return;
    std::shared_ptr<FirstAttempt> first;
    std::chrono::steady_clock::time_point deadline;
    {
        std::shared_lock lock(facade_lock);
        if (!facade.first_attempt) return;
        first = facade.first_attempt;
        deadline = facade.first_attempt_deadline;
    }
    {
        std::unique_lock lock(first->mutex);
        first->settled_signal.wait_until(lock, deadline, [&] { return first->settled; });
    }
    {
        std::unique_lock lock(facade_lock);
        if (facade.first_attempt != first) return;
        facade.first_attempt.reset();
        first_attempt_pending.store(false, std::memory_order_release);
    }
    report_start(current_pid());
}

// A use that needs the HSMs in a parent not yet back up after a fork brings it up first.
void restart_if_deferred() {
    if (!restart_deferred.load(std::memory_order_acquire)) return;
    std::lock_guard lock(deferred_restart_lock);
    if (!restart_deferred.load(std::memory_order_acquire)) return;
    if (auto* restart = deferred_restart.load()) restart();
}

// What every use that needs the HSMs waits for: the parent back up after a fork, and the start's
// first attempt.
void await_hsm_start() {
    restart_if_deferred();
    await_first_attempt();
}

// The caller holds lifecycle_lock. A start whose HSM access fails or takes longer than the connect
// time limit still initialises the facade: it then refuses every key reference with the reason
// (and keeps trying in the background where the cause can heal), so that no key file is ever
// left to the software provider for want of the HSMs. Only a second start in one process fails.
std::expected<void, FacadeInitializationError> initialize_locked() {
    const std::uint32_t pid = current_pid();
    auto refused_before_fork = std::exchange(refusal_held_for_fork, std::nullopt);
    {
        std::shared_lock lock(facade_lock);
        if (facade.initialized_process_id == pid) {
            restart_deferred.store(false, std::memory_order_release);
            return std::unexpected(
                init_error("LibraryAlreadyInitialized", "Library is already initialized"));
        }
    }
    const auto started_at = std::chrono::steady_clock::now();
    static const std::filesystem::path default_path =
        kestrion_sdk_common::config::default_config_path();
    auto configuration = kestrion_sdk_common::initialize(default_path);
    if (!configuration) {
        // Nothing runs without a configuration: the runtime goes again, the logger stays.
        event_loop::finalize_runtime();
        refuse_for_good(pid, wrap_init("ConfigInitialization", configuration.error(),
                                       "Failed to initialize Kestrion SDK configuration: "));
        return {};
    }
    const auto& clusters = configuration->config().clusters;
    std::optional<FacadeInitializationError> unusable;
    if (clusters.empty()) {
        // An empty array is its own case: saying "multiple" for it would mislead.
        unusable = init_error("NoClusterConfiguration",
                              "No Cluster configuration present in configuration file");
    } else if (clusters.size() > 1) {
        unusable = init_error("MultipleClusterConfigurations",
                              "Multiple Cluster configurations present in configuration file");
    }
    auto credential = ProviderAuthentication::credential_from_environment();
    if (!unusable && !credential) unusable = wrap_init("Authentication", credential.error());
    if (unusable) {
        event_loop::finalize_runtime();
        refuse_for_good(pid, *unusable);
        return {};
    }
    kestrion_config::KestrionCluster cluster = clusters[0];
    const auto& options = cluster.cluster.options;
    const bool ephemeral = options && options->ephemeral_software_keys_for_tls.value_or(false);
    const bool standalone = options && options->standalone_mode_for_tls.value_or(false);
    KLOG_TRACE("Ephemeral software keys {}", ephemeral ? "enabled" : "disabled");
    KLOG_TRACE("Standalone mode for TLS {}", standalone ? "enabled" : "disabled");
    const auto limit = kestrion_sdk_common::timer_settings().connect_attempt_timeout;
    std::uint64_t epoch = 0;
    {
        std::unique_lock lock(facade_lock);
        facade.ephemeral_software_keys_for_tls = ephemeral;
        facade.standalone_mode_for_tls = standalone;
        facade.configuration = std::move(*configuration);
        KLOG_TRACE("Configuration Read");
        if (!facade.object_manager) {
            facade.object_manager = std::make_shared<ObjectManager>();
            KLOG_TRACE("Created and set object manager");
        }
        facade.startup_refusal = fmt::format(
            "the module has no HSM access: its start-up did not reach the HSMs within the "
            "connect time limit of {} s; it goes on connecting",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        facade.initialized_process_id = pid;
        epoch = facade.epoch;
        KLOG_TRACE("Current process ID is {}", pid);
    }
    // Refused for good before a fork: not tried again on either side of it. The same credential
    // would only be refused again, and every refusal counts toward locking the user out (a
    // server forking its workers would lock it at its first start with a mistyped PIN).
    if (refused_before_fork && refused_before_fork->for_good) {
        KLOG_ERROR("The module starts without HSM access; key references are refused: {}",
                   refused_before_fork->text);
        std::unique_lock lock(facade_lock);
        facade.startup_refusal = std::move(refused_before_fork->text);
        facade.refused_for_good = true;
        restart_deferred.store(false, std::memory_order_release);
        return {};
    }
    // Without HSM access before a fork: the attempts go on in the background as before it, and
    // neither side waits for them (a server forking four workers during an outage would otherwise
    // wait the connect time limit out at every fork, in the parent and in each child).
    if (refused_before_fork) {
        std::unique_lock lock(facade_lock);
        facade.startup_refusal = refused_before_fork->text;
        restart_deferred.store(false, std::memory_order_release);
    }

    // Here, on the thread that loads the module, rather than in the attempts: a host that drops
    // its privileges next (nginx workers) must still be able to (re)connect later.
    load_cluster_files(cluster);
    auto first = std::make_shared<FirstAttempt>();
    const auto version = kestrion_core::connection::SdkVersion::create(
        kestrion_core::connection::SdkType::OpenSSLProvider);
    auto launched =
        event_loop::block_on([](boost::asio::awaitable<void> work) -> boost::asio::awaitable<void> {
            (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(std::move(work));
            co_return;
        }(keep_starting(std::move(cluster), version, std::move(*credential), epoch, first)));
    if (!launched) {
        refuse_for_good(pid, runtime_missing());
        return {};
    }
    // The start does not wait for the HSMs here. It runs while OpenSSL loads its configuration,
    // and the TLS library the links need may only be initialised after that load: initialised
    // from inside it, OpenSSL counts the load as complete for every thread, and a host's other
    // threads would fetch keys and signatures while this module is not yet among the providers,
    // leaving key files to the software provider. The first use waits instead.
    if (!refused_before_fork) {
        std::unique_lock lock(facade_lock);
        facade.first_attempt = std::move(first);
        facade.first_attempt_deadline = started_at + limit;
        first_attempt_pending.store(true, std::memory_order_release);
        // Cleared with the first attempt published, never before: a use that finds neither
        // would take the parent for refused while it is being brought back up.
        restart_deferred.store(false, std::memory_order_release);
        return {};
    }
    report_start(pid);
    return {};
}

// The caller holds lifecycle_lock.
std::expected<Handle, FacadeInitializationError> register_provider_context_locked() {
    std::shared_ptr<ObjectManager> manager;
    {
        std::shared_lock lock(facade_lock);
        manager = facade.object_manager;
    }
    if (!manager) {
        return std::unexpected(init_error("LibraryInitializationInconsistent",
                                          "Library initialization is in inconsistent state."));
    }
    KLOG_TRACE(
        "Successfully retrieved the object_manager. Proceeding with context initialization for "
        "child process.");
    // Back up after a fork: the provider context that the kept objects belong to stays.
    std::optional<Handle> kept;
    {
        std::shared_lock lock(facade_lock);
        kept = facade.parent_process_provider_context_object_handle;
    }
    if (const auto parent = kept) {
        if (manager->get<KestrionProviderContext>(*parent)) {
            KLOG_INFO("Kept provider context with handle: {}", *parent);
            return *parent;
        }
    }
    auto delegation = context::delegation::default_provider::DefaultProvider::create(
        context::delegation::algorithms::all_algorithms());
    if (!delegation) return std::unexpected(wrap_init("Delegation", delegation.error()));
    KLOG_TRACE("Initialized delegation provider.");
    auto provider_context = std::make_shared<KestrionProviderContext>(std::move(*delegation));
    KLOG_TRACE("Setup kestrion provider context.");
    auto handle = manager->add(Object::of(provider_context));
    if (!handle) return std::unexpected(wrap_init("ObjectManager", handle.error()));
    KLOG_TRACE("Added global provider context to object manager with handle: {}", *handle);
    std::unique_lock lock(facade_lock);
    if (const auto parent = facade.parent_process_provider_context_object_handle) {
        manager->add_object_with_handle(Object::of(provider_context), *parent);
        KLOG_INFO("Created provider context with handle: {}", *parent);
    } else {
        facade.parent_process_provider_context_object_handle = *handle;
        KLOG_TRACE("Setting parent_process_provider_context_object_handle to handle: {}", *handle);
    }
    return *handle;
}

// The caller holds lifecycle_lock.
// `keep_objects` (a fork): the objects OpenSSL holds handles to stay registered, so keys, random
// generators and contexts made before the fork still work on both sides of it.
// `only_without_loads` (a load's teardown): nothing is done while another load is in force (one
// may have joined since the caller found none).
std::expected<void, FacadeFinalizationError> finalize_locked(bool teardown,
                                                             bool keep_objects = false,
                                                             bool only_without_loads = false) {
    std::shared_ptr<Session> session;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ObjectManager> manager;
    {
        std::unique_lock lock(facade_lock);
        if (only_without_loads && !facade.loads.empty()) {
            return std::unexpected(FacadeFinalizationError(
                "LoadsInForce", "The module is loaded into another library context"));
        }
        // A parent never brought back up after a fork still holds what the fork kept: a teardown
        // releases it, and the parent is not brought up for that.
        const bool kept_for_restart = teardown && restart_deferred.load();
        if (facade.initialized_process_id != current_pid() && !kept_for_restart) {
            return std::unexpected(
                FacadeFinalizationError("LibraryNotInitialized", "Library is not initialized"));
        }
        restart_deferred.store(false, std::memory_order_release);
        // A start still trying in the background publishes nothing from now on.
        ++facade.epoch;
        facade.first_attempt.reset();
        first_attempt_pending.store(false, std::memory_order_release);
        facade.startup_refusal.reset();
        facade.refused_for_good = false;
        session = std::move(facade.session);
        facade.session.reset();
        KLOG_TRACE("Reset session");
        KLOG_TRACE("Skipping async cleanup operations during teardown");
        facade.configuration.reset();
        KLOG_TRACE("Reset configuration");
        connection = std::move(facade.connection);
        facade.connection.reset();
        KLOG_TRACE("Reset connection");
        if (!keep_objects) {
            manager = std::move(facade.object_manager);
            facade.object_manager.reset();
            // The loads' registrations went with it.
            facade.loads.clear();
            KLOG_TRACE("Reset object manager");
        }
        if (teardown) {
            facade.parent_process_provider_context_object_handle.reset();
            KLOG_TRACE("Reset parent process provider context object handle.");
        }
        facade.initialized_process_id.reset();
        KLOG_TRACE("Reset initialized process ID");
    }
    // Released before the wait below: the cluster's and the objects' clean-ups may call OpenSSL,
    // and blocking calls still in progress may reach the facade's accessors.
    connection.reset();
    manager.reset();
    // A fork keeps what was loaded: the child may already have given up the rights to read it.
    if (!keep_objects) kestrion_sdk_common::loaded_files::forget();
    kestrion_sdk_common::finalize();
    KLOG_INFO("facade finalized");
    session.reset();
    return {};
}

}  // namespace

std::expected<void, FacadeInitializationError> initialize() {
    std::lock_guard lifecycle(lifecycle_lock);
    return initialize_locked();
}

std::expected<Handle, FacadeInitializationError>
ensure_parent_process_provider_context_object_handle_available() {
    std::lock_guard lifecycle(lifecycle_lock);
    return register_provider_context_locked();
}

std::expected<Handle, FacadeInitializationError> start(const StartObserver& observer) {
    std::lock_guard lifecycle(lifecycle_lock);
    auto initialized = initialize_locked();
    if (!initialized) {
        observer.failed(initialized.error());
        return std::unexpected(std::move(initialized.error()));
    }
    observer.initialized();
    auto handle = register_provider_context_locked();
    if (!handle) {
        observer.failed(handle.error());
        (void)finalize_locked(false);
    }
    return handle;
}

namespace {
// A load into a further library context while the module is started for this process: it joins
// the started module (its session, HSM links and object manager) with a handle of its own for
// the process's provider context. Empty when the module is not started here.
std::optional<Handle> join_started_module() {
    std::unique_lock lock(facade_lock);
    if (facade.initialized_process_id != current_pid() || !facade.object_manager ||
        !facade.parent_process_provider_context_object_handle) {
        return std::nullopt;
    }
    auto& manager = *facade.object_manager;
    auto process_context =
        manager.get<KestrionProviderContext>(*facade.parent_process_provider_context_object_handle);
    if (!process_context) return std::nullopt;
    auto handle = manager.add(Object::of(std::move(*process_context)));
    if (!handle) return std::nullopt;
    facade.loads.push_back(*handle);
    if (facade.loads.size() > 1) {
        KLOG_INFO("The module is started already: this load shares it ({} loads in force)",
                  facade.loads.size());
    }
    return *handle;
}
}  // namespace

std::expected<Handle, FacadeInitializationError> start_load(const StartObserver& observer) {
    // Without the lifecycle lock first: a runtime thread that loads openssl.cnf (its TLS library
    // initialisation) may load the module into the default context while a stop holding that
    // lock waits for the runtime's threads.
    if (auto joined = join_started_module()) {
        observer.initialized();
        return *joined;
    }
    if (event_loop::on_runtime_thread()) {
        auto error = init_error("LibraryStopping",
                                "the module is stopping: it cannot start from its own threads");
        observer.failed(error);
        return std::unexpected(std::move(error));
    }
    std::lock_guard lifecycle(lifecycle_lock);
    if (auto joined = join_started_module()) {
        observer.initialized();
        return *joined;
    }
    auto initialized = initialize_locked();
    if (!initialized) {
        observer.failed(initialized.error());
        return std::unexpected(std::move(initialized.error()));
    }
    observer.initialized();
    auto registered = register_provider_context_locked();
    std::optional<Handle> joined;
    if (registered) joined = join_started_module();
    if (!joined) {
        auto error = registered ? init_error("ObjectManager", "the load could not be registered")
                                : std::move(registered.error());
        observer.failed(error);
        (void)finalize_locked(false);
        return std::unexpected(std::move(error));
    }
    return *joined;
}

LoadEnd end_load(Handle handle) {
    std::lock_guard lifecycle(lifecycle_lock);
    {
        std::unique_lock lock(facade_lock);
        std::erase(facade.loads, handle);
        if (!facade.loads.empty()) return LoadEnd{false, facade.loads.size(), {}};
    }
    auto finalized = finalize_locked(true, false, true);
    if (!finalized && finalized.error().variant() == "LoadsInForce") {
        std::shared_lock lock(facade_lock);
        return LoadEnd{false, facade.loads.size(), {}};
    }
    return LoadEnd{true, 0, std::move(finalized)};
}

void set_exit_handler(void (*handler)()) noexcept {
    exit_handler.store(handler);
}

std::expected<void, FacadeFinalizationError> finalize(bool teardown) {
    // After the exit's shut-down (OpenSSL's own clean-up comes later): the cluster stays as the
    // exit left it, since releasing it would join threads the exit only stopped.
    if (shut_down_for_exit.load(std::memory_order_acquire)) return {};
    std::lock_guard lifecycle(lifecycle_lock);
    return finalize_locked(teardown);
}

void finalize_for_exit() noexcept {
    // No lock: the exiting thread may hold any of them, interrupted inside a call of the module.
    shut_down_for_exit.store(true, std::memory_order_release);
    kestrion_sdk_common::stop_for_exit();
}

std::expected<void, FacadeFinalizationError> finalize_and_hold_for_fork() {
    // A start still on its first attempt is waited for as the start itself used to wait: whether
    // both sides wait for the HSMs after the fork depends on its outcome.
    await_first_attempt();
    // Signatures under way end first; later ones wait for the restart in the parent.
    gate_held_for_fork = leases_held == 0;
    if (gate_held_for_fork) ::pthread_rwlock_wrlock(&fork_gate);
    lifecycle_lock.lock();
    // Another thread may have brought the parent back up from an earlier fork meanwhile.
    await_first_attempt();
    {
        std::shared_lock lock(facade_lock);
        if (facade.initialized_process_id == current_pid() && !facade.session &&
            facade.startup_refusal) {
            refusal_held_for_fork = HeldRefusal{*facade.startup_refusal, facade.refused_for_good};
        } else if (facade.initialized_process_id == current_pid() && facade.session &&
                   !facade.session->has_hsm_access_now()) {
            // Started, but every HSM has gone since: both sides start again without waiting,
            // as after a start that never reached the HSMs.
            refusal_held_for_fork = HeldRefusal{
                "the module has no HSM access: every HSM became unreachable before this process "
                "was forked; it goes on connecting",
                false};
        }
    }
    auto finalized = finalize_locked(false, true);
    facade_lock.lock();
    manager_held_for_fork = facade.object_manager;
    if (manager_held_for_fork) manager_held_for_fork->hold_for_fork();
    return finalized;
}

void release_after_fork_in_parent(void (*restart)()) {
    if (manager_held_for_fork) manager_held_for_fork->release_after_fork_in_parent();
    manager_held_for_fork.reset();
    // Started before the fork (or waiting to be brought back up after an earlier one): its first
    // use brings it up. A parent that forks again before that finalises nothing and waits for
    // nothing.
    if (facade.parent_process_provider_context_object_handle) {
        deferred_restart.store(restart);
        restart_deferred.store(true, std::memory_order_release);
    }
    facade_lock.unlock();
    lifecycle_lock.unlock();
}

void reopen_after_fork_in_parent() {
    if (gate_held_for_fork) ::pthread_rwlock_unlock(&fork_gate);
    gate_held_for_fork = false;
}

void release_after_fork_in_child() {
    // Only the forking thread exists in the child, and its thread id differs from the one that
    // took the locks: they are made anew rather than unlocked.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer saw this thread take them before the fork: it is told they were released,
    // or it takes the next lock of the remade ones for a second lock of the held ones.
    for (void* lock : {static_cast<void*>(&facade_lock), static_cast<void*>(&lifecycle_lock)}) {
        __tsan_mutex_pre_unlock(lock, 0);
        __tsan_mutex_post_unlock(lock, 0);
    }
    if (gate_held_for_fork) {
        __tsan_mutex_pre_unlock(&fork_gate, 0);
        __tsan_mutex_post_unlock(&fork_gate, 0);
    }
#endif
    new (&facade_lock) std::shared_mutex();
    new (&lifecycle_lock) std::mutex();
    // Another thread of the parent may have held it; the child is brought up at once instead.
    new (&deferred_restart_lock) std::mutex();
    restart_deferred.store(false, std::memory_order_release);
    if (manager_held_for_fork) manager_held_for_fork->release_after_fork_in_child();
    manager_held_for_fork.reset();
    // Leases of the parent's other threads are gone with those threads: the child's gate is free.
    fork_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    gate_held_for_fork = false;
    if (leases_held > 0) ::pthread_rwlock_rdlock(&fork_gate);
}

SessionLease::SessionLease(std::shared_ptr<Session> session) : session_(std::move(session)) {
    if (leases_held++ == 0) ::pthread_rwlock_rdlock(&fork_gate);
}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : session_(std::move(other.session_)), held_(std::exchange(other.held_, false)) {}

SessionLease::~SessionLease() {
    if (held_ && --leases_held == 0) ::pthread_rwlock_unlock(&fork_gate);
}

std::optional<SessionLease> lease_session() {
    if (shut_down_for_exit.load(std::memory_order_acquire)) return std::nullopt;
    for (;;) {
        await_hsm_start();
        SessionLease lease(nullptr);
        std::shared_lock lock(facade_lock);
        if (facade.session) {
            lease.session_ = facade.session;
            return std::optional<SessionLease>(std::move(lease));
        }
        // No start under way: refused (`lease` gives the gate back). A fork came while this
        // waited at the gate: the parent is brought back up, and its first attempt waited for.
        if (!first_attempt_pending.load(std::memory_order_acquire) &&
            !restart_deferred.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
    }
}

std::expected<std::shared_ptr<ObjectManager>, FacadeGetObjectError> object_manager() {
    KLOG_TRACE("Accessing object manager.");
    std::shared_lock lock(facade_lock);
    if (!facade.object_manager) {
        return std::unexpected(
            FacadeGetObjectError(FacadeGetObjectError::Kind::LibraryNotInitialized));
    }
    return facade.object_manager;
}

std::optional<std::string> startup_refusal() {
    if (shut_down_for_exit.load(std::memory_order_acquire)) return std::string(exit_refusal);
    await_hsm_start();
    std::shared_lock lock(facade_lock);
    if (facade.session) return std::nullopt;
    if (facade.startup_refusal) return facade.startup_refusal;
    return std::string("the module is not initialized");
}

std::optional<std::shared_ptr<Session>> get_session() {
    if (shut_down_for_exit.load(std::memory_order_acquire)) return std::nullopt;
    await_hsm_start();
    KLOG_TRACE("Accessing session.");
    std::shared_lock lock(facade_lock);
    if (!facade.session) return std::nullopt;
    return facade.session;
}

bool enable_ephemeral_software_keys() {
    std::shared_lock lock(facade_lock);
    return facade.ephemeral_software_keys_for_tls;
}

bool enable_standalone_mode() {
    std::shared_lock lock(facade_lock);
    return facade.standalone_mode_for_tls;
}

std::optional<Handle> parent_process_provider_context_object_handle() {
    std::shared_lock lock(facade_lock);
    return facade.parent_process_provider_context_object_handle;
}

bool is_initialized() {
    std::shared_lock lock(facade_lock);
    return facade.initialized_process_id == current_pid();
}

void install_for_testing(std::shared_ptr<Session> session, bool standalone_mode,
                         bool ephemeral_software_keys) {
    std::unique_lock lock(facade_lock);
    facade.session = std::move(session);
    facade.object_manager = std::make_shared<ObjectManager>();
    facade.standalone_mode_for_tls = standalone_mode;
    facade.ephemeral_software_keys_for_tls = ephemeral_software_keys;
}

void reset_for_testing() {
    Facade emptied;
    std::unique_lock lock(facade_lock);
    std::swap(facade, emptied);
}

}  // namespace OpensslFacade
}  // namespace kestrion_openssl_provider::facade
