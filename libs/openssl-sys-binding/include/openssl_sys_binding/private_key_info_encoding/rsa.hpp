// RSA private keys from their eight components, written as PKCS#8 PrivateKeyInfo.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>
#include <openssl_sys_binding/private_key_info_encoding/encode.hpp>

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/unsigned_big_integer.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace openssl_sys_binding::private_key_info_encoding::rsa {

using kestrion_core::Answer;
using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(RsaPrivateKeyInfoEncodingError, Encoding, RsaPrivateKeyCreation,
                     PKeyInitialization, BigNumConversion) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Encoding", "", Answer::Inner, Answer::Inner},
        {"RsaPrivateKeyCreation",
         "Failed to create RSA private key object for DER encoding: {inner}", Answer::Yes,
         Answer::No},
        {"PKeyInitialization", "Failed to initialize private object from RSA key: {inner}",
         Answer::Yes, Answer::No},
        {"BigNumConversion", "Failed to convert private key component to BigNum: {inner}",
         Answer::Yes, Answer::No},
    };
};

// Wiped when freed: the components are private.
std::expected<SecretBigNumPtr, RsaPrivateKeyInfoEncodingError>
from_big_endian_unsigned_big_integer_to_big_num(BigEndianUnsignedBigInteger value);

// n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p. The components are not checked against
// each other: whatever is given is encoded.
std::expected<std::vector<std::uint8_t>, RsaPrivateKeyInfoEncodingError>
from_rsa_private_key_components_to_private_key_info_der_encoding(
    BigEndianUnsignedBigInteger n, BigEndianUnsignedBigInteger e, BigEndianUnsignedBigInteger d,
    BigEndianUnsignedBigInteger p, BigEndianUnsignedBigInteger q, BigEndianUnsignedBigInteger dp,
    BigEndianUnsignedBigInteger dq, BigEndianUnsignedBigInteger qinv);

}  // namespace openssl_sys_binding::private_key_info_encoding::rsa
