// Certificate failures reported by an HSM (the payload of FirmwareError::Certificate).
#pragma once

#include <cstdint>
#include <string>

namespace kestrion_marshaling_common::errors::certificate_error {

// PartitionTaNotInstalled has the value 0, so it is also what status() gives for errors that have
// no status.
enum class TrustAnchorStatus : std::uint8_t { PartitionTaNotInstalled, PartitionTaInstalled };

// Built only through the three factories, which fill the fields that a variant does not use with
// fixed values. Check variant() first: code() has meaning only for Internal and status() only for
// HsmTrustAnchor.
class CertificateError {
  public:
    enum class Variant : std::uint8_t { Internal, VerificationFailed, HsmTrustAnchor };

    static CertificateError internal(std::uint32_t code) {
        return CertificateError(Variant::Internal, code, {});
    }
    static CertificateError verification_failed() {
        return CertificateError(Variant::VerificationFailed, 0, {});
    }
    static CertificateError hsm_trust_anchor(TrustAnchorStatus status) {
        return CertificateError(Variant::HsmTrustAnchor, 0, status);
    }

    Variant variant() const noexcept { return variant_; }
    std::uint32_t code() const noexcept { return code_; }
    TrustAnchorStatus status() const noexcept { return status_; }

    std::string message() const;
    // Internal(164), VerificationFailed, HsmTrustAnchor(PartitionTaInstalled).
    std::string debug() const;
    // Internal and VerificationFailed lie with the HSM; a trust-anchor state with the caller.
    bool error_cause() const noexcept { return variant_ != Variant::HsmTrustAnchor; }

    // Comparing all three members is correct because unused fields always hold the same 0 or empty
    // status, so two verification failures are equal.
    friend bool operator==(const CertificateError&, const CertificateError&) = default;

  private:
    CertificateError(Variant variant, std::uint32_t code, TrustAnchorStatus status)
        : variant_(variant), code_(code), status_(status) {}
    Variant variant_;
    std::uint32_t code_;
    TrustAnchorStatus status_;
};

}  // namespace kestrion_marshaling_common::errors::certificate_error
