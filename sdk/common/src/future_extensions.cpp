/*
 * Logs a debug message for a future aborted on drop; as the function is noexcept, an exception
 * escaping it ends the process.
 */
#include "kestrion_sdk_common/future_extensions.hpp"

#include "kestrion_sdk_common/logging.hpp"

namespace kestrion_sdk_common::future_extensions::detail {

namespace {
constexpr std::string_view log_target = "kestrion_utils::future_extensions";
}

void log_abort_on_drop() noexcept {
    KLOG_DEBUG("Aborting future on drop");
}

}  // namespace kestrion_sdk_common::future_extensions::detail
