/*
 * Gives each error type a short display text for users and a structured debug text for logs. The
 * factory functions tie a kind to the data that its rendering later reads, so the switches rely on
 * errors being built through them. Display texts of wrapping errors leave the cause out; for
 * BuildError, source() hands it to write_err, which appends it.
 */
#include "qelvo_vennic_types/error.hpp"

namespace qelvo_vennic_types {

std::string ErrorMetadata::debug() const {
    return DebugStruct("ErrorMetadata")
        .field("code", qelvo_vennic_types::debug(code))
        .field("message", qelvo_vennic_types::debug(message))
        .field("extras", qelvo_vennic_types::debug(extras))
        .finish();
}

// Unlike debug(), this leaves out code, message and extras that are absent. Each extra becomes a
// field of its own, so its key appears unquoted beside code and message.
std::string ErrorMetadata::display() const {
    DebugStruct s("Error");
    if (code) s.field("code", quote(*code));
    if (message) s.field("message", quote(*message));
    if (extras) {
        for (const auto& [k, v] : *extras) s.field(k, quote(v));
    }
    return s.finish();
}

std::string DateTimeFormatError::display() const {
    return "date-time cannot be formatted since it is out of range: " + message_;
}
std::string DateTimeFormatError::debug() const {
    return DebugStruct("DateTimeFormatError")
        .field("kind", debug_tuple("OutOfRange", quote(message_)))
        .finish();
}

std::string DateTimeParseError::display() const {
    // An absent message_ marks the integer parsing case, which has no text of its own; debug()
    // makes the same choice.
    return message_ ? "invalid date-time: " + *message_ : std::string("failed to parse int");
}
std::string DateTimeParseError::debug() const {
    return DebugStruct("DateTimeParseError")
        .field("kind", message_ ? debug_tuple("Invalid", quote(*message_)) : "IntParseError")
        .finish();
}

// Two alternatives are handled: an unknown union variant, whose union name goes into the text, and
// a timestamp that could not be formatted. The second gives only a fixed sentence here, while
// debug() also shows the wrapped error.
std::string SerializationError::display() const {
    if (const auto* u = std::get_if<UnknownVariant>(&kind_)) {
        return "Cannot serialize `" + u->union_name +
               "::Unknown`. Unknown union variants cannot be serialized. This can occur when "
               "round-tripping a response from the server that was not recognized by the SDK. "
               "Consider upgrading to the latest version of the SDK.";
    }
    return "failed to serialize timestamp";
}
std::string SerializationError::debug() const {
    std::string kind;
    if (const auto* u = std::get_if<UnknownVariant>(&kind_)) {
        kind = DebugStruct("CannotSerializeUnknownVariant")
                   .field("union", quote(u->union_name))
                   .finish();
    } else {
        // std::get throws std::bad_variant_access if kind_ holds something else, so a third
        // alternative would need a branch of its own.
        kind = DebugStruct("DateTimeFormatError")
                   .field("cause", std::get<DateTimeFormatError>(kind_).debug())
                   .finish();
    }
    return DebugStruct("SerializationError").field("kind", kind).finish();
}

BuildError BuildError::invalid_field(std::string_view field, std::string details) {
    BuildError e(Kind::InvalidField);
    e.field_ = field;
    e.details_ = std::move(details);
    return e;
}
BuildError BuildError::missing_field(std::string_view field, std::string_view details) {
    BuildError e(Kind::MissingField);
    e.field_ = field;
    e.details_ = details;
    return e;
}
// The cause is held through a shared pointer, so copies of a BuildError refer to the same
// SerializationError.
BuildError BuildError::serialization_error(SerializationError s) {
    BuildError e(Kind::Serialization);
    e.cause_ = std::make_shared<SerializationError>(std::move(s));
    return e;
}
BuildError BuildError::other(BoxError o) {
    BuildError e(Kind::Other);
    // The shared pointer takes over ownership from the unique one. Pass a non-null box, because
    // debug() dereferences the cause for this kind.
    e.cause_ = std::move(o);
    return e;
}
// The Serialization and Other texts are generic on purpose of layering: write_err follows source()
// and adds the cause, as in "failed to serialize input: failed to serialize timestamp".
std::string BuildError::display() const {
    switch (kind_) {
        case Kind::InvalidField:
            return "invalid field in input: " + field_ + " (details: " + details_ + ")";
        case Kind::MissingField:
            return field_ + " was missing: " + details_;
        case Kind::Serialization:
            return "failed to serialize input";
        case Kind::Other:
            break;
    }
    return "error during request construction";
}
std::string BuildError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::InvalidField:
        case Kind::MissingField:
            // Both field kinds carry the same two strings, so they share a branch and differ only
            // in the name printed.
            kind = DebugStruct(kind_ == Kind::InvalidField ? "InvalidField" : "MissingField")
                       .field("field", quote(field_))
                       .field("details", quote(details_))
                       .finish();
            break;
        case Kind::Serialization:
            kind = debug_tuple("SerializationError", cause_->debug());
            break;
        case Kind::Other:
            kind = debug_tuple("Other", cause_->debug());
            break;
    }
    return DebugStruct("BuildError").field("kind", kind).finish();
}
// Null for the two field kinds, whose factories set no cause, which ends the walk in write_err.
// The pointer stays owned by this error and must not outlive it.
const DynError* BuildError::source() const {
    return cause_.get();
}

