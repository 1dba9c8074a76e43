// The process-wide facade: configuration, cluster, session, object manager and the two mode flags
// of the provider, behind one reader-writer lock.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kestrion_openssl_provider/errors.hpp"
#include "kestrion_openssl_provider/object_manager.hpp"

namespace kestrion_core::session {
class Session;
}

namespace kestrion_openssl_provider::facade {

using context::error::FacadeGetObjectError;
using context::error::ProviderSideError;

// FacadeInitializationError, FacadeFinalizationError and AuthenticationError share one shape:
// the variant name and the display text.
class FacadeInitializationError final : public ProviderSideError {
  public:
    using ProviderSideError::ProviderSideError;
};
class FacadeFinalizationError final : public ProviderSideError {
  public:
    using ProviderSideError::ProviderSideError;
};
class AuthenticationError final : public ProviderSideError {
  public:
    using ProviderSideError::ProviderSideError;
};

namespace OpensslFacade {

std::expected<void, FacadeInitializationError> initialize();
std::expected<object_manager::Handle, FacadeInitializationError>
ensure_parent_process_provider_context_object_handle_available();
std::expected<void, FacadeFinalizationError> finalize(bool teardown);

// The shut-down when the host exits: HSM access ends, and every key file is refused from then on
// with the reason (OpenSSL still signs until its own clean-up runs; a key file this module's key
// management could not take then would go to the software provider, which signs with the
// stand-in private number). The module's threads are stopped without being joined and nothing is
// destroyed: the exit may come from a signal handler, on a thread inside a call of the module or
// inside the C library's own setuid. Later finalisations (OpenSSL's clean-up) leave it so.
void finalize_for_exit() noexcept;

// What a start tells its caller while it still excludes every other start and stop, so that the
// caller's lines are written before a failed start stops the logger.
struct StartObserver {
    virtual ~StartObserver() = default;
    virtual void initialized() const = 0;
    virtual void failed(const FacadeInitializationError& error) const = 0;
};

// The restart after a fork (and the first half of a first load):
// initialize and ensure_parent_process_provider_context_object_handle_available as one step that
// no other start or stop interleaves with. A failed start stops what it started (and only that):
// a start that finds the facade initialised fails without touching it.
std::expected<object_manager::Handle, FacadeInitializationError> start(
    const StartObserver& observer);

// A load of the module into a library context (OSSL_provider_init). The first load starts the
// module; a load into a further library context while it is started joins it: one session, one
// set of HSM links and one object manager per process. Each load gets a provider context handle
// of its own (its teardown names it), all naming the process's one provider context.
std::expected<object_manager::Handle, FacadeInitializationError> start_load(
    const StartObserver& observer);

// How a load's teardown ended: `last` when no other load was in force, the module then finalised
// with `finalized`; otherwise `remaining` loads go on being served.
struct LoadEnd {
    bool last = false;
    std::size_t remaining = 0;
    std::expected<void, FacadeFinalizationError> finalized;
};
// Ends the load `handle` (its registration in the object manager is the caller's to remove).
LoadEnd end_load(object_manager::Handle handle);

// The exit-time finalisation, registered with atexit once more after the first start's first
// attempt has ended: handlers run in reverse order, and the attempt creates objects (on the
// runtime's threads) whose exit-time destruction must come after the finalisation.
void set_exit_handler(void (*handler)()) noexcept;

// The fork handlers: before the fork the facade is finalised and its locks are held, so the child
// inherits them free and the state consistent; after it they are given back. The parent is brought
// back up by `restart` at its first use that needs the HSMs (a session, a lease, the start-up's
// refusal), not at the fork; it gives back the leases (see SessionLease) with
// `reopen_after_fork_in_parent`.
std::expected<void, FacadeFinalizationError> finalize_and_hold_for_fork();
void release_after_fork_in_parent(void (*restart)());
void reopen_after_fork_in_parent();
void release_after_fork_in_child();

// The session for the length of one piece of work on the runtime. While a lease is held, a fork
// waits before it takes the facade down; while the facade is down for a fork, a new lease waits
// until the fork is over and then brings the parent back up. So a thread signing in a host that
// forks waits for the restart instead of failing on it. Leases nest on one thread.
class SessionLease {
  public:
    SessionLease(SessionLease&& other) noexcept;
    SessionLease& operator=(SessionLease&&) = delete;
    SessionLease(const SessionLease&) = delete;
    ~SessionLease();
    const std::shared_ptr<kestrion_core::session::Session>& session() const { return session_; }

  private:
    friend std::optional<SessionLease> lease_session();
    explicit SessionLease(std::shared_ptr<kestrion_core::session::Session> session);
    std::shared_ptr<kestrion_core::session::Session> session_;
    bool held_ = true;
};
// Empty (and nothing held) when the facade holds no session.
std::optional<SessionLease> lease_session();

std::expected<std::shared_ptr<object_manager::ObjectManager>, FacadeGetObjectError>
object_manager();
std::optional<std::shared_ptr<kestrion_core::session::Session>> get_session();
// Why key references are refused right now: the start-up's failure (or that it is still under
// way) while there is no session; nothing once the HSMs serve.
std::optional<std::string> startup_refusal();
bool enable_ephemeral_software_keys();
bool enable_standalone_mode();
std::optional<object_manager::Handle> parent_process_provider_context_object_handle();
// Whether the facade is initialised for the calling process.
bool is_initialized();

// Unit tests of the dispatch functions: the state a finished initialisation leaves (an object
// manager, the session given, the two mode flags), without a cluster; reset empties it again.
void install_for_testing(std::shared_ptr<kestrion_core::session::Session> session,
                         bool standalone_mode, bool ephemeral_software_keys);
void reset_for_testing();

}  // namespace OpensslFacade

}  // namespace kestrion_openssl_provider::facade
