// The PKCS#1 v1.5 DigestInfo (RFC 8017, section 9.2) that the HSM pads and signs for RSA
// signatures whose digest the client computed.
#pragma once

#include <openssl_sys_binding/public_api_impl.hpp>

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/crypto_errors.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace openssl_sys_binding::pkcs1_v15_encoding {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::session::digest::DigestMechanism;

KESTRION_TABLE_ERROR(DigestDataToDerEncodingError, InternalError, InvalidMaximumLength) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"InvalidMaximumLength", "", Answer::No, Answer::Yes},
    };
};

// Every variant but DerEncodingLengthLargerThanExpected is an internal error.
DigestDataToDerEncodingError from_x509_signature_error_to_digest_data_to_der_encoding_error(
    public_api_impl::X509SignatureError error);

// The NID of the digest's algorithm identifier: 64, 675, 672, 673, 674.
int digest_mechanism_nid(DigestMechanism mechanism) noexcept;

struct DigestDataToDerEncoding {
    // SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest }
    std::vector<std::uint8_t> der;

    // The digest is wrapped as given; its length is not compared with the mechanism's.
    static std::expected<DigestDataToDerEncoding, DigestDataToDerEncodingError>
    from_digest_data_to_der_encoding(std::vector<std::uint8_t> digest, DigestMechanism mechanism);
};

}  // namespace openssl_sys_binding::pkcs1_v15_encoding
