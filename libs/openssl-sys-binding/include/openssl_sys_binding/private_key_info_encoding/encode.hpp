// PKCS#8 PrivateKeyInfo DER of an OpenSSL key, written through a memory buffer.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace openssl_sys_binding::private_key_info_encoding::encode {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(PrivateKeyInfoEncodingError, MemBioInit, ReadBioError, DerEncoding,
                     NullPKeyPointer) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"MemBioInit", "Failed to initialize memory buffer for DER encoding. Error: {inner}.",
         Answer::Yes, Answer::Yes},
        {"ReadBioError", "", Answer::Inner, Answer::Inner},
        {"DerEncoding", "Der encoding of PKey failed: {inner}", Answer::Yes, Answer::No},
        {"NullPKeyPointer", "Null pkey provided for encoding operation not permitted.", Answer::No,
         Answer::No},
    };
};

// The key is borrowed (may be null); its owner frees it.
std::expected<std::vector<std::uint8_t>, PrivateKeyInfoEncodingError>
from_pkey_ptr_to_private_key_info_der_encoding(const EVP_PKEY* pkey);

}  // namespace openssl_sys_binding::private_key_info_encoding::encode
