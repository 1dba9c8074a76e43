// Errors of the end-to-end channel: its negotiation, its replay window and the channel itself.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <kestrion_provider_common/server_connection/error.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrion_provider_common::e2e_encryption {

// Why a negotiation could not be set up or completed.
class EstablishE2eError final : public kestrion_core::KestrionInnerError {
  public:
    // The order counts: EstablishE2eError::debug() uses the value as an index into its table of
    // names, so a new kind needs a name at the same position there.
    enum class Kind : std::uint8_t {
        CertFile,
        MinTlsVersion,
        MaxTlsVersion,
        Internal,
        InvalidFutureState
    };
    // Which fields are filled depends on the kind: CertFile carries cause and path, the two
    // version kinds carry cause and version, Internal the cause alone, and InvalidFutureState
    // nothing. message() picks its fields by kind in the same way, so a field set for another kind
    // is not shown.
    EstablishE2eError(Kind kind, std::string cause = {}, std::string path = {}, int version = 0)
        : kind_(kind), cause_(std::move(cause)), path_(std::move(path)), version_(version) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& cause() const noexcept { return cause_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    // Holds for this type alone. Once from_establish_e2e_error has converted the error, the new
    // kind decides, and NegotiateFailed, for one, is retryable.
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::string cause_;
    std::string path_;
    int version_;
};

// Carries the number that ReplayWindow::admit refused. bound_ stays 0 for AlreadyProcessed, where
// the number lies inside the window and no edge was crossed.
class SetSequenceNumberError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { TooFarAhead, BehindWindow, AlreadyProcessed };
    SetSequenceNumberError(Kind kind, std::uint64_t sequence, std::uint64_t bound = 0)
        : kind_(kind), sequence_(sequence), bound_(bound) {}
    Kind kind() const noexcept { return kind_; }
    std::uint64_t sequence() const noexcept { return sequence_; }
    // The limit (TooFarAhead) or the base (BehindWindow).
    std::uint64_t bound() const noexcept { return bound_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return true; }
    // Agrees with from_set_sequence_number_error: the two range kinds become DecryptFailed, which
    // is retryable, and AlreadyProcessed becomes Disconnected, which is not.
    bool retryable() const override { return kind_ != Kind::AlreadyProcessed; }
    bool operator==(const SetSequenceNumberError& other) const {
        return kind_ == other.kind_ && sequence_ == other.sequence_ && bound_ == other.bound_;
    }

  private:
    Kind kind_;
    std::uint64_t sequence_;
    std::uint64_t bound_;
};

class E2eEncryptionError final : public kestrion_core::KestrionInnerError {
  public:
    // Each value is the index of its row in e2e_rows. A kind added, removed or moved here needs
    // the same change there, or names, texts and retry verdicts shift to the wrong kind.
    enum class Kind : std::uint8_t {
        InvalidCACertPath,
        CACertProcessingFailed,
        InvalidTlsVersion,
        InvalidStatusRequestType,
        HostVerificationFailed,
        ServerConnection,
        HandshakeStepRequestFailed,
        HandshakeStepResponseFailed,
        NegotiateFailed,
        E2eIoServerStreamReadFailed,
        E2eInitializeFailed,
        E2eInitializeResponseFailed,
        EncryptFailed,
        EncryptFormattingFailed,
        DecryptFailed,
        E2eResponseHeaderFailed,
        E2eResponseLengthExceeded,
        E2eResponseFormattingFailed,
        Disconnected,
        ServerResponseError,
    };
    // Variants without fields, or with one text (path, reason, text).
    explicit E2eEncryptionError(Kind kind, std::string text = {}, std::uint8_t message_type = 0)
        : kind_(kind), text_(std::move(text)), message_type_(message_type) {}
    // The public constructor leaves inner_ null, so the three kinds that quote an inner error are
    // made by factories that attach it afterwards. Built directly, such a kind would show an empty
    // cause.
    static E2eEncryptionError invalid_tls_version(EstablishE2eError error) {
        E2eEncryptionError e(Kind::InvalidTlsVersion);
        e.inner_ = std::make_shared<EstablishE2eError>(std::move(error));
        return e;
    }
    static E2eEncryptionError server_connection(server_connection::error::RequestError error) {
        E2eEncryptionError e(Kind::ServerConnection);
        e.inner_ = std::make_shared<server_connection::error::RequestError>(std::move(error));
        return e;
    }
    static E2eEncryptionError server_response_error(
        kestrion_marshaling_common::errors::FirmwareError error) {
        E2eEncryptionError e(Kind::ServerResponseError);
        e.inner_ =
            std::make_shared<kestrion_marshaling_common::errors::FirmwareError>(std::move(error));
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::uint8_t message_type() const noexcept { return message_type_; }
    // Null unless one of the three factories made the error; the object lives as long as some copy
    // of this error does.
    const kestrion_core::KestrionInnerError* inner() const noexcept { return inner_.get(); }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    Kind kind_;
    std::string text_;
    std::uint8_t message_type_;
    // Shared and const: copies of the error point to one inner object, whatever its concrete type,
    // so copying neither slices nor clones it.
    std::shared_ptr<const kestrion_core::KestrionInnerError> inner_;
};

// CertFile → InvalidCACertPath; version errors → InvalidTlsVersion; the rest → NegotiateFailed.
E2eEncryptionError from_establish_e2e_error(EstablishE2eError error);
// TooFarAhead, BehindWindow → DecryptFailed (logged); AlreadyProcessed → Disconnected.
E2eEncryptionError from_set_sequence_number_error(const SetSequenceNumberError& error);

}  // namespace kestrion_provider_common::e2e_encryption
