// A memory BIO that OpenSSL's DER encoders write into, read out as an ordinary byte vector.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace openssl_sys_binding::mem_bio {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// Converted by every caller into its own error, which decides cause and retry.
KESTRION_TABLE_ERROR(MemBioReadError, InvalidDataLength, SliceExtractionError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InvalidDataLength", "Failed to convert data length {} to u64.", Answer::Yes, Answer::Yes},
        {"SliceExtractionError", "", Answer::Inner, Answer::Inner},
    };
};

class MemBio {
  public:
    // A BIO on OpenSSL's secure heap when the host set one up, else ordinary memory; OpenSSL
    // clears the buffer when the BIO is freed. The error is the OpenSSL error snapshot.
    static std::expected<MemBio, kestrion_core::BoxedInnerError> new_bio();
    // Consumes the BIO; the bytes written into it.
    static std::expected<std::vector<std::uint8_t>, MemBioReadError> get_buf(MemBio bio);

    BIO* get() const noexcept { return bio_.get(); }

  private:
    explicit MemBio(BioPtr bio) : bio_(std::move(bio)) {}
    BioPtr bio_;
};

}  // namespace openssl_sys_binding::mem_bio
