/*
 * Supplies what spawning a task needs from the current thread's event loop, and logs how a task
 * failed. Lacking an executor or its liveness is logged and thrown as a panic.
 */
#include "kestrion_sdk_common/task_logging.hpp"

#include <boost/system/system_error.hpp>

#include <kestrion_core/kestrion_inner_error.hpp>

#include "kestrion_sdk_common/logging.hpp"

namespace kestrion_sdk_common::task_logging::detail {

namespace {
constexpr std::string_view log_target = "kestrion_sdk_common::task_logging";
}

CurrentRuntime current_runtime_or_panic() {
    auto executor = event_loop::current_executor();
    auto liveness = event_loop::current_liveness();
    if (!executor || !liveness) {
        KLOG_ERROR("Tried to spawn a task outside the asynchronous runtime");
        throw kestrion_core::KestrionPanic("no asynchronous runtime is current on this thread");
    }
    return CurrentRuntime{std::move(*executor), std::move(liveness)};
}

// Rethrowing is how the stored exception's type is recovered, so the pointer must not be null.
void report_task_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Cancellation ends a task normally and is not logged. This handler must precede the
        // std::exception one, which would also catch system_error.
        if (e.code() == boost::asio::error::operation_aborted) return;
        KLOG_ERROR("Task ended with an error: {}", e.what());
    } catch (const std::exception& e) {
        KLOG_ERROR("Task ended with an error: {}", e.what());
    } catch (...) {
        KLOG_ERROR("Task ended with an unknown error");
    }
}

}  // namespace kestrion_sdk_common::task_logging::detail
