// Errors of reading and writing the configuration document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <kestrion_core/kestrion_inner_error.hpp>

namespace kestrion_config {

// The reader's error: the first problem met in the document, with its position. Line and column
// are 1-based and point at the last character read when the problem showed; both are 0 for
// failures that have no position (an unreadable file, a value checked outside a document).
class ConfigReadError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        Syntax,          // not well-formed JSON, or something after the top-level value
        MissingField,    // a required key is absent (detail names it)
        DuplicateField,  // a known key appears twice in one object (detail names it)
        UnknownVariant,  // an enumerated string with a value that is not accepted
        InvalidType,     // a value of the wrong JSON type
        InvalidValue,    // right type, value out of range or rejected by a value rule
        Io,              // the file or stream could not be read
    };

    ConfigReadError(Kind kind, std::string detail, std::size_t line = 0, std::size_t column = 0)
        : kind_(kind), detail_(std::move(detail)), line_(line), column_(column) {}

    Kind kind() const noexcept { return kind_; }
    // The problem without its position.
    const std::string& detail() const noexcept { return detail_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    void set_position(std::size_t line, std::size_t column) noexcept {
        line_ = line;
        column_ = column;
    }

    // detail, then " at line L column C" when there is a position.
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::string detail_;
    std::size_t line_;
    std::size_t column_;
};

class ConfigWriteError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        InvalidUtf8,  // a text or path that JSON cannot carry
        Io,           // the file could not be written or put in place
    };

    ConfigWriteError(Kind kind, std::string detail, int error_number = 0)
        : kind_(kind), detail_(std::move(detail)), error_number_(error_number) {}

    Kind kind() const noexcept { return kind_; }
    // The system's error number of an Io failure (0 otherwise), so callers can tell a missing
    // directory from a refused access.
    int error_number() const noexcept { return error_number_; }
    std::string message() const override { return detail_; }
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::string detail_;
    int error_number_;
};

}  // namespace kestrion_config
