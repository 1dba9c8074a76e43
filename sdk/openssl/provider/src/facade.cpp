#include "kestrion_openssl_provider/facade.hpp"

#include <unistd.h>

#include <kestrion_config/kestrion_config.hpp>
#include <kestrion_core/connection.hpp>
#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/authentication/authentication_strategy.hpp>
#include <kestrion_sdk_common/config.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>

#include <shared_mutex>

#include "kestrion_openssl_provider/cluster_factory.hpp"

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

struct Facade {
    std::optional<Handle> parent_process_provider_context_object_handle;
    std::optional<kestrion_sdk_common::SdkConfig> configuration;
    std::optional<std::uint32_t> initialized_process_id;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Session> session;
    std::shared_ptr<ObjectManager> object_manager;
    bool ephemeral_software_keys_for_tls = false;
    bool standalone_mode_for_tls = false;
};

std::shared_mutex facade_lock;
Facade facade;

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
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
std::expected<void, AuthenticationError> login_with_default_chain(
    std::shared_ptr<Session> session) {
    KLOG_DEBUG("Looking for credentials in environment...");
    using kestrion_sdk_common::authentication::EnvVariablePinAuthenticationStrategy;
    using kestrion_sdk_common::authentication::EnvVariablePinBasedAuthentication;
    auto source = EnvVariablePinBasedAuthentication::create(
        kestrion_core::role::Role::crypto_user(), "KESTRION_PIN");
    if (!source)
        return std::unexpected(
            AuthenticationError("NoCredentials", "Unable to locate HSM credentials"));
    auto strategy = std::make_shared<EnvVariablePinAuthenticationStrategy>(std::move(*source));
    KLOG_TRACE("Calling core provider login");
    auto result = event_loop::block_on(session->login(std::move(strategy)));
    if (!result) {
        KLOG_ERROR("Runtime not initialized");
        return std::unexpected(AuthenticationError("RuntimeError", "Runtime is not initialized"));
    }
    if (!*result) {
        return std::unexpected(AuthenticationError(
            "Login", "Failed to login: " + result->error().message(), result->error().debug()));
    }
    return {};
}
}  // namespace ProviderAuthentication

