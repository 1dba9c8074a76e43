// The operating system's I/O errors under the shared error interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrion_core/kestrion_inner_error.hpp"

namespace kestrion_core::io_error {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    Other,
    Uncategorized
};
std::string_view kind_name(IoErrorKind kind) noexcept;
// The usual class of failure an errno value names (Uncategorized for the rest).
IoErrorKind kind_from_errno(int value) noexcept;

class IoError : public KestrionInnerError {
  public:
    IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // From an error code of the system category (errno values) or any other category (Other).
    static IoError from_error_code(std::error_code code);

    IoErrorKind kind() const noexcept { return kind_; }
    std::string message() const override { return text_; }
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    IoErrorKind kind_;
    std::string text_;
    int os_code_ = 0;
};

}  // namespace kestrion_core::io_error
