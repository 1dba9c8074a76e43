// Finite-field DSA and Diffie-Hellman over generated (public) parameters: key generation,
// signing (nonce, g^k, the inversion of k, s) and the shared value, with the private values and
// nonces secret.
#include <cstring>
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/dh.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/dsa.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

// Domain parameters are public: drawn with the random generator's output left unmarked.
q::DSA* parameters(std::size_t bits, const q::EVP_MD* md) {
    q::DSA* dsa = q::DSA_new();
    uint8_t seed[32];
    for (std::size_t i = 0; i < sizeof seed; i++) seed[i] = static_cast<uint8_t>(i + bits);
    q::constant_time_validation_set_random_secret(false);
    require(q::dsa_internal_paramgen(dsa, bits, md, seed, q::EVP_MD_size(md), nullptr, nullptr,
                                     nullptr));
    q::constant_time_validation_set_random_secret(true);
    return dsa;
}

struct Params {
    std::size_t bits;
    const q::EVP_MD* (*md)();
};
// q of 160 and of 256 bits; p of 1024 bits keeps the parameter search short under valgrind.
const Params kParams[] = {{1024, q::EVP_sha1}, {1024, q::EVP_sha256}};

}  // namespace

void check_dsa() {
    for (const Params& p : kParams) {
        q::DSA* dsa = parameters(p.bits, p.md());
        require(q::DSA_generate_key(dsa));
        uint8_t digest[32];
        for (std::size_t i = 0; i < sizeof digest; i++) digest[i] = static_cast<uint8_t>(i * 5);
        for (int round = 0; round < 2; round++) {
            q::DSA_SIG* sig = q::DSA_do_sign(digest, sizeof digest, dsa);
            require(sig != nullptr);
            require(q::DSA_do_verify(digest, sizeof digest, sig, dsa) == 1);
            q::DSA_SIG_free(sig);
        }
        q::DSA_free(dsa);
    }
}

void check_dh() {
    for (const Params& p : kParams) {
        q::DSA* group = parameters(p.bits, p.md());
        // With the subgroup order (private values below q), and without it (below p/2, or of a
        // fixed short length).
        for (int form = 0; form < 3; form++) {
            q::DH* dh[2];
            for (q::DH*& d : dh) {
                d = q::DH_new();
                require(q::DH_set0_pqg(d, q::BN_dup(group->p),
                                       form == 0 ? q::BN_dup(group->q) : nullptr,
                                       q::BN_dup(group->g)));
                if (form == 2) d->priv_length = 200;
                require(q::DH_generate_key(d));
            }
            uint8_t out[256];
            for (bool padded : {false, true}) {
                const int n = padded ? q::DH_compute_key_padded(out, dh[1]->pub_key, dh[0])
                                     : q::DH_compute_key(out, dh[1]->pub_key, dh[0]);
                require(n > 0);
                declassify(out, static_cast<std::size_t>(n));
            }
            for (q::DH* d : dh) q::DH_free(d);
        }
        q::DSA_free(group);
    }
}

}  // namespace constant_time
