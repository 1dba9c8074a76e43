/*
 * Turns roles, attributes and operating system errors into the text and classifications that the
 * error types report. Values have a display form for messages and a debug form that marks embedded
 * text, and the factories for common errors store such strings as fields at creation. For I/O
 * errors, an error code is first mapped to a kind; the kind then decides the printed name and the
 * answers of error_cause and retryable. The kind name table and the enum must stay in step,
 * because the lookup is by position.
 */
#include "kestrion_core/common_errors.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "kestrion_core/io_error.hpp"
#include "kestrion_core/role.hpp"

namespace kestrion_core {

namespace role {

std::string Role::display() const {
    switch (variant_) {
        case Variant::Admin:
            return "Admin";
        case Variant::CryptoUser:
            return "CryptoUser";
        case Variant::UnactivatedAdmin:
            return "UnactivatedAdmin";
        case Variant::Internal:
            return fmt::format("Internal({})", name_);
    }
    // Reached only if variant_ holds a value that none of the cases covers; the result is then an
    // empty string.
    return {};
}

// Differs from display only for Internal, whose name is free text and goes through debug_quoted.
// The other variants are fixed words and read the same in both forms.
std::string Role::debug() const {
    if (variant_ == Variant::Internal) {
        return fmt::format("Internal({})", debug_quoted(name_));
    }
    return display();
}

}  // namespace role

namespace common_errors {

// The fields carry no names, so their order gives them meaning: the user's role, the action, then
// the allowed roles. The role keeps both its forms, while the allowed roles are flattened into one
// list string built from their debug forms. An empty `allowed` is accepted and yields an empty
// list.
CommonAuthenticationError CommonAuthenticationError::incorrect_user_role(
    Role role, std::string action, const std::vector<Role>& allowed) {
    std::vector<std::string> names;
    names.reserve(allowed.size());
    for (const auto& r : allowed) {
        names.push_back(r.debug());
    }
    return CommonAuthenticationError(
        Variant::IncorrectUserRole,
        {ErrorField{role.display(), role.debug()}, text_field(std::move(action)),
         plain_field(debug_list(names))});
}

// An error may be raised for an attribute that could not be identified; the empty optional then
// prints as a fixed word, so the message field is never blank for that reason.
std::string ErrorAttribute::display() const {
    return attribute_ ? attribute_->display() : std::string("Unknown");
}

// Stores the attribute as text, so the error does not depend on `attribute` after this call. The
// variant is taken as given: nothing here checks that it suits a single attribute field.
CommonAttributeError CommonAttributeError::with_attribute(Variant variant,
                                                          const ErrorAttribute& attribute) {
    return CommonAttributeError(variant, {plain_field(attribute.display())});
}

CommonAttributeError CommonAttributeError::with_kinds(Variant variant,
                                                      const std::vector<AttributeKind>& kinds) {
    return CommonAttributeError(variant, {plain_field(objects::attributes::debug_list(kinds))});
}

CommonAttributeError CommonAttributeError::invalid_sub_template(
    objects::SubTemplateAttribute sub_template) {
    // The explicit std::string makes an owned copy of the name for the field.
    return CommonAttributeError(Variant::InvalidSubTemplate,
                                {plain_field(std::string(objects::display_name(sub_template)))});
}

}  // namespace common_errors

namespace io_error {

namespace {
// Indexed by the numeric value of IoErrorKind, so entries must follow the enum's order exactly. A
// new kind needs its name at the same position in both.
constexpr std::string_view kind_names[] = {"NotFound",
                                           "PermissionDenied",
                                           "ConnectionRefused",
                                           "ConnectionReset",
                                           "HostUnreachable",
                                           "NetworkUnreachable",
                                           "ConnectionAborted",
                                           "NotConnected",
                                           "AddrInUse",
                                           "AddrNotAvailable",
                                           "NetworkDown",
                                           "BrokenPipe",
                                           "AlreadyExists",
                                           "WouldBlock",
                                           "NotADirectory",
                                           "IsADirectory",
                                           "DirectoryNotEmpty",
                                           "ReadOnlyFilesystem",
                                           "FilesystemLoop",
                                           "StaleNetworkFileHandle",
                                           "InvalidInput",
                                           "InvalidData",
                                           "TimedOut",
                                           "WriteZero",
                                           "StorageFull",
                                           "NotSeekable",
                                           "QuotaExceeded",
                                           "FileTooLarge",
                                           "ResourceBusy",
                                           "ExecutableFileBusy",
                                           "Deadlock",
                                           "CrossesDevices",
                                           "TooManyLinks",
                                           "InvalidFilename",
                                           "ArgumentListTooLong",
                                           "Interrupted",
                                           "Unsupported",
                                           "UnexpectedEof",
                                           "OutOfMemory",
                                           "InProgress",
                                           "Other",
                                           "Uncategorized"};
// Catches a missing or extra name: with 42 entries Uncategorized must be 41. It compares counts
// only, so two swapped names would still compile and print wrongly.
static_assert(std::size(kind_names) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);
}  // namespace

// There is no range check, so `kind` must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view kind_name(IoErrorKind kind) noexcept {
    return kind_names[static_cast<std::size_t>(kind)];
}

// Several codes may share a kind, so the mapping cannot be reversed; IoError keeps the original
// code for that reason of detail. InvalidData, WriteZero, UnexpectedEof and Other are never
// returned here, as no case maps to them.
IoErrorKind kind_from_errno(int value) noexcept {
    switch (value) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EPERM:
        case EACCES:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
        case ECONNRESET:
            return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH:
            return IoErrorKind::HostUnreachable;
        case ENETUNREACH:
            return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED:
            return IoErrorKind::ConnectionAborted;
        case ENOTCONN:
            return IoErrorKind::NotConnected;
        case EADDRINUSE:
            return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoErrorKind::AddrNotAvailable;
        case ENETDOWN:
            return IoErrorKind::NetworkDown;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        // EWOULDBLOCK has the same value on Linux, so a separate case for it would be a duplicate
        // label and fail to compile.
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOTEMPTY:
            return IoErrorKind::DirectoryNotEmpty;
        case EROFS:
            return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP:
            return IoErrorKind::FilesystemLoop;
        case ESTALE:
            return IoErrorKind::StaleNetworkFileHandle;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case ENOSPC:
            return IoErrorKind::StorageFull;
        case ESPIPE:
            return IoErrorKind::NotSeekable;
        case EDQUOT:
            return IoErrorKind::QuotaExceeded;
        case EFBIG:
            return IoErrorKind::FileTooLarge;
        case EBUSY:
            return IoErrorKind::ResourceBusy;
        case ETXTBSY:
            return IoErrorKind::ExecutableFileBusy;
        case EDEADLK:
            return IoErrorKind::Deadlock;
        case EXDEV:
            return IoErrorKind::CrossesDevices;
        case EMLINK:
            return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG:
            return IoErrorKind::InvalidFilename;
        case E2BIG:
            return IoErrorKind::ArgumentListTooLong;
        case EINTR:
            return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        case EINPROGRESS:
            return IoErrorKind::InProgress;
        // Also takes 0 and any code without a case above.
        default:
            return IoErrorKind::Uncategorized;
    }
}