namespace OpensslFacade {

std::expected<void, FacadeInitializationError> initialize() {
    std::unique_lock lock(facade_lock);
    const std::uint32_t pid = current_pid();
    if (facade.initialized_process_id == pid) {
        return std::unexpected(
            init_error("LibraryAlreadyInitialized", "Library is already initialized"));
    }
    static const std::filesystem::path default_path =
        kestrion_sdk_common::config::default_config_path();
    auto configuration = kestrion_sdk_common::initialize(default_path);
    if (!configuration) {
        return std::unexpected(wrap_init("ConfigInitialization", configuration.error(),
                                         "Failed to initialize Kestrion SDK configuration: "));
    }
    const auto& clusters = configuration->config().clusters;
    if (clusters.empty()) {
        // An empty array is its own case: saying "multiple" for it would mislead.
        return std::unexpected(init_error(
            "NoClusterConfiguration", "No Cluster configuration present in configuration file"));
    }
    if (clusters.size() > 1) {
        return std::unexpected(
            init_error("MultipleClusterConfigurations",
                       "Multiple Cluster configurations present in configuration file"));
    }
    const auto version = kestrion_core::connection::SdkVersion::create(
        kestrion_core::connection::SdkType::OpenSSLProvider);
    auto created = event_loop::block_on(create_cluster_connection(clusters[0], version));
    if (!created) return std::unexpected(runtime_missing());
    KLOG_TRACE("One provider connection creation result is received");
    if (!*created) {
        return std::unexpected(wrap_init("ProviderInitialization", *created->error()));
    }
    std::shared_ptr<Connection> connection = std::move(**created);

    auto opened = event_loop::block_on(
        connection->open_session(kestrion_core::session::session_info::SessionType::ReadWrite));
    if (!opened) return std::unexpected(runtime_missing());
    if (!*opened) return std::unexpected(wrap_init("OpenSession", opened->error()));
    std::shared_ptr<Session> session = std::move(**opened);

    const auto& options = clusters[0].cluster.options;
    facade.ephemeral_software_keys_for_tls =
        options && options->ephemeral_software_keys_for_tls.value_or(false);
    KLOG_TRACE("Ephemeral software keys {}",
               facade.ephemeral_software_keys_for_tls ? "enabled" : "disabled");
    facade.standalone_mode_for_tls = options && options->standalone_mode_for_tls.value_or(false);
    KLOG_TRACE("Standalone mode for TLS {}",
               facade.standalone_mode_for_tls ? "enabled" : "disabled");

    if (auto login = ProviderAuthentication::login_with_default_chain(session); !login) {
        return std::unexpected(wrap_init("Authentication", login.error()));
    }

    facade.configuration = std::move(*configuration);
    KLOG_TRACE("Configuration Read");
    facade.connection = std::move(connection);
    KLOG_TRACE("Created and set connection");
    facade.session = std::move(session);
    KLOG_TRACE("Created and set session");
    facade.object_manager = std::make_shared<ObjectManager>();
    KLOG_TRACE("Created and set object manager");
    KLOG_TRACE("Current process ID is {}", pid);
    facade.initialized_process_id = pid;
    KLOG_INFO("facade initialized for process {}", pid);
    return {};
}

std::expected<Handle, FacadeInitializationError>
ensure_parent_process_provider_context_object_handle_available() {
    std::unique_lock lock(facade_lock);
    if (!facade.object_manager) {
        return std::unexpected(init_error("LibraryInitializationInconsistent",
                                          "Library initialization is in inconsistent state."));
    }
    KLOG_TRACE(
        "Successfully retrieved the object_manager. Proceeding with context initialization for "
        "child process.");
    auto delegation = context::delegation::default_provider::DefaultProvider::create(
        context::delegation::algorithms::all_algorithms());
    if (!delegation) return std::unexpected(wrap_init("Delegation", delegation.error()));
    KLOG_TRACE("Initialized delegation provider.");
    auto provider_context = std::make_shared<KestrionProviderContext>(std::move(*delegation));
    KLOG_TRACE("Setup kestrion provider context.");
    auto handle = facade.object_manager->add(Object::of(provider_context));
    if (!handle) return std::unexpected(wrap_init("ObjectManager", handle.error()));
    KLOG_TRACE("Added global provider context to object manager with handle: {}", *handle);
    if (const auto parent = facade.parent_process_provider_context_object_handle) {
        facade.object_manager->add_object_with_handle(Object::of(provider_context), *parent);
        KLOG_INFO("Created provider context with handle: {}", *parent);
    } else {
        facade.parent_process_provider_context_object_handle = *handle;
        KLOG_TRACE("Setting parent_process_provider_context_object_handle to handle: {}", *handle);
    }
    return *handle;
}

std::expected<void, FacadeFinalizationError> finalize(bool teardown) {
    std::unique_lock lock(facade_lock);
    if (facade.initialized_process_id != current_pid() || !facade.session) {
        return std::unexpected(
            FacadeFinalizationError("LibraryNotInitialized", "Library is not initialized"));
    }
    std::shared_ptr<Session> session = std::move(facade.session);
    facade.session.reset();
    KLOG_TRACE("Reset session");
    KLOG_TRACE("Skipping async cleanup operations during teardown");
    facade.configuration.reset();
    KLOG_TRACE("Reset configuration");
    facade.connection.reset();
    KLOG_TRACE("Reset connection");
    facade.object_manager.reset();
    KLOG_TRACE("Reset object manager");
    if (teardown) {
        facade.parent_process_provider_context_object_handle.reset();
        KLOG_TRACE("Reset parent process provider context object handle.");
    }
    facade.initialized_process_id.reset();
    KLOG_TRACE("Reset initialized process ID");
    kestrion_sdk_common::finalize();
    KLOG_INFO("facade finalized");
    session.reset();
    return {};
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

std::optional<std::shared_ptr<Session>> get_session() {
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
