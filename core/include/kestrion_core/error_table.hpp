// Error enumerations as data.
//
// Every error enumeration of the system is one class deriving from TableError: a scoped enum of
// its variants and one constexpr table giving, per variant, its name, its display template and
// its classification. Payloads are an optional embedded error (a common error, another family's
// error or any owned inner error) plus already rendered fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrion_core/kestrion_inner_error.hpp"

namespace kestrion_core {

// One classification answer of a table row.
enum class Answer : std::uint8_t { No = 0, Yes = 1, Inner = 2 };

// One variant of an error enumeration.
//
// `text` is the display template: "{}" takes the next field's display form, "{inner}" the
// embedded error's display text, "{inner?}" its debug form. An empty text with an embedded
// error displays that error unchanged.
struct ErrorRow {
    std::string_view name;
    std::string_view text;
    Answer cause;
    Answer retry;
};

// A payload value, rendered once when the error is built.
struct ErrorField {
    std::string display;
    std::string debug;
};

// Quoted, escaped form of a text, as debug forms show texts.
std::string debug_quoted(std::string_view text);

// "[a, b, c]" from already rendered elements.
std::string debug_list(const std::vector<std::string>& items);

ErrorField text_field(std::string text);
ErrorField number_field(std::uint64_t value);
ErrorField signed_field(std::int64_t value);
// A field whose display and debug forms coincide.
ErrorField plain_field(std::string text);

// An embedded error kept by shared ownership: errors are immutable once built, so copies of a
// family error may share it.
using SharedInnerError = std::shared_ptr<const KestrionInnerError>;

namespace detail {
// Whether the row names equal the enumerator list "A, B, C" (checked at compile time, so a table
// can never drift from its enumeration).
template <class Rows>
consteval bool names_match(std::string_view list, const Rows& rows) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',' || list[pos] == '\n')) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\n') {
            ++end;
        }
        if (list.substr(pos, end - pos) != rows[i].name) {
            return false;
        }
        pos = end;
    }
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',' || list[pos] == '\n')) {
        ++pos;
    }
    return pos == list.size();
}

template <class Rows>
consteval std::size_t find_row(std::string_view name, const Rows& rows) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].name == name) {
            return i;
        }
    }
    return std::size(rows);
}

// Number of names in an enumerator list "A, B, C".
consteval std::size_t count_names(std::string_view list) {
    std::size_t count = 0;
    bool in_name = false;
    for (char c : list) {
        const bool name_char = c != ',' && c != ' ' && c != '\n';
        if (name_char && !in_name) {
            ++count;
        }
        in_name = name_char;
    }
    return count;
}

// The rows of an enumerator list taken from a catalogue of rows shared by many families
// (category variants and the common own variants); a name missing from it does not compile.
template <std::size_t N, class Catalogue>
consteval std::array<ErrorRow, N> rows_from_catalogue(std::string_view list,
                                                      const Catalogue& catalogue) {
    std::array<ErrorRow, N> rows{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
        while (pos < list.size() && (list[pos] == ' ' || list[pos] == ',' || list[pos] == '\n')) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\n') {
            ++end;
        }
        const std::size_t found = find_row(list.substr(pos, end - pos), catalogue);
        if (found == std::size(catalogue)) {
            throw "variant name missing from the row catalogue";
        }
        rows[i] = catalogue[found];
        pos = end;
    }
    return rows;
}

template <class Derived, class E>
consteval bool has_category() {
    if constexpr (requires { E::category_name; }) {
        return find_row(E::category_name, Derived::table) < std::size(Derived::table);
    } else {
        return false;
    }
}

std::string render_error_text(std::string_view text, const std::vector<ErrorField>& fields,
                              const KestrionInnerError* inner);
std::string render_error_debug(std::string_view name, const std::vector<ErrorField>& fields,
                               const KestrionInnerError* inner);
bool answer(Answer a, const KestrionInnerError* inner, bool is_cause);
}  // namespace detail

