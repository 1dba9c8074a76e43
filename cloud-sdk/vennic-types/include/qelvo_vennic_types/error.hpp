/*
 * Defines the error values that the client's fallible operations return. Apart from ErrorMetadata,
 * which is plain data filled through a builder, the types derive from DynError and so offer
 * display text, a debug rendering and an optional cause through source(). Several have private
 * constructors and are made by static factories that pair a kind with its details. A pointer from
 * source() is borrowed from the error and must not outlive it.
 */
#pragma once
// Error texts of the client: service error metadata, request building and serialisation,
// date-time and number conversions, byte streams.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

/// Generic description of an error that a service returned.
struct ErrorMetadata {
    std::optional<std::string> code;
    std::optional<std::string> message;
    // Absent until the first custom() call on the builder, so "no extras" and "an empty map" are
    // distinct states.
    std::optional<std::map<std::string, std::string>> extras;

    class Builder;
    static Builder builder();
    std::string debug() const;
    /// Structure form named Error holding only what is present.
    std::string display() const;
};

class ErrorMetadata::Builder {
  public:
    Builder& code(std::string_view c) {
        inner_.code = std::string(c);
        return *this;
    }
    Builder& message(std::string_view m) {
        inner_.message = std::string(m);
        return *this;
    }
    Builder& custom(std::string key, std::string value) {
        // The map must exist before it is indexed below. Setting the same key again overwrites the
        // earlier value.
        if (!inner_.extras) inner_.extras.emplace();
        (*inner_.extras)[std::move(key)] = std::move(value);
        return *this;
    }
    // Moves the collected data out, so a builder serves for one build; its contents should not be
    // relied on afterwards.
    ErrorMetadata build() { return std::move(inner_); }

  private:
    ErrorMetadata inner_;
};
inline ErrorMetadata::Builder ErrorMetadata::builder() {
    return Builder();
}

class DateTimeFormatError final : public DynError {
  public:
    explicit DateTimeFormatError(std::string message) : message_(std::move(message)) {}
    std::string display() const override;
    std::string debug() const override;
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

class DateTimeParseError final : public DynError {
  public:
    static DateTimeParseError invalid(std::string message) {
        return DateTimeParseError(std::move(message));
    }
    // Stores no message, and that absence is the whole marker: is_int_parse() tests for it, so no
    // separate kind field is needed.
    static DateTimeParseError int_parse() { return DateTimeParseError(std::nullopt); }
    bool is_int_parse() const { return !message_; }
    std::string display() const override;
    std::string debug() const override;

  private:
    explicit DateTimeParseError(std::optional<std::string> m) : message_(std::move(m)) {}
    std::optional<std::string> message_;  // absent: IntParseError
};

/// A conversion between DateTime and another time representation that does not fit.
class ConversionError final : public DynError {
  public:
    explicit ConversionError(std::string_view text) : text_(text) {}
    std::string display() const override { return std::string(text_); }
    std::string debug() const override { return debug_tuple("ConversionError", quote(text_)); }

  private:
    // A view, not a copy: the text passed in must outlive the error and its copies, as a string
    // literal does. display() makes an owned string from it.
    std::string_view text_;
};

class SerializationError final : public DynError {
  public:
    static SerializationError cannot_serialize_unknown_variant(std::string_view union_name) {
        // The default state is an unknown variant without a name, so each factory assigns kind_
        // before it returns the error.
        SerializationError e;
        e.kind_ = UnknownVariant{std::string(union_name)};
        return e;
    }
    static SerializationError date_time_format_error(DateTimeFormatError cause) {
        SerializationError e;
        e.kind_ = std::move(cause);
        return e;
    }
    std::string display() const override;
    std::string debug() const override;
    // The active alternative decides the cause: get_if gives the formatting error when one is held
    // and null for an unknown variant.
    const DynError* source() const override { return std::get_if<DateTimeFormatError>(&kind_); }

  private:
    struct UnknownVariant {
        std::string union_name;
    };
    SerializationError() = default;
    // The cause is held by value, so copying the error copies the cause as well.
    std::variant<UnknownVariant, DateTimeFormatError> kind_{UnknownVariant{}};
};

class BuildError final : public DynError {
  public:
    static BuildError invalid_field(std::string_view field, std::string details);
    static BuildError missing_field(std::string_view field, std::string_view details);
    static BuildError serialization_error(SerializationError e);
    static BuildError other(BoxError e);
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override;

  private:
    enum class Kind { InvalidField, MissingField, Serialization, Other };
    BuildError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string field_;
    std::string details_;
    // Shared and not unique, so that the error stays copyable although a BoxError can only be
    // moved. Copies point to the same cause.
    std::shared_ptr<DynError> cause_;
};

class TryFromNumberError final : public DynError {
  public:
    enum class Kind {
        OutsideIntegerRange,
        U64ToFloatLossyConversion,
        I64ToFloatLossyConversion,
        F64ToF32LossyConversion,
        FloatToIntegerLossyConversion,
        NegativeToUnsignedLossyConversion,
    };
    static TryFromNumberError outside_integer_range(std::string conversion_error);
    static TryFromNumberError u64_to_float(std::uint64_t v);
    static TryFromNumberError i64_to_float(std::int64_t v);
    static TryFromNumberError f64_to_f32(double v);
    static TryFromNumberError float_to_integer(double v);
    static TryFromNumberError negative_to_unsigned(std::int64_t v);
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    // The address lies inside this object, so each copy of the error reports its own copy of the
    // cause. Take the pointer again after copying or moving the error.
    const DynError* source() const override { return cause_ ? &*cause_ : nullptr; }

  private:
    TryFromNumberError(Kind k, std::string value) : kind_(k), value_(std::move(value)) {}
    Kind kind_;
    // Kept as text, which lets one member serve unsigned, signed and floating inputs.
    std::string value_;
    std::optional<MessageError> cause_;
};

/// Errors of byte streams.
class ByteStreamError final : public DynError {
  public:
    enum class Kind {
        OffsetLargerThanFileSize,
        LengthLargerThanFileSizeMinusReadOffset,
        IoError,
        StreamingError
    };
    // The two size errors pass a null cause, so source() returns null for them and the kind alone
    // says what went wrong.
    static ByteStreamError offset_larger_than_file_size() {
        return ByteStreamError(Kind::OffsetLargerThanFileSize, nullptr);
    }
    static ByteStreamError length_larger_than_file_size_minus_read_offset() {
        return ByteStreamError(Kind::LengthLargerThanFileSizeMinusReadOffset, nullptr);
    }
    static ByteStreamError io_error(std::error_code ec);
    // Takes ownership of the boxed error, which then becomes the cause that source() returns.
    static ByteStreamError streaming(BoxError e) {
        return ByteStreamError(Kind::StreamingError, std::move(e));
    }
    Kind kind() const { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const DynError* source() const override { return cause_.get(); }

  private:
    ByteStreamError(Kind k, BoxError cause) : kind_(k), cause_(std::move(cause)) {}
    Kind kind_;
    // Built from the BoxError handed to the constructor. Shared ownership makes the error
    // copyable, and the cause lives until the last copy is destroyed.
    std::shared_ptr<DynError> cause_;
};

}  // namespace qelvo_vennic_types
