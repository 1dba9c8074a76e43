// Logging for this library: the provider's logger when it is part of the build.
#pragma once

#ifdef ORVO_HAVE_KLOG
#include <kestrion_sdk_common/logging.hpp>
#define ORVO_LOG_ERROR(...) KLOG_ERROR(__VA_ARGS__)
#define ORVO_LOG_WARN(...) KLOG_WARN(__VA_ARGS__)
#define ORVO_LOG_TRACE(...) KLOG_TRACE(__VA_ARGS__)
#else
#define ORVO_LOG_ERROR(...) ((void)log_target)
#define ORVO_LOG_WARN(...) ((void)log_target)
#define ORVO_LOG_TRACE(...) ((void)log_target)
#endif
