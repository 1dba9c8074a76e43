// The shared failure kinds that every operation family's error embeds.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kestrion_core/error_table.hpp"
#include "kestrion_core/objects/attributes.hpp"
#include "kestrion_core/role.hpp"

namespace kestrion_core::common_errors {

using objects::attributes::Attribute;
using objects::attributes::AttributeKind;

// Failures reported for the device. The rows of the table stand in the same order as the variant
// names given to the macro, and each repeats its variant's name; a new variant goes into both
// lists at the same place. The other error types here are laid out the same way.
KESTRION_TABLE_ERROR(CommonDeviceError, Disconnected, DeviceMemory, DeviceError, Throttled) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Device";
    // Throttled is the only row of this table with Yes for both answers; the others have Yes and
    // then No.
    static constexpr ErrorRow table[] = {
        {"Disconnected",
         "Communication with the device was lost during the execution of the function.",
         Answer::Yes, Answer::No},
        {"DeviceMemory",
         "The device does not have sufficient memory to perform the requested function.",
         Answer::Yes, Answer::No},
        {"DeviceError", "A problem has occurred with the device.", Answer::Yes, Answer::No},
        {"Throttled", "The device has throttled the request.", Answer::Yes, Answer::Yes},
    };
};

// Failures of the provider itself. This is the one type here that can be built around another
// error, through internal_error().
KESTRION_TABLE_ERROR(CommonProviderError, InternalError, HostMemory, FunctionFailed,
                     OperationNotImplemented) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Provider";
    // InternalError has no message of its own and gives Inner for both answers, where the other
    // rows give a fixed Yes or No. OperationNotImplemented has one placeholder, filled by
    // operation_not_implemented().
    static constexpr ErrorRow table[] = {
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"HostMemory",
         "The host does not have sufficient memory to perform the requested function.", Answer::Yes,
         Answer::No},
        {"FunctionFailed", "The requested function could not be performed.", Answer::Yes,
         Answer::No},
        {"OperationNotImplemented", "The following operation is not implemented: {}.", Answer::No,
         Answer::No},
    };
    // For an inner error that is boxed already; the box is moved into the new error.
    static CommonProviderError internal_error(BoxedInnerError inner) {
        return CommonProviderError(Variant::InternalError, std::move(inner));
    }
    // For an inner error passed by value or by reference. The reference is stripped before the
    // test because E is deduced as a reference type for an lvalue, and a reference type has no
    // base class. The constraint keeps types that are not inner errors out of this overload.
    template <class E>
    requires std::is_base_of_v<KestrionInnerError, std::remove_cvref_t<E>>
    static CommonProviderError internal_error(E && inner) {
        return CommonProviderError(Variant::InternalError, std::forward<E>(inner));
    }
    // The name becomes the single field for the placeholder in this variant's message.
    static CommonProviderError operation_not_implemented(std::string name) {
        return CommonProviderError(Variant::OperationNotImplemented, {text_field(std::move(name))});
    }
};

// Failures of the session a call runs in. No message here has a placeholder, so no factory
// function is needed.
KESTRION_TABLE_ERROR(CommonSessionError, SessionHandleInvalid, SessionClosed, SessionReadOnly) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Session";
    // The first two rows differ in time: the handle was already invalid when the call began, or
    // the session closed while it ran.
    static constexpr ErrorRow table[] = {
        {"SessionHandleInvalid",
         "The specified session handle was invalid at the time that the function was invoked.",
         Answer::No, Answer::No},
        {"SessionClosed", "The session was closed during the execution of the function.",
         Answer::No, Answer::No},
        {"SessionReadOnly", "A write operation was attempted on a read-only session", Answer::No,
         Answer::No},
    };
};

// Failures to do with the logged-in user. The answers are No throughout this table.
KESTRION_TABLE_ERROR(CommonAuthenticationError, PinExpired, UserNotLoggedIn, IncorrectUserRole) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Authentication";
    // Only IncorrectUserRole has placeholders, three of them, so it should be built through
    // incorrect_user_role() and not from the bare variant.
    static constexpr ErrorRow table[] = {
        {"PinExpired", "The specified PIN has expired.", Answer::No, Answer::No},
        {"UserNotLoggedIn",
         "The desired action cannot be performed because an appropriate user is not logged in.",
         Answer::No, Answer::No},
        {"IncorrectUserRole",
         "The {} role cannot perform the following action: {}. Allowed user roles: {}", Answer::No,
         Answer::No},
    };
    // The parameters stand in the order of the message's placeholders: the role, the action, then
    // the roles that would be allowed.
    static CommonAuthenticationError incorrect_user_role(Role role, std::string action,
                                                         const std::vector<Role>& allowed);
};

