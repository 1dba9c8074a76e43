// RSA internals shared by the key, transform, padding and operation sources.
#pragma once

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {

#define QELVO_LC_RSA_ERROR(reason, file) QELVO_LC_PUT_ERROR(err_lib::rsa, (reason), (file))

int is_public_component_of_rsa_key_good(const RSA* key);
void rsa_invalidate_key(RSA* rsa);
unsigned rsa_default_size(const RSA* rsa);
int rsa_default_sign_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                         const uint8_t* in, std::size_t in_len, int padding);
int rsa_default_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len);
int rsa_private_transform_no_self_test(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len);
int freeze_private_key(RSA* rsa, BN_CTX* ctx);
// f^e mod n into exactly RSA_size bytes of out; the public half of verification and encryption.
int rsa_public_op(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len, const char* file);
// Before a public-key operation: the public half is set and sound, and out holds a whole block.
int rsa_check_public_op(const RSA* rsa, std::size_t max_out, const char* file);

// What an RSA_METHOD hook returned: the output length, or a failure when negative.
inline int rsa_method_result(int r, std::size_t* out_len) {
    if (r < 0) {
        *out_len = 0;
        return 0;
    }
    *out_len = static_cast<std::size_t>(r);
    return 1;
}

}  // namespace qelvo_lc
