// OpenSSL's elliptic-curve code as a differential oracle. Only ossl_ec.cpp includes OpenSSL's
// headers. Curves are named by their number (415 P-256, 713 P-224, 714 secp256k1, 715 P-384,
// 716 P-521); numbers travel as upper-case hexadecimal text, points as SEC 1 octets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle::ec {

using Bytes = std::vector<uint8_t>;

struct Curve {
    std::string p, a, b, gx, gy, n;
};
Curve params(int nid);
// k·P in the given form (2 or 4); P empty means the generator.
Bytes mul(int nid, const std::string& k, const Bytes& point, int form);
// Re-encodes a point in the given form.
Bytes encode(int nid, const Bytes& point, int form);
struct Key {
    std::string priv;
    Bytes pub;  // uncompressed
};
Key generate(int nid);
Bytes sign(int nid, const std::string& priv, const Bytes& digest);
bool verify(int nid, const Bytes& pub, const Bytes& digest, const Bytes& sig);
Bytes ecdh(int nid, const std::string& priv, const Bytes& peer);
// DER of explicit (SEC 1) domain parameters, with the base point in the given form.
Bytes explicit_parameters(int nid, int form);
// ECPrivateKey with the named curve; the public key in the given form, or left out for 0.
Bytes private_key_der(int nid, const std::string& priv, int pub_form);

}  // namespace oracle::ec
