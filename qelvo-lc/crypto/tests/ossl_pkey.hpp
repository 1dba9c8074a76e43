// OpenSSL's EVP layer as a differential oracle for RSA and EC keys in the generic key layer.
// Only ossl_pkey.cpp includes OpenSSL's headers. Keys travel as DER: private keys as PKCS#8,
// public keys as SubjectPublicKeyInfo. Digests are named as OpenSSL names them ("SHA256").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle::pkey {

using Bytes = std::vector<uint8_t>;

Bytes generate_rsa(int bits);
// An RSA-PSS key restricted to `md` (with MGF1 over the same digest) and a salt of at least
// `salt_len`.
Bytes generate_rsa_pss(int bits, const std::string& md, int salt_len);
// curve as its number here (415 P-256, 713 P-224, 714 secp256k1, 715 P-384, 716 P-521).
Bytes generate_ec(int nid);
Bytes generate_dsa(int bits, int q_bits);
// A DH key on the named group ffdhe2048.
Bytes generate_dh_ffdhe2048();
// OpenSSL's check of the domain parameters in a SubjectPublicKeyInfo.
bool check_parameters(const Bytes& spki);

Bytes public_der(const Bytes& pkcs8);
// The key's own form: RSAPrivateKey or ECPrivateKey (with its curve and public key).
Bytes traditional_der(const Bytes& pkcs8);

// Signature options: padding 1 PKCS#1 v1.5, 6 PSS (MGF1 with mgf1 or the same digest); EC keys
// ignore them.
struct SigOpts {
    int padding = 1;
    int salt_len = -1;
    std::string mgf1;
};
Bytes sign(const Bytes& pkcs8, const std::string& md, const Bytes& msg, const SigOpts& opts = {});
bool verify(const Bytes& spki, const std::string& md, const Bytes& msg, const Bytes& sig,
            const SigOpts& opts = {});

// RSA encryption: padding 1 PKCS#1 v1.5 or 4 OAEP with `md` for the label and MGF1.
Bytes encrypt(const Bytes& spki, int padding, const std::string& md, const Bytes& label,
              const Bytes& msg);
// Empty when decryption fails.
Bytes decrypt(const Bytes& pkcs8, int padding, const std::string& md, const Bytes& label,
              const Bytes& ct);

// DH secrets come left-padded to the prime's length.
Bytes derive(const Bytes& pkcs8, const Bytes& peer_spki);

// OpenSSL's own checks of a private key: its components and a pairwise test.
bool check_private(const Bytes& pkcs8);

}  // namespace oracle::pkey
