// Secret keys made directly in the key store (the control command create_secret_key), so that
// the symmetric commands can be driven before a client generates keys itself.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <string>

#include "key_store.hpp"

namespace kestrion_hsm_sim {

// A persistent secret key of `type` (aes128, aes192, aes256, des3, generic-secret) with a
// fresh handle, random value (or `value`, for tests that compare with a software result) and
// the standard attributes; `label` names it. `session`: a session key (token "0", a handle with
// the session bit) instead.
std::expected<KeyPtr, std::string> generate_named_secret_key(
    OSSL_LIB_CTX* libctx, const std::string& type, const std::string& label, HandleSource& handles,
    const wire::Bytes* value = nullptr, bool session = false);

}  // namespace kestrion_hsm_sim
