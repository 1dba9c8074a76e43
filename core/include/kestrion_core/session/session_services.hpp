// Session-level capabilities: closing, session information, and the masked-object, random,
// export and all-attributes services of the session layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrion_core/objects/attributes.hpp"
#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/crypto.hpp"
#include "kestrion_core/session/crypto_errors.hpp"

#include <kestrion_secret_alloc/secret_vec.hpp>

namespace kestrion_core::session {

namespace session_info {

enum class SessionType : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };

// What one HSM connection of the session reports.
struct SessionInfo {
    SessionType session_type = SessionType::ReadWrite;
    std::uint32_t session_handle = 0;
    std::optional<std::string> username;
    std::optional<Role> role;
};

// clang-format off
KESTRION_CRYPTO_ERROR(GetSessionInfoError, Device, Provider, Session, InternalError);
// clang-format on

class GetSessionInfo {
  public:
    virtual ~GetSessionInfo() = default;
    virtual Pending<SessionInfo, GetSessionInfoError> get_session_info() = 0;
    virtual SessionType session_type() const = 0;
};

}  // namespace session_info

namespace session_destruction {

// clang-format off
// Displayed only; never classified for retry or connection health.
KESTRION_TABLE_ERROR(CloseSessionError, Device, InternalError, InvalidSession) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"InvalidSession", "Invalid session", Answer::No, Answer::No},
    };
};
// clang-format on

class SessionDestruction {
  public:
    virtual ~SessionDestruction() = default;
    // Ends the session on the HSMs and detaches it from its cluster.
    virtual Pending<void, CloseSessionError> close_session() = 0;
};

}  // namespace session_destruction

// clang-format off
namespace masked_object {
KESTRION_TABLE_ERROR(ExtractMaskedKeyError, UserNotLoggedIn, EphemeralKey, KeyCoverageUnverified,
                     InvalidMaskedObjectLength, Provider, KeyUsage, Device, Inner) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UserNotLoggedIn", "The desired action cannot be performed because an appropriate user is not logged in.", Answer::No, Answer::No},
        {"EphemeralKey", "A session key cannot be extracted as a masked object", Answer::No, Answer::No},
        {"KeyCoverageUnverified", "Could not verify that the key is the same on every HSM of the cluster", Answer::Yes, Answer::Yes},
        {"InvalidMaskedObjectLength", "Length of the masked object returned is invalid", Answer::Yes, Answer::No},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Inner", "", Answer::Inner, Answer::Inner},
    };
};
KESTRION_TABLE_ERROR(InsertMaskedKeyError, Session, UserNotLoggedIn, KeyUsage, Device, PartialFailure) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Session", "", Answer::Inner, Answer::Inner},
        {"UserNotLoggedIn", "The desired action cannot be performed because an appropriate user is not logged in.", Answer::No, Answer::No},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        // failed, total: the HSMs that did not take the object, the HSMs tried.
        {"PartialFailure", "Insert masked key failed on {} of {} HSMs", Answer::Yes, Answer::No},
    };
    static InsertMaskedKeyError partial_failure(std::uint64_t failed, std::uint64_t total) {
        return InsertMaskedKeyError(Variant::PartialFailure, {number_field(failed), number_field(total)});
    }
};
}
namespace key_export {
KESTRION_CRYPTO_ERROR(RawKeyExportError, KeyUnextractable, Provider, KeyUsage, Device);
KESTRION_CRYPTO_ERROR(RawKeyExportFormatError, Provider, KeyUsage, Device, UnexpectedAttribute);
}
// clang-format on

