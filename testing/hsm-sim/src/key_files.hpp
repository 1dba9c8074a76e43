// Key files of HSM keys (DIR/keys/NAME.pem, NAME.pub.pem, NAME.crt).
#pragma once

#include <openssl/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "key_store.hpp"
#include "pki.hpp"

namespace kestrion_hsm_sim {

// The private key whose private number is the key reference of `key` (a private key object):
// RSA private exponent, EC private scalar or Ed25519 seed; its public part is the real one.
std::shared_ptr<EVP_PKEY> reference_key(OSSL_LIB_CTX* libctx, const KeyObject& key);

// Writes DIR/keys/NAME.pem (0600), NAME.pub.pem and NAME.crt (issued by the test CA).
std::expected<void, std::string> write_key_files(OSSL_LIB_CTX* libctx,
                                                 const std::filesystem::path& dir,
                                                 const std::string& name, const KeyObject& key,
                                                 const Pki& pki);

// A key name usable as a file name: letters, digits, '_', '-', '.', not starting with '.'.
bool valid_key_file_name(const std::string& name);

}  // namespace kestrion_hsm_sim
