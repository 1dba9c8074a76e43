// OpenSSL's BN_* as a differential oracle for the big-number tests. Only ossl_bn.cpp includes
// OpenSSL's headers. Numbers travel as signed hexadecimal text: upper-case digits, no leading
// zeros, "0" for zero, a leading "-" when negative.
#pragma once

#include <string>

namespace oracle::bn {

std::string add(const std::string& a, const std::string& b);
std::string sub(const std::string& a, const std::string& b);
std::string mul(const std::string& a, const std::string& b);
std::string sqr(const std::string& a);
// Truncated quotient and remainder (remainder takes the numerator's sign).
std::string div_quotient(const std::string& a, const std::string& b);
std::string div_remainder(const std::string& a, const std::string& b);
std::string nnmod(const std::string& a, const std::string& m);
std::string mod_mul(const std::string& a, const std::string& b, const std::string& m);
std::string mod_exp(const std::string& a, const std::string& p, const std::string& m);
// Empty when there is no inverse.
std::string mod_inverse(const std::string& a, const std::string& n);
std::string gcd(const std::string& a, const std::string& b);
std::string lshift(const std::string& a, int n);
std::string rshift(const std::string& a, int n);
int kronecker(const std::string& a, const std::string& b);
bool is_prime(const std::string& a);

}  // namespace oracle::bn

#include <cstdint>
#include <vector>

namespace oracle::rsa {

// Components as hexadecimal text in the oracle's form.
struct Key {
    std::string n, e, d, p, q, dmp1, dmq1, iqmp;
};
Key generate(int bits);
// padding: 1 PKCS#1 v1.5, 3 none, 4 OAEP (SHA-1), 6 PSS (MGF1 with the same digest).
std::vector<uint8_t> sign_digest(const Key& key, const std::string& md,
                                 const std::vector<uint8_t>& digest, int padding, int salt_len);
bool verify_digest(const Key& key, const std::string& md, const std::vector<uint8_t>& digest,
                   const std::vector<uint8_t>& sig, int padding, int salt_len);
std::vector<uint8_t> encrypt(const Key& key, const std::vector<uint8_t>& msg, int padding);
// Empty when decryption fails.
std::vector<uint8_t> decrypt(const Key& key, const std::vector<uint8_t>& ct, int padding);

}  // namespace oracle::rsa
