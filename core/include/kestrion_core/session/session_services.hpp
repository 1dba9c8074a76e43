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
KESTRION_CRYPTO_ERROR(ExtractMaskedKeyError, Device, Provider, Session, Authentication, KeyUsage, InternalError);
KESTRION_CRYPTO_ERROR(InsertMaskedKeyError, Device, Provider, Session, Authentication, KeyUsage, InternalError);
}
namespace key_export {
KESTRION_CRYPTO_ERROR(KeyExportError, ArgumentsBad, Device, Provider, Session, Authentication, KeyUsage, InternalError);
}
// clang-format on

namespace masked_object {
class ExtractMaskedKey {
  public:
    virtual ~ExtractMaskedKey() = default;
    // The key as a masked object (bytes) from one HSM.
    virtual Pending<Bytes, ExtractMaskedKeyError> extract_masked_key(KeyRef key) = 0;
};
class InsertMaskedKey {
  public:
    virtual ~InsertMaskedKey() = default;
    virtual Pending<objects::SharedKey, InsertMaskedKeyError> insert_masked_key(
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
// Encodings of exported key material.
enum class KeyFormat : std::uint8_t { Pkcs8Der, Pkcs8Pem, Raw };
class KeyExport {
  public:
    virtual ~KeyExport() = default;
    virtual Pending<Bytes, KeyExportError> extract_private_key_bytes(KeyRef key) = 0;
    virtual Pending<Bytes, KeyExportError> extract_private_key_bytes_format(KeyRef key,
                                                                            KeyFormat format) = 0;
    virtual Pending<Bytes, KeyExportError> extract_public_key_bytes(KeyRef key) = 0;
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
