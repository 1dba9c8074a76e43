// Linked into qelvo_lc_constant_time: the curve multiplications that take a private scalar
// (key generation, ECDH, the ECDSA nonce) and the scalar inversion of signing run with the
// scalar marked undefined before main.
#include <cstdlib>
#include <cstring>

#include "constant_time_util.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/ec.hpp"

namespace {

namespace q = qelvo_lc;

using constant_time::declassify;
using constant_time::secret;

void check_group(const q::EC_GROUP* group) {
    q::EC_SCALAR k;
    std::memset(&k, 0, sizeof(k));
    const size_t w = static_cast<size_t>(group->order.N.width);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < w; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        k.words[i] = x;
    }
    k.words[w - 1] >>= 8;  // below n for every built-in order
    q::EC_JACOBIAN r, p;

    secret(&k, sizeof(k));
    group->meth->mul_base(group, &r, &k);
    declassify(&r, sizeof(r));
    // A public point times the secret scalar, as in ECDH.
    p = r;
    group->meth->mul(group, &r, &p, &k);
    declassify(&r, sizeof(r));
    if (!q::ec_GFp_simple_is_on_curve(group, &r)) std::abort();

    // The signed-window batch and the comb tables, over public points.
    q::EC_JACOBIAN g = group->generator.raw;
    q::EC_SCALAR k2 = k;
    q::EC_PRECOMP table;
    if (!q::ec_GFp_mont_init_precomp(group, &table, &p)) std::abort();
    group->meth->mul_batch(group, &r, &p, &k, &g, &k2, nullptr, nullptr);
    declassify(&r, sizeof(r));
    group->meth->mul_precomp(group, &r, &table, &k, nullptr, nullptr, nullptr, nullptr);
    declassify(&r, sizeof(r));

    // The nonce inversion of signing.
    q::EC_SCALAR inv;
    q::ec_scalar_inv0_montgomery(group, &inv, &k);
    q::ec_scalar_mul_montgomery(group, &inv, &inv, &k);
    declassify(&inv, sizeof(inv));
}

struct RunBeforeMain {
    RunBeforeMain() {
        // The a = -3 doubling on the NIST curves, the general one on secp256k1.
        check_group(q::EC_group_p256());
        check_group(q::EC_group_p521());
        check_group(q::EC_group_secp256k1());
    }
} run_before_main;

}  // namespace
