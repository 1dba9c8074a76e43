/*
 * Provides an in-memory OpenSSL BIO for encoders to write to, and copies its contents out as a
 * vector. It uses the secure-memory BIO type, since private keys pass through it.
 */
#include "openssl_sys_binding/mem_bio.hpp"

#include <openssl_sys_binding/openssl_error.hpp>

#include <kestrion_utils/slice.hpp>

#include <openssl/bio.h>

namespace openssl_sys_binding::mem_bio {

std::expected<MemBio, kestrion_core::BoxedInnerError> MemBio::new_bio() {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio) {
        return std::unexpected(capture_boxed_error_stack());
    }
    return MemBio(std::move(bio));
}

std::expected<std::vector<std::uint8_t>, MemBioReadError> MemBio::get_buf(MemBio bio) {
    char* data = nullptr;
    // Yields the length and a pointer into the BIO's own buffer. That pointer dies with the BIO,
    // so the bytes are copied before this function returns.
    const long length = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
    if (length < 0) {
        return std::unexpected(MemBioReadError(MemBioReadError::Variant::InvalidDataLength,
                                               {kestrion_core::signed_field(length)}));
    }
    auto slice = kestrion_utils::slice::get_slice(reinterpret_cast<const std::uint8_t*>(data),
                                                  static_cast<std::size_t>(length));
    if (!slice) {
        return std::unexpected(MemBioReadError(MemBioReadError::Variant::SliceExtractionError,
                                               std::move(slice.error())));
    }
    // A slice without a value counts as empty output, not as an error.
    if (!slice->has_value()) {
        return std::vector<std::uint8_t>{};
    }
    return std::vector<std::uint8_t>((*slice)->begin(), (*slice)->end());
}

}  // namespace openssl_sys_binding::mem_bio