// This kind keeps the conversion message as a cause and leaves value_ empty. The other factories
// do the reverse: they store the number as text and set no cause.
TryFromNumberError TryFromNumberError::outside_integer_range(std::string conversion_error) {
    TryFromNumberError e(Kind::OutsideIntegerRange, "");
    e.cause_.emplace(std::move(conversion_error));
    return e;
}
TryFromNumberError TryFromNumberError::u64_to_float(std::uint64_t v) {
    return TryFromNumberError(Kind::U64ToFloatLossyConversion, std::to_string(v));
}
TryFromNumberError TryFromNumberError::i64_to_float(std::int64_t v) {
    return TryFromNumberError(Kind::I64ToFloatLossyConversion, std::to_string(v));
}
TryFromNumberError TryFromNumberError::f64_to_f32(double v) {
    // float_plain avoids exponents, so 1e21 is reported with all its zeros rather than in
    // scientific form.
    return TryFromNumberError(Kind::F64ToF32LossyConversion, float_plain(v));
}
TryFromNumberError TryFromNumberError::float_to_integer(double v) {
    return TryFromNumberError(Kind::FloatToIntegerLossyConversion, float_plain(v));
}
TryFromNumberError TryFromNumberError::negative_to_unsigned(std::int64_t v) {
    return TryFromNumberError(Kind::NegativeToUnsignedLossyConversion, std::to_string(v));
}
// The number is followed directly by its source type, so u64_to_float(7) yields "cannot convert
// 7u64 into a floating point type without precision loss".
std::string TryFromNumberError::display() const {
    switch (kind_) {
        case Kind::OutsideIntegerRange:
            return "integer too large";
        case Kind::U64ToFloatLossyConversion:
            return "cannot convert " + value_ +
                   "u64 into a floating point type without precision loss";
        case Kind::I64ToFloatLossyConversion:
            return "cannot convert " + value_ +
                   "i64 into a floating point type without precision loss";
        case Kind::F64ToF32LossyConversion:
            return "will not attempt to convert " + value_ + "f64 into a f32";
        case Kind::FloatToIntegerLossyConversion:
            return "cannot convert floating point number " + value_ + " into an integer";
        case Kind::NegativeToUnsignedLossyConversion:
            return "cannot convert negative integer " + value_ + " into an unsigned integer type";
    }
    return "";
}
std::string TryFromNumberError::debug() const {
    // Indexed by the numeric value of kind_, so the names must stay in the order of the
    // enumerators. A new kind needs an entry at its matching position.
    static constexpr const char* names[] = {
        "OutsideIntegerRange",           "U64ToFloatLossyConversion",
        "I64ToFloatLossyConversion",     "F64ToF32LossyConversion",
        "FloatToIntegerLossyConversion", "NegativeToUnsignedLossyConversion"};
    // cause_ is read only for the one kind that fills it. The rest show the number unquoted, as in
    // FloatToIntegerLossyConversion(1.5).
    std::string inner = kind_ == Kind::OutsideIntegerRange ? cause_->debug() : value_;
    return DebugStruct("TryFromNumberError")
        .field("kind", debug_tuple(names[static_cast<int>(kind_)], inner))
        .finish();
}

namespace {
// Adapts std::error_code to the DynError interface, so an operating system failure can be carried
// as a cause like other errors. The message is looked up from the code when text is asked for, not
// stored.
class IoErrorValue final : public DynError {
  public:
    explicit IoErrorValue(std::error_code ec) : ec_(ec) {}
    std::string display() const override { return ec_.message(); }
    std::string debug() const override {
        return DebugStruct("Os")
            .field("code", std::to_string(ec_.value()))
            .field("message", quote(ec_.message()))
            .finish();
    }

  private:
    std::error_code ec_;
};
}  // namespace

ByteStreamError ByteStreamError::io_error(std::error_code ec) {
    return ByteStreamError(Kind::IoError, std::make_unique<IoErrorValue>(ec));
}
// The two kinds that wrap a cause give only a general text here; debug() is where the cause is
// shown.
std::string ByteStreamError::display() const {
    switch (kind_) {
        case Kind::OffsetLargerThanFileSize:
            return "offset must be less than or equal to file size but was greater than";
        case Kind::LengthLargerThanFileSizeMinusReadOffset:
            return "`Length::Exact` was larger than file size minus read offset";
        case Kind::IoError:
            return "IO error";
        case Kind::StreamingError:
            break;
    }
    return "streaming error";
}
// Offset and length kinds are bare names. The other two dereference cause_, so it must be set
// whenever one of them is built.
std::string ByteStreamError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::OffsetLargerThanFileSize:
            kind = "OffsetLargerThanFileSize";
            break;
        case Kind::LengthLargerThanFileSizeMinusReadOffset:
            kind = "LengthLargerThanFileSizeMinusReadOffset";
            break;
        case Kind::IoError:
            kind = debug_tuple("IoError", cause_->debug());
            break;
        case Kind::StreamingError:
            kind = debug_tuple("StreamingError", cause_->debug());
            break;
    }
    return DebugStruct("Error").field("kind", kind).finish();
}

}  // namespace qelvo_vennic_types
