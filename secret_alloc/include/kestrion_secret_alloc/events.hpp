// Diagnostic events of the secret buffers.
//
// The buffers sit below the logger (the logger's own layer keeps secrets in them), so they cannot
// call it directly. The logger installs a sink when it starts; until then the events are dropped,
// which is harmless: they only report that a buffer fell back to ordinary memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrion_secret_alloc {

enum class EventLevel : std::uint8_t { Debug, Warn };

using EventSink = void (*)(EventLevel level, std::string_view target,
                           std::string_view message) noexcept;

// Installs the sink for every later event (nullptr drops them). Thread-safe.
void set_event_sink(EventSink sink) noexcept;

namespace detail {
void emit_event(EventLevel level, std::string_view target, std::string_view message) noexcept;
}  // namespace detail

}  // namespace kestrion_secret_alloc