// Failures in finding a key or using it for an operation.
KESTRION_TABLE_ERROR(CommonKeyUsageError, KeyAvailabilityCheckFailed, KeyFunctionNotPermitted,
                     KeyHandleInvalid, KeySizeRange, KeyTypeInconsistent, UnsupportedKeyType,
                     InadequateKeyPermissions, KeyNotFound, KeyNotSynchronized) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "KeyUsage";
    // Two rows differ from the No and No of the rest: KeyAvailabilityCheckFailed has Yes for both
    // answers, KeyNotSynchronized has Yes and then No. Only the first message takes values.
    static constexpr ErrorRow table[] = {
        {"KeyAvailabilityCheckFailed",
         "Key {} does not meet the availability requirements - The key must be available on at "
         "least {} HSMs before being used.",
         Answer::Yes, Answer::Yes},
        {"KeyFunctionNotPermitted",
         "An attempt has been made to use a key for a cryptographic purpose that the key's "
         "attributes are not set to allow it to do.",
         Answer::No, Answer::No},
        {"KeyHandleInvalid", "The specified key handle is not valid.", Answer::No, Answer::No},
        {"KeySizeRange",
         "The supplied key's size is outside the range of key sizes that it can handle.",
         Answer::No, Answer::No},
        {"KeyTypeInconsistent",
         "The specified key is not the correct type of key to use with the specified mechanism.",
         Answer::No, Answer::No},
        {"UnsupportedKeyType", "Key type is not supported by this provider", Answer::No,
         Answer::No},
        {"InadequateKeyPermissions",
         "The current user does not have adequate key permissions to perform the key operation",
         Answer::No, Answer::No},
        {"KeyNotFound", "Key with matching criteria not found", Answer::No, Answer::No},
        {"KeyNotSynchronized", "The selected key is not synchronized throughout the cluster",
         Answer::Yes, Answer::No},
    };
    // The fields follow the order of the placeholders, first the key and then the number of HSMs
    // it must be available on. Changing the order in the message means changing it here too.
    static CommonKeyUsageError key_availability_check_failed(std::string key,
                                                             std::uint64_t required) {
        return CommonKeyUsageError(Variant::KeyAvailabilityCheckFailed,
                                   {text_field(std::move(key)), number_field(required)});
    }
};

// Failures caused by the input data or by the number of operations made with a key. The messages
// are fixed text and both answers are No in each row.
KESTRION_TABLE_ERROR(CommonDataError, DataInvalid, DataLenRange, KeyExhausted) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Data";
    static constexpr ErrorRow table[] = {
        {"DataInvalid", "The input data to the cryptographic operation was invalid.", Answer::No,
         Answer::No},
        {"DataLenRange", "The input data to a cryptographic operation has a bad length.",
         Answer::No, Answer::No},
        {"KeyExhausted", "Too many operations requested for the current key.", Answer::No,
         Answer::No},
    };
};

// The attribute named in an attribute error: displayed by its kind name only, so that no value
// ever reaches a message.
class ErrorAttribute {
  public:
    // An empty optional stands for the unknown attribute; unknown() only gives that state a
    // readable name.
    ErrorAttribute() = default;  // Unknown
    explicit ErrorAttribute(Attribute attribute) : attribute_(std::move(attribute)) {}
    static ErrorAttribute unknown() { return ErrorAttribute(); }
    // Hands out the whole attribute and not just its kind. Text for a message or a log should come
    // from display() instead, which keeps the value out.
    const std::optional<Attribute>& attribute() const noexcept { return attribute_; }
    std::string display() const;
    // The same text as display(), so that debug output does not reveal the value either.
    std::string debug() const { return display(); }
    // Compares the attributes held and not the displayed names, so two errors that read alike may
    // still be unequal. Two unknown ones are equal.
    friend bool operator==(const ErrorAttribute&, const ErrorAttribute&) = default;

  private:
    std::optional<Attribute> attribute_;
};

// Failures in the attributes or templates given for an object. Seven of the ten messages have a
// placeholder, and the three factory functions below cover those seven, split by the type of
// argument that fills it.
KESTRION_TABLE_ERROR(CommonAttributeError, AttributeReadOnly, Duplicate, DuplicateAttributeSet,
                     InvalidAttribute, InvalidAttributeValue, InvalidAttributeValueSet, Unsupported,
                     InvalidSubTemplate, IncompleteTemplate, InvalidTemplate) {
  public:
    using TableError::TableError;
    static constexpr std::string_view category_name = "Attribute";
    // Duplicate, IncompleteTemplate and InvalidTemplate take no value and can be built from the
    // variant alone. A row that gains or loses its placeholder has to move into or out of the
    // matching factory's list of variants.
    static constexpr ErrorRow table[] = {
        {"AttributeReadOnly", "Read only attribute ({}) cannot be set", Answer::No, Answer::No},
        {"Duplicate", "Duplicate attribute is provided", Answer::No, Answer::No},
        {"DuplicateAttributeSet", "Duplicate attribute(s) for provided for: ({})", Answer::No,
         Answer::No},
        {"InvalidAttribute", "Attribute ({}) is invalid", Answer::No, Answer::No},
        {"InvalidAttributeValue", "Attribute Value for ({}) is invalid", Answer::No, Answer::No},
        {"InvalidAttributeValueSet", "Attribute Value(s) for attribute(s): ({}) are invalid",
         Answer::No, Answer::No},
        {"Unsupported", "Unsupported attribute ({})", Answer::No, Answer::No},
        {"InvalidSubTemplate", "SubTemplate ({}) is invalid", Answer::No, Answer::No},
        {"IncompleteTemplate", "Incomplete template", Answer::No, Answer::No},
        {"InvalidTemplate", "Invalid template", Answer::No, Answer::No},
    };
    // AttributeReadOnly, InvalidAttribute, InvalidAttributeValue, Unsupported.
    static CommonAttributeError with_attribute(Variant variant, const ErrorAttribute& attribute);
    // DuplicateAttributeSet, InvalidAttributeValueSet.
    static CommonAttributeError with_kinds(Variant variant,
                                           const std::vector<AttributeKind>& kinds);
    // Takes no variant, unlike the two functions above, because InvalidSubTemplate is the only row
    // that names a sub-template.
    static CommonAttributeError invalid_sub_template(objects::SubTemplateAttribute sub_template);
};

}  // namespace kestrion_core::common_errors

namespace kestrion_core {
using common_errors::CommonAttributeError;
using common_errors::CommonAuthenticationError;
using common_errors::CommonDataError;
using common_errors::CommonDeviceError;
using common_errors::CommonKeyUsageError;
using common_errors::CommonProviderError;
using common_errors::CommonSessionError;
using common_errors::ErrorAttribute;
}  // namespace kestrion_core