// Only the system and generic categories use errno values on POSIX. A code from another category
// may have the same number with another meaning, so its kind is Other. ENOENT, which is 2 on
// Linux, becomes NotFound with a text ending in "(os error 2)".
IoError IoError::from_error_code(std::error_code code) {
    IoErrorKind kind =
        code.category() == std::system_category() || code.category() == std::generic_category()
            ? kind_from_errno(code.value())
            : IoErrorKind::Other;
    IoError error(kind, fmt::format("{} (os error {})", code.message(), code.value()));
    // Set for every category, not just the errno ones. A non-zero value makes debug() choose the
    // Os form.
    error.os_code_ = code.value();
    return error;
}

// A code of 0 means that no system code is known and selects the Custom form, which leaves the
// code out. Doubled braces in the format strings print as single ones.
std::string IoError::debug() const {
    if (os_code_ != 0) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, kind_name(kind_),
                           debug_quoted(text_));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), debug_quoted(text_));
}

// Independent of retryable, though seven kinds are false in both. TimedOut is false here but
// retryable, BrokenPipe is true here but not retryable, and NotFound is false in both.
bool IoError::error_cause() const {
    switch (kind_) {
        case IoErrorKind::NotFound:
        case IoErrorKind::PermissionDenied:
        case IoErrorKind::NotConnected:
        case IoErrorKind::AddrInUse:
        case IoErrorKind::AddrNotAvailable:
        case IoErrorKind::AlreadyExists:
        case IoErrorKind::WriteZero:
        case IoErrorKind::ConnectionRefused:
        case IoErrorKind::ConnectionReset:
        case IoErrorKind::ConnectionAborted:
        case IoErrorKind::TimedOut:
        case IoErrorKind::Interrupted:
            return false;
        // Kinds not listed count as true, including Other and Uncategorized, so a newly added kind
        // is true until it is listed.
        default:
            return true;
    }
}

// Lists the kinds that are not worth repeating; the rest, such as ConnectionReset or Interrupted,
// may be retried. When adding a kind, decide on it here and in error_cause separately, since the
// two lists differ.
bool IoError::retryable() const {
    switch (kind_) {
        case IoErrorKind::NotFound:
        case IoErrorKind::PermissionDenied:
        case IoErrorKind::NotConnected:
        case IoErrorKind::AddrInUse:
        case IoErrorKind::AddrNotAvailable:
        case IoErrorKind::AlreadyExists:
        case IoErrorKind::WriteZero:
        case IoErrorKind::BrokenPipe:
        case IoErrorKind::WouldBlock:
        case IoErrorKind::InvalidInput:
        case IoErrorKind::InvalidData:
        case IoErrorKind::UnexpectedEof:
            return false;
        // Codes that kind_from_errno does not recognise end up here as Uncategorized and are
        // therefore retryable.
        default:
            return true;
    }
}

}  // namespace io_error
}  // namespace kestrion_core
