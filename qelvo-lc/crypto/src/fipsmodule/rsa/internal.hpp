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

}  // namespace qelvo_lc
