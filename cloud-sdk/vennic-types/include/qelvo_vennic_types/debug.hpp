#pragma once
// Debug renderings, the polymorphic error interface, fatal assertions and the logging facade
// shared by every layer of the cloud client.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qelvo_vennic_types {

/// Every duration of the client: nanosecond resolution, like the protocol's timers.
using Duration = std::chrono::nanoseconds;

/// A broken invariant ("panic"); nothing recovers from it except a task wrapper's catch-all.
class Panic : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] void panic(std::string message);

/// The error interface: display text, debug rendering and an optional cause.
class DynError {
  public:
    virtual ~DynError() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const DynError* source() const { return nullptr; }
};
using BoxError = std::unique_ptr<DynError>;

/// An error that is only a text (a boxed string error): displays the text, debugs it quoted.
class MessageError : public DynError {
  public:
    explicit MessageError(std::string text) : text_(std::move(text)) {}
    std::string display() const override { return text_; }
    std::string debug() const override;

  private:
    std::string text_;
};
BoxError box_message(std::string text);

template <class E>
requires std::derived_from<std::decay_t<E>, DynError> BoxError box_error(E&& e) {
    return std::make_unique<std::decay_t<E>>(std::forward<E>(e));
}

/// Writes the error's display text and every source's, joined by ": ".
std::string write_err(const DynError& err);

/// Display of an error with its whole cause chain and then its debug rendering in parentheses.
std::string display_error_context(const DynError& err);

/// Text quoted and escaped as debug renderings show texts.
std::string quote(std::string_view text);

/// Duration in its debug form: largest fitting unit, decimals only where needed (1.5s, 250ms).
std::string duration_debug(Duration d);

/// Shortest decimal text that reads back as the same double, never with an exponent.
std::string float_plain(double v);

// ---- generic debug rendering --------------------------------------------------------------

template <class T>
concept HasDebugMember = requires(const T& v) {
    { v.debug() } -> std::convertible_to<std::string>;
};

template <class T>
std::string debug(const T& v);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

template <class T>
std::string debug(const T& v) {
    if constexpr (HasDebugMember<T>) {
        return v.debug();
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return "()";
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return quote(std::string_view(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return float_plain(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Duration>) {
        return duration_debug(v);
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? "Some(" + debug(*v) + ")" : std::string("None");
    } else if constexpr (detail::is_vector<T>::value) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            out += debug(item);
        }
        return out + "]";
    } else if constexpr (detail::is_map<T>::value) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, val] : v) {
            if (!first) out += ", ";
            first = false;
            out += debug(k) + ": " + debug(val);
        }
        return out + "}";
    } else if constexpr (detail::is_shared_ptr<T>::value) {
        return v ? debug(*v) : std::string("None");
    } else {
        static_assert(sizeof(T) == 0, "type has no debug rendering");
    }
}

/// Builds the structure form: `Name { a: x, b: y }` (bare name without fields).
class DebugStruct {
  public:
    explicit DebugStruct(std::string_view name) : out_(name) {}
    DebugStruct& field(std::string_view name, const std::string& rendered);
    std::string finish() const { return fields_ ? out_ + " }" : out_; }

  private:
    std::string out_;
    bool fields_ = false;
};

/// The one-field tuple form: `Name(value)`.
inline std::string debug_tuple(std::string_view name, const std::string& rendered) {
    return std::string(name) + "(" + rendered + ")";
}

// ---- logging facade -----------------------------------------------------------------------

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct LogEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

/// The process's sink for the cloud client's events; absent means nothing is logged.
using LogSink = std::function<void(const LogEvent&)>;
void set_log_sink(LogSink sink, Level min_level = Level::Trace);
bool log_enabled(Level level);
void log_event(LogEvent event);

}  // namespace qelvo_vennic_types

/// Builds the event only when its level is enabled.
#define VENNIC_LOG(level, target, ...)                                       \
    do {                                                                     \
        if (::qelvo_vennic_types::log_enabled(level))                        \
            ::qelvo_vennic_types::log_event(                                 \
                ::qelvo_vennic_types::LogEvent{level, target, __VA_ARGS__}); \
    } while (0)
