/*
 * Keeps one process-wide event callback in an atomic pointer: the release store pairs with the
 * acquire load in emit_event, which drops the event while the pointer is null.
 */
#include <kestrion_secret_alloc/events.hpp>

#include <atomic>

namespace kestrion_secret_alloc {

namespace {
std::atomic<EventSink> event_sink{nullptr};
}  // namespace

void set_event_sink(EventSink sink) noexcept {
    event_sink.store(sink, std::memory_order_release);
}

namespace detail {
void emit_event(EventLevel level, std::string_view target, std::string_view message) noexcept {
    if (auto sink = event_sink.load(std::memory_order_acquire)) {
        sink(level, target, message);
    }
}
}  // namespace detail

}  // namespace kestrion_secret_alloc