// Base of every table-driven error. `Derived` provides
//   enum class Variant : std::uint8_t { ... };
//   static constexpr std::array<ErrorRow, N> table;   (indexed by Variant)
template <class Derived, class VariantT>
class TableError : public KestrionInnerError {
  public:
    using Variant = VariantT;

    explicit TableError(Variant variant, std::vector<ErrorField> fields = {})
        : variant_(variant), fields_(std::move(fields)) {}

    template <class E>
    requires std::is_base_of_v<KestrionInnerError, std::remove_cvref_t<E>> TableError(
        Variant variant, E&& embedded, std::vector<ErrorField> fields = {})
        : variant_(variant),
          inner_(std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(embedded))),
          fields_(std::move(fields)) {}

    TableError(Variant variant, BoxedInnerError inner, std::vector<ErrorField> fields = {})
        : variant_(variant), inner_(std::move(inner)), fields_(std::move(fields)) {}

    TableError(Variant variant, SharedInnerError inner, std::vector<ErrorField> fields = {})
        : variant_(variant), inner_(std::move(inner)), fields_(std::move(fields)) {}

    // A common error converts into the family variant named after it (Device, Provider, ...).
    template <class E>
    requires(detail::has_category<Derived, std::remove_cvref_t<E>>())
        TableError(E&& embedded)  // NOLINT: the conversion every family offers
        : variant_(static_cast<Variant>(
              detail::find_row(std::remove_cvref_t<E>::category_name, Derived::table))),
          inner_(std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(embedded))) {}

    Variant variant() const noexcept { return variant_; }
    const ErrorRow& row() const noexcept {
        return Derived::table[static_cast<std::size_t>(variant_)];
    }
    std::string_view variant_name() const noexcept { return row().name; }

    // The embedded or owned inner error, if the variant carries one.
    const KestrionInnerError* inner() const noexcept { return inner_.get(); }
    const SharedInnerError& shared_inner() const noexcept { return inner_; }
    template <class E>
    const E* embedded() const noexcept {
        return dynamic_cast<const E*>(inner_.get());
    }
    const std::vector<ErrorField>& fields() const noexcept { return fields_; }

    std::string message() const override {
        static_assert(detail::names_match(Derived::variant_list, Derived::table),
                      "error table rows must follow the enumeration");
        return detail::render_error_text(row().text, fields_, inner_.get());
    }
    std::string debug() const override {
        return detail::render_error_debug(row().name, fields_, inner_.get());
    }
    bool error_cause() const override { return detail::answer(row().cause, inner_.get(), true); }
    bool retryable() const override { return detail::answer(row().retry, inner_.get(), false); }
    const KestrionInnerError& test_inner_error() const override { return *this; }

    // Same variant, same payload (compared through the rendered forms).
    friend bool operator==(const Derived& a, const Derived& b) {
        return a.variant_ == b.variant_ && a.debug() == b.debug();
    }

  private:
    Variant variant_;
    SharedInnerError inner_;
    std::vector<ErrorField> fields_;
};

// Declares the variant enumeration `Name##Variant` and opens the class `Name`; the body must
// define `table` with one row per variant, in order.
#define KESTRION_TABLE_ERROR(Name, ...)                                \
    enum class Name##Variant : std::uint8_t{__VA_ARGS__};              \
    class Name;                                                        \
    struct Name##Names {                                               \
        static constexpr std::string_view variant_list = #__VA_ARGS__; \
    };                                                                 \
    class Name : public ::kestrion_core::TableError<Name, Name##Variant>, public Name##Names

// Optional free-form reason: displays as the text, or as nothing when absent.
class ErrorString {
  public:
    ErrorString() = default;
    explicit ErrorString(std::string text) : text_(std::move(text)) {}
    const std::optional<std::string>& value() const noexcept { return text_; }
    std::string display() const { return text_.value_or(std::string{}); }
    std::string debug() const { return display(); }
    friend bool operator==(const ErrorString&, const ErrorString&) = default;

  private:
    std::optional<std::string> text_;
};

}  // namespace kestrion_core