namespace masked_object {
class ExtractMaskedKey {
  public:
    virtual ~ExtractMaskedKey() = default;
    // The key as a masked object (bytes) from one HSM, after checking that the key is the same
    // on every HSM of the cluster unless `skip_coverage_check`.
    virtual Pending<Bytes, ExtractMaskedKeyError> extract_masked_key(KeyRef key,
                                                                     bool skip_coverage_check) = 0;
};
class InsertMaskedKey {
  public:
    virtual ~InsertMaskedKey() = default;
    // The masked object into every HSM of the cluster under the key handle (8 bytes, most
    // significant first); succeeds only when every HSM takes it.
    virtual Pending<void, InsertMaskedKeyError> insert_masked_key(Bytes key_handle_bytes,
                                                                  Bytes masked_object) = 0;
};
}  // namespace masked_object

namespace random {
// clang-format off
KESTRION_TABLE_ERROR(RandomGenerationError, Device, Provider, BadArguments, UserNotLoggedIn,
                     LengthMismatch, RequestTooLarge, Internal) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"BadArguments", "The HSM refused the arguments of the random generation request.", Answer::No, Answer::No},
        {"UserNotLoggedIn", "A user must be logged in to generate random bytes.", Answer::No, Answer::No},
        {"LengthMismatch", "Requested {} random bytes, but the HSM returned {} bytes.", Answer::Yes, Answer::Yes},
        {"RequestTooLarge", "Requested {} random bytes; at most {} bytes can be generated at once.", Answer::No, Answer::No},
        {"Internal", "", Answer::Inner, Answer::Inner},
    };
    static RandomGenerationError length_mismatch(std::uint64_t requested, std::uint64_t received) {
        return RandomGenerationError(Variant::LengthMismatch, {number_field(requested), number_field(received)});
    }
    static RandomGenerationError request_too_large(std::uint64_t requested, std::uint64_t maximum) {
        return RandomGenerationError(Variant::RequestTooLarge, {number_field(requested), number_field(maximum)});
    }
};
// clang-format on

class RandomGeneration {
  public:
    virtual ~RandomGeneration() = default;
    virtual Pending<Bytes, RandomGenerationError> generate_random(std::size_t length) = 0;
};
}  // namespace random

namespace key_export {
// How a key's exported bytes come out: as they are (secret keys, ML-DSA) or encoded (RSA, EC).
enum class RawKeyExportFormat : std::uint8_t { Raw = 0, Encoded = 1 };
class KeyExport {
  public:
    virtual ~KeyExport() = default;
    // The plain key (PKCS#8 for a private key, the value of a secret key), only ever in secret
    // memory; nothing when export is switched off on the HSM chosen for the key.
    virtual Pending<std::optional<kestrion_secret_alloc::SecretVec>, RawKeyExportError>
    extract_private_key_bytes(KeyRef key) = 0;
    // Whether the key can leave the HSM, and in which form; nothing when it cannot.
    virtual Pending<std::optional<RawKeyExportFormat>, RawKeyExportFormatError>
    extract_private_key_bytes_format(KeyRef key) = 0;
    virtual Pending<Bytes, RawKeyExportError> extract_public_key_bytes(KeyRef key) = 0;
};
}  // namespace key_export

namespace get_all_attributes {
using attribute::GetObjectAttributesError;

// One attribute of a key as the cluster reports it: consistent when every HSM that answered
// reported this same value, inconsistent otherwise (the value is the first HSM's).
struct ClusterAttribute {
    bool consistent = true;
    objects::ReadAttribute attribute;
    friend bool operator==(const ClusterAttribute&, const ClusterAttribute&) = default;
};

class GetAllAttributes {
  public:
    virtual ~GetAllAttributes() = default;
    // Every attribute of the key as the HSMs that answered agree on it; in no defined order.
    virtual Pending<std::vector<ClusterAttribute>, GetObjectAttributesError> get_all_attributes(
        KeyRef key) = 0;
    // Every attribute of the key from one HSM, in the HSM's order.
    virtual Pending<std::vector<objects::attributes::AttributeValue>, GetObjectAttributesError>
    get_all_attributes_weak(KeyRef key) = 0;
};
}  // namespace get_all_attributes

}  // namespace kestrion_core::session
