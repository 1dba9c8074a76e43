// X25519 and Ed25519: RFC 7748 / RFC 8032 vectors (each checked against OpenSSL too, so a
// mistyped vector fails loudly), the routines' edge cases on both twins, and differential runs
// against OpenSSL EVP.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "bignum_asm/curve25519_asm.hpp"
#include "bignum_asm/curve25519_routines.hpp"
#include "ossl_oracle.hpp"
#include "ossl_oracle_curve25519.hpp"
#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/err.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// Bits 8 and 19 of capability word 2 are BMI2 and ADX, at the positions CPUID leaf 7 gives them in
// EBX.
constexpr uint32_t kBmi2Adx = (1u << 8) | (1u << 19);

// Runs `body` once with the capability words as detected and once with BMI2/ADX taken away.
template <class F>
void both_variants(F body) {
    {
        SCOPED_TRACE("as detected");
        body();
    }
    // The guard lives until the function returns, so it covers the whole second run. A body is
    // affected only through code that consults the capability words. A fatal assertion leaves just
    // the lambda, so the second variant still runs after the first one fails.
    testing::ScopedCapsCleared cleared(2, kBmi2Adx);
    SCOPED_TRACE("_alt forced");
    body();
}

// Tests that name the BMI2/ADX routines directly must ask this first, because a processor without
// those instructions would fault on them.
bool have_mulx() {
    return curve25519_field::use_mulx();
}

// Each byte takes the low 8 bits of one generator step, so a given seed reproduces the same data.
Bytes rand_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

using W4 = std::array<uint64_t, 4>;
using W8 = std::array<uint64_t, 8>;

// Reads exactly 32 bytes, so b must hold at least that many. Copying them unchanged gives least
// significant word first because x86-64 is little-endian.
W4 words(const Bytes& b) {
    W4 w{};
    std::memcpy(w.data(), b.data(), 32);
    return w;
}

// The order of the base point, L, with the least significant word first. The top word
// 0x1000000000000000 is the 2^252 term.
constexpr W4 kL = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};
// p = 2^255 - 19. The low word is 2^64 - 19, which ends in 0xed.
constexpr W4 kP = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};

// Slow reference: a little-endian multiword value modulo m (below 2^255) by shift and
// subtract.
W4 ref_mod(const std::vector<uint64_t>& x, const W4& m) {
    using u128 = unsigned __int128;
    // r < L < 2^253 always; r = 2r + bit, subtract L when r >= L.
    W4 r{};
    // Takes the bits from the highest down. Since r < m before each step, 2r + 1 is below 2m and
    // one subtraction is enough. For x = 5 and m = 3 the remainders are 1, 2, and then 5 - 3 = 2.
    for (std::size_t i = x.size() * 64; i-- > 0;) {
        uint64_t carry = (x[i / 64] >> (i % 64)) & 1;
        // Shifts all four words left by one, passing each top bit to the next word. Nothing leaves
        // the last word because r stays below 2^255.
        for (int j = 0; j < 4; ++j) {
            const uint64_t next = r[j] >> 63;
            r[j] = (r[j] << 1) | carry;
            carry = next;
        }
        // Starts as true so that r equal to m is subtracted as well and leaves 0, which a
        // canonical remainder requires.
        bool ge = true;
        for (int j = 3; j >= 0; --j) {
            if (r[j] != m[j]) {
                ge = r[j] > m[j];
                break;
            }
        }
        if (ge) {
            u128 borrow = 0;
            for (int j = 0; j < 4; ++j) {
                const u128 d = static_cast<u128>(r[j]) - m[j] - borrow;
                r[j] = static_cast<uint64_t>(d);
                // An underflow wraps the 128-bit difference, so bit 64 is set exactly when this
                // word has to borrow.
                borrow = (d >> 64) & 1;
            }
        }
    }
    return r;
}

W4 ref_mod_l(const std::vector<uint64_t>& x) {
    return ref_mod(x, kL);
}

// ---- Field arithmetic ------------------------------------------------------------------------

std::vector<uint64_t> wide_mul(const W4& a, const W4& b) {
    std::vector<uint64_t> t(8, 0);
    for (int i = 0; i < 4; ++i) {
        // The sum below cannot overflow 128 bits: with all operands at 2^64 - 1, the product plus
        // two such words is exactly 2^128 - 1.
        unsigned __int128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const unsigned __int128 cur =
                static_cast<unsigned __int128>(a[i]) * b[j] + t[i + j] + carry;
            t[i + j] = static_cast<uint64_t>(cur);
            carry = cur >> 64;
        }
        // Row i is the first to reach word i + 4, so plain assignment loses nothing.
        t[i + 4] = static_cast<uint64_t>(carry);
    }
    return t;
}

// Sum or difference as a non-negative multiword value (a - b taken as a + 4p - b).
std::vector<uint64_t> wide_add(const W4& a, const W4& b, bool subtract) {
    // Five words, because the sum of two 256-bit values can need 257 bits.
    std::vector<uint64_t> t(5, 0);
    const W4 four_p = {0xffffffffffffffb4ull, ~0ull, ~0ull, ~0ull};  // 4p - 2^256 = 2^256 - 76
    unsigned __int128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += static_cast<unsigned __int128>(a[i]) + (subtract ? four_p[i] : b[i]);
        t[i] = static_cast<uint64_t>(acc);
        acc >>= 64;
    }
    // The extra 1 is the 2^256 that four_p leaves out. With it the full 4p = 2^257 - 76 has been
    // added, which exceeds any 256-bit b, so the difference cannot go negative and keeps its
    // residue modulo p.
    t[4] = static_cast<uint64_t>(acc) + (subtract ? 1 : 0);
    if (subtract) {
        // minus b
        unsigned __int128 borrow = 0;
        for (int i = 0; i < 5; ++i) {
            const unsigned __int128 d =
                static_cast<unsigned __int128>(t[i]) - (i < 4 ? b[i] : 0) - borrow;
            t[i] = static_cast<uint64_t>(d);
            borrow = (d >> 64) & 1;
        }
    }
    return t;
}

template <class A>
void check_field_ops(const W4& a, const W4& b) {
    using namespace curve25519_field;
    // The template parameter selects the arithmetic under test, and the reference is the same for
    // both. Sums, differences and squares pass through fe_reduce first because the comparison
    // needs the canonical residue, while fe_mul_full is compared as it returns.
    const Fe fa{{a[0], a[1], a[2], a[3]}}, fb{{b[0], b[1], b[2], b[3]}};
    auto w = [](const Fe& f) { return W4{f.v[0], f.v[1], f.v[2], f.v[3]}; };
    EXPECT_EQ(w(fe_reduce<A>(fe_add<A>(fa, fb))), ref_mod(wide_add(a, b, false), kP));
    EXPECT_EQ(w(fe_reduce<A>(fe_sub<A>(fa, fb))), ref_mod(wide_add(a, b, true), kP));
    EXPECT_EQ(w(fe_mul_full<A>(fa, fb)), ref_mod(wide_mul(a, b), kP));
    EXPECT_EQ(w(fe_reduce<A>(fe_sqr<A>(fa))), ref_mod(wide_mul(a, a), kP));
    EXPECT_EQ(w(fe_reduce<A>(fa)), ref_mod(std::vector<uint64_t>(a.begin(), a.end()), kP));
    // The inverse is checked by multiplying back, which must give 1. An input that is 0 modulo p,
    // such as p or 2p, has no inverse and the product is then 0.
    const Fe inv = fe_invert<A>(fa);
    const W4 one = w(fe_mul_full<A>(inv, fa));
    const bool zero = ref_mod(std::vector<uint64_t>(a.begin(), a.end()), kP) == W4{};
    const W4 expected = zero ? W4{} : W4{1, 0, 0, 0};
    EXPECT_EQ(one, expected);
}

// Any 256-bit inputs, including those whose sums carry twice out of 2^256 and whose
// differences borrow twice.
TEST(Curve25519Field, OperationsMatchReference) {
    const W4 m1 = {~0ull, ~0ull, ~0ull, ~0ull};
    const W4 m38 = {0xffffffffffffffdaull, ~0ull, ~0ull, ~0ull};
    // The values sit around the folding rule 2^256 = 38 modulo p: m38 is 2^256 - 38 = 2p, and 37
    // and 38 are on either side of the constant. The entry with low word ending in 0xed and all
    // other bits set is 2^255 + p.
    const W4 edges[] = {m1,
                        m38,
                        kP,
                        {0, 0, 0, 0},
                        {1, 0, 0, 0},
                        {37, 0, 0, 0},
                        {38, 0, 0, 0},
                        {0xffffffffffffffedull, ~0ull, ~0ull, ~0ull},
                        {0, 0, 0, 0x8000000000000000ull}};
    std::vector<W4> values(std::begin(edges), std::end(edges));
    std::mt19937_64 rng(41);
    // 9 edge values and 40 random ones make 49, so the nested loops below check 2401 ordered
    // pairs, each value with itself included.
    for (int i = 0; i < 40; ++i) values.push_back(W4{rng(), rng(), rng(), rng()});
    for (const W4& a : values) {
        for (const W4& b : values) {
            check_field_ops<curve25519_field::AltArith>(a, b);
            if (have_mulx()) check_field_ops<curve25519_field::MulxArith>(a, b);
            // Stops at the first failing pair, since one broken carry would otherwise repeat its
            // message for many others.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---- X25519 --------------------------------------------------------------------------------

struct X25519Vector {
    const char* scalar;
    const char* u;
    const char* out;
};

TEST(X25519, Rfc7748Vectors) {
    const X25519Vector vectors[] = {
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 6.1: Alice's private key with Bob's public value.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& v : vectors) {
        const Bytes k = from_hex(v.scalar), u = from_hex(v.u);
        // The vector is confirmed with OpenSSL before the code under test runs, so a failure there
        // points to the constant and not to the implementation.
        ASSERT_EQ(to_hex(oracle::x25519_derive(k, u)), v.out) << "vector mistyped";
        both_variants([&] {
            uint8_t out[32];
            ASSERT_EQ(X25519(out, k.data(), u.data()), 1);
            EXPECT_EQ(to_hex(out, 32), v.out);
        });
    }
    // Section 6.1 public values.
    const struct {
        const char* priv;
        const char* pub;
    } keys[] = {{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                 "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                 "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}};
    for (const auto& key : keys) {
        const Bytes priv = from_hex(key.priv);
        ASSERT_EQ(to_hex(oracle::x25519_public(priv)), key.pub) << "vector mistyped";
        both_variants([&] {
            uint8_t pub[32];
            X25519_public_from_private(pub, priv.data());
            EXPECT_EQ(to_hex(pub, 32), key.pub);
        });
    }
}

TEST(X25519, Rfc7748Iterated) {
    both_variants([] {
        // Scalar and point both start as the 32-byte encoding of 9.
        uint8_t k[32] = {9}, u[32] = {9}, out[32];
        for (int i = 1; i <= 1000; ++i) {
            X25519(out, k, u);
            // The old scalar becomes the next point and the result the next scalar. The point must
            // be copied first, or the old scalar would already be overwritten.
            std::memcpy(u, k, 32);
            std::memcpy(k, out, 32);
            // The first round has its own expected value, which tells a plain error in the
            // function from one that appears only after many rounds.
            if (i == 1) {
                EXPECT_EQ(to_hex(k, 32),
                          "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
            }
        }
        EXPECT_EQ(to_hex(k, 32),
                  "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    });
}

TEST(X25519, SmallOrderAndNonCanonicalPeers) {
    const Bytes priv = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    // Kept to show that clamping works on a copy and leaves the caller's private key as it was.
    const Bytes priv_copy = priv;
    // u = 0, 1, p - 1, p, p + 1 all end in the point at infinity or order 2/4 points.
    const char* degenerate[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    both_variants([&] {
        for (const char* hex : degenerate) {
            const Bytes u = from_hex(hex);
            uint8_t out[32];
            // A non-zero filler, so the zeros checked below must have been written by the call.
            // The return value 0 reports the all-zero secret.
            std::memset(out, 0xAA, sizeof out);
            EXPECT_EQ(X25519(out, priv.data(), u.data()), 0) << hex;
            EXPECT_EQ(to_hex(out, 32), std::string(64, '0')) << hex;
        }
        // Bit 255 of the peer is ignored; u in [p, 2^255) acts as u - p.
        std::mt19937_64 rng(7);
        for (int i = 0; i < 8; ++i) {
            Bytes u = rand_bytes(rng, 32);
            // Clears bit 255 first, so the two calls differ in that single bit.
            u[31] &= 0x7F;
            uint8_t a[32], b[32];
            X25519(a, priv.data(), u.data());
            u[31] |= 0x80;
            X25519(b, priv.data(), u.data());
            EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
        }
        Bytes u =
            from_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // p + 3
        uint8_t a[32], b[32];
        X25519(a, priv.data(), u.data());
        // p + 3 written out is 0x7fff...fff0, and it must act like the reduced value 3.
        const uint8_t three[32] = {3};
        X25519(b, priv.data(), three);
        EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
        EXPECT_EQ(priv, priv_copy);
    });
}

TEST(X25519, ClampedBitsDoNotMatter) {
    std::mt19937_64 rng(11);
    const Bytes priv = rand_bytes(rng, 32), peer = oracle::x25519_public(rand_bytes(rng, 32));
    uint8_t pub_ref[32], shared_ref[32];
    X25519_public_from_private(pub_ref, priv.data());
    X25519(shared_ref, priv.data(), peer.data());
    // These are the five bits that clamping fixes: the low three bits of byte 0 and the top two of
    // byte 31. Flipping any one must leave both results unchanged.
    const std::pair<int, uint8_t> flips[] = {{0, 1}, {0, 2}, {0, 4}, {31, 0x40}, {31, 0x80}};
    for (const auto& [byte, bit] : flips) {
        Bytes p = priv;
        p[byte] ^= bit;
        const Bytes before = p;
        uint8_t pub[32], shared[32];
        X25519_public_from_private(pub, p.data());
        X25519(shared, p.data(), peer.data());
        EXPECT_EQ(to_hex(pub, 32), to_hex(pub_ref, 32));
        EXPECT_EQ(to_hex(shared, 32), to_hex(shared_ref, 32));
        // The flipped bit is still there afterwards, so the clamped value was not written back.
        EXPECT_EQ(p, before);
    }
}

TEST(X25519, KeypairBitsAndPublicValue) {
    for (int i = 0; i < 4; ++i) {
        uint8_t pub[32], priv[32], again[32];
        X25519_keypair(pub, priv);
        // The key comes back unclamped: the low three bits are set where clamping clears them, and
        // the top two are the reverse of the clamped ones. A use that forgot to clamp would
        // disagree with OpenSSL below.
        EXPECT_EQ(priv[0] & 7, 7);
        EXPECT_EQ(priv[31] & 0xC0, 0x80);
        X25519_public_from_private(again, priv);
        EXPECT_EQ(to_hex(pub, 32), to_hex(again, 32));
        EXPECT_EQ(to_hex(pub, 32), to_hex(oracle::x25519_public(Bytes(priv, priv + 32))));
    }
}

TEST(X25519, DifferentialAgainstOpenSsl) {
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 64; ++i) {
        const Bytes a = rand_bytes(rng, 32), b = rand_bytes(rng, 32);
        const Bytes b_pub = oracle::x25519_public(b);
        uint8_t pub[32], shared[32];
        X25519_public_from_private(pub, a.data());
        ASSERT_EQ(to_hex(pub, 32), to_hex(oracle::x25519_public(a)));
        ASSERT_EQ(X25519(shared, a.data(), b_pub.data()), 1);
        ASSERT_EQ(to_hex(shared, 32), to_hex(oracle::x25519_derive(a, b_pub)));
        // Random peers are mostly off the curve (on the twist): the ladder must still agree.
        const Bytes twist = rand_bytes(rng, 32);
        X25519(shared, a.data(), twist.data());
        const Bytes expected = oracle::x25519_derive(a, twist);
        // With an empty reference there is nothing to compare, so that round ends without a check
        // of the twist result.
        if (!expected.empty()) {
            ASSERT_EQ(to_hex(shared, 32), to_hex(expected));
        }
    }
}

// The twins of each routine agree bit for bit (and the ladder agrees with the fixed base).
TEST(Curve25519Routines, TwinsAgree) {
    // The routines below are called by name and not through the capability words, so the test
    // cannot run without BMI2 and ADX.
    if (!have_mulx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
    std::mt19937_64 rng(99);
    // The all-zero and all-ones scalars give the two extremes after clamping, 2^254 and 2^255 - 8.
    std::vector<Bytes> scalars = {Bytes(32, 0), Bytes(32, 0xFF)};
    for (int i = 0; i < 32; ++i) scalars.push_back(rand_bytes(rng, 32));
    const uint8_t nine[32] = {9};
    for (const Bytes& s : scalars) {
        uint8_t a[32], b[32], c[32], d[32];
        curve25519_x25519base_byte(a, s.data());
        curve25519_x25519base_byte_alt(b, s.data());
        curve25519_x25519_byte(c, s.data(), nine);
        curve25519_x25519_byte_alt(d, s.data(), nine);
        EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
        // The fixed-base routine uses a different method from the ladder, but multiplying the
        // point with u = 9 is the same operation, so each checks the other.
        EXPECT_EQ(to_hex(a, 32), to_hex(c, 32));
        EXPECT_EQ(to_hex(c, 32), to_hex(d, 32));
        const Bytes u = rand_bytes(rng, 32);
        curve25519_x25519_byte(c, s.data(), u.data());
        curve25519_x25519_byte_alt(d, s.data(), u.data());
        EXPECT_EQ(to_hex(c, 32), to_hex(d, 32));
        // The output may be the point or the scalar buffer.
        for (auto ladder : {curve25519_x25519, curve25519_x25519_alt}) {
            const W4 sw = words(s), uw = words(u);
            // over_point and over_scalar begin as copies of the inputs they will overwrite. A
            // ladder that wrote its output before it had finished reading would differ from sep.
            W4 sep, over_point = uw, over_scalar = sw;
            ladder(sep.data(), sw.data(), uw.data());
            ladder(over_point.data(), sw.data(), over_point.data());
            ladder(over_scalar.data(), over_scalar.data(), uw.data());
            EXPECT_EQ(sep, over_point);
            EXPECT_EQ(sep, over_scalar);
        }
        // The three operands are full 256-bit values and are not reduced modulo L beforehand.
        const W4 w = words(s), x = words(rand_bytes(rng, 32)), y = words(rand_bytes(rng, 32));
        W4 m1, m2;
        bignum_madd_n25519(m1.data(), w.data(), x.data(), y.data());
        bignum_madd_n25519_alt(m2.data(), w.data(), x.data(), y.data());
        EXPECT_EQ(m1, m2);
        W8 p1, p2, q1, q2;
        // A point is eight words, x in the first four and y in the last four.
        edwards25519_scalarmulbase(p1.data(), w.data());
        edwards25519_scalarmulbase_alt(p2.data(), w.data());
        EXPECT_EQ(p1, p2);
        // The point argument is the result of the fixed-base call, so this computes x times that
        // point plus w times the base point.
        edwards25519_scalarmuldouble(q1.data(), x.data(), p1.data(), w.data());
        edwards25519_scalarmuldouble_alt(q2.data(), x.data(), p1.data(), w.data());
        EXPECT_EQ(q1, q2);
        uint8_t enc[32];
        edwards25519_encode(enc, p1.data());
        // Decoding returns 0 on success. The final comparison with p1 shows that encoding keeps
        // the sign of x, which is stored in bit 255.
        EXPECT_EQ(edwards25519_decode(q1.data(), enc), 0u);
        EXPECT_EQ(edwards25519_decode_alt(q2.data(), enc), 0u);
        EXPECT_EQ(q1, q2);
        EXPECT_EQ(q1, p1);
    }
}

TEST(Curve25519Routines, X25519BaseEdges) {
    both_variants([] {
        auto base = [](const Bytes& s) {
            uint8_t out[32];
            if (curve25519_field::use_mulx())
                curve25519_x25519base_byte(out, s.data());
            else
                curve25519_x25519base_byte_alt(out, s.data());
            return to_hex(out, 32);
        };
        // Uses the _alt ladder in both runs, as a reference that does not change with the variant
        // under test.
        auto ladder9 = [](const Bytes& s) {
            uint8_t out[32];
            const uint8_t nine[32] = {9};
            curve25519_x25519_byte_alt(out, s.data(), nine);
            return to_hex(out, 32);
        };
        Bytes zero(32, 0), bit3(32, 0), ones(32, 0xFF);
        // Clamping turns the zero scalar into 2^254 and this one into 2^254 + 8, the next possible
        // value. The inequality below shows that bit 3 is not lost with the three bits under it.
        bit3[0] = 8;
        EXPECT_EQ(base(zero), ladder9(zero));  // 2^254 * B
        EXPECT_EQ(base(bit3), ladder9(bit3));
        EXPECT_NE(base(zero), base(bit3));
        EXPECT_EQ(base(ones), ladder9(ones));  // (2^255 - 8) * B, carries through every window
        EXPECT_EQ(base(ones), to_hex(oracle::x25519_public(ones)));
        // res may be the scalar buffer.
        Bytes s = ones;
        if (curve25519_field::use_mulx())
            curve25519_x25519base_byte(s.data(), s.data());
        else
            curve25519_x25519base_byte_alt(s.data(), s.data());
        EXPECT_EQ(to_hex(s), base(ones));
    });
}

// ---- Scalars, encoding, Edwards multiplication ---------------------------------------------

TEST(Curve25519Routines, ModL) {
    W4 z;
    // A length of zero must give 0 without reading the null pointer.
    bignum_mod_n25519(z.data(), 0, nullptr);
    EXPECT_EQ(z, (W4{0, 0, 0, 0}));
    const std::vector<uint64_t> ones(8, ~0ull);
    bignum_mod_n25519(z.data(), 8, ones.data());
    EXPECT_EQ(z, ref_mod_l(ones));
    // L itself must reduce to 0, and L - 1 below must pass through unchanged. Together they fix
    // both sides of the final comparison.
    bignum_mod_n25519(z.data(), 4, kL.data());
    EXPECT_EQ(z, (W4{0, 0, 0, 0}));
    W4 lm1 = kL;
    lm1[0] -= 1;
    bignum_mod_n25519(z.data(), 4, lm1.data());
    EXPECT_EQ(z, lm1);
    // An input shorter than four words still fills the whole output, with zeros above it.
    const uint64_t two[2] = {5, 7};
    bignum_mod_n25519(z.data(), 2, two);
    EXPECT_EQ(z, (W4{5, 7, 0, 0}));
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 1 to 9 words, so they cover inputs shorter than the result and longer
        // than the 8 words of a SHA-512 hash.
        std::vector<uint64_t> x(1 + rng() % 9);
        for (auto& w : x) w = rng();
        // Every fifth input has an all-ones top word, to push the quotient estimate towards its
        // largest values.
        if (i % 5 == 0) x.back() = ~0ull;
        bignum_mod_n25519(z.data(), x.size(), x.data());
        ASSERT_EQ(z, ref_mod_l(x));
        // In place, as signing reduces its hashes.
        std::vector<uint64_t> y = x;
        // The result takes four words, so a shorter buffer could not hold it in place.
        if (y.size() >= 4) {
            bignum_mod_n25519(y.data(), y.size(), y.data());
            ASSERT_EQ((W4{y[0], y[1], y[2], y[3]}), z);
        }
    }
    // Multiply-add against the reference, all-ones operands included.
    both_variants([&] {
        for (int i = 0; i < 50; ++i) {
            W4 x, y, c;
            for (auto* v : {&x, &y, &c})
                for (auto& w : *v) w = i == 0 ? ~0ull : rng();
            unsigned __int128 t[8] = {};
            std::vector<uint64_t> wide = wide_mul(x, y);
            unsigned __int128 carry = 0;
            for (int a = 0; a < 8; ++a) {
                const unsigned __int128 cur =
                    static_cast<unsigned __int128>(wide[a]) + (a < 4 ? c[a] : 0) + carry;
                wide[a] = static_cast<uint64_t>(cur);
                carry = cur >> 64;
            }
            (void)t;
            W4 out;
            if (curve25519_field::use_mulx())
                bignum_madd_n25519(out.data(), x.data(), y.data(), c.data());
            else
                bignum_madd_n25519_alt(out.data(), x.data(), y.data(), c.data());
            ASSERT_EQ(out, ref_mod_l(wide));
        }
    });
}

TEST(Curve25519Routines, NegP) {
    W4 z;
    const W4 zero{}, one{1, 0, 0, 0};
    // The negative of 0 must be 0 and not p, as the result has to be canonical.
    bignum_neg_p25519(z.data(), zero.data());
    EXPECT_EQ(z, zero);
    bignum_neg_p25519(z.data(), one.data());
    W4 pm1 = kP;
    pm1[0] -= 1;
    EXPECT_EQ(z, pm1);
    // p is accepted as an input although it is not reduced, and it also gives 0.
    bignum_neg_p25519(z.data(), kP.data());
    EXPECT_EQ(z, zero);
}

TEST(Curve25519Routines, Decode) {
    both_variants([] {
        // Returns 0 for a decoded point and 1 for a refusal. It asks use_mulx again on each call,
        // so it follows the variant that both_variants has set.
        auto decode = [](const Bytes& enc, W8& out) {
            return curve25519_field::use_mulx() ? edwards25519_decode(out.data(), enc.data())
                                                : edwards25519_decode_alt(out.data(), enc.data());
        };
        W8 pt;
        Bytes enc(32, 0);
        enc[0] = 1;
        EXPECT_EQ(decode(enc, pt), 0u);  // (0, 1)
        EXPECT_EQ(pt, (W8{0, 0, 0, 0, 1, 0, 0, 0}));
        enc[31] = 0x80;
        EXPECT_EQ(decode(enc, pt), 1u);  // (0, 1) with the sign bit: non-canonical
        // y = p - 1 with x = 0 is the point of order 2. As with (0, 1), x has no sign, so setting
        // the sign bit makes the encoding invalid.
        Bytes pm1 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        EXPECT_EQ(decode(pm1, pt), 0u);
        EXPECT_EQ(pt, (W8{0, 0, 0, 0, kP[0] - 1, kP[1], kP[2], kP[3]}));
        pm1[31] |= 0x80;
        EXPECT_EQ(decode(pm1, pt), 1u);
        Bytes two(32, 0);
        two[0] = 2;
        EXPECT_EQ(decode(two, pt), 1u);  // no point has y = 2
        // y = p + 1 would be (0, 1) mod p; y >= p is refused whatever it reduces to.
        for (const char* hex : {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                                "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"})
            EXPECT_EQ(decode(from_hex(hex), pt), 1u) << hex;
        // The base point.
        const Bytes b =
            from_hex("5866666666666666666666666666666666666666666666666666666666666666");
        // The encoding with y = 4/5 and a clear sign bit must give the constants that the field
        // code holds for the base point.
        ASSERT_EQ(decode(b, pt), 0u);
        const W8 expected = {curve25519_field::kBaseX.v[0], curve25519_field::kBaseX.v[1],
                             curve25519_field::kBaseX.v[2], curve25519_field::kBaseX.v[3],
                             curve25519_field::kBaseY.v[0], curve25519_field::kBaseY.v[1],
                             curve25519_field::kBaseY.v[2], curve25519_field::kBaseY.v[3]};
        EXPECT_EQ(pt, expected);
        // Round trip of every encoding that decodes.
        std::mt19937_64 rng(3);
        // About half of all y values belong to a point, so around 100 of 200 random encodings
        // should decode. The lower bound of 50 keeps the loop from passing when it compared almost
        // nothing.
        int decoded = 0;
        for (int i = 0; i < 200; ++i) {
            Bytes e(32);
            for (auto& x : e) x = static_cast<uint8_t>(rng());
            if (decode(e, pt) != 0) continue;
            ++decoded;
            uint8_t back[32];
            edwards25519_encode(back, pt.data());
            EXPECT_EQ(to_hex(back, 32), to_hex(e));
        }
        EXPECT_GT(decoded, 50);
    });
}

W8 mulbase(const W4& n) {
    W8 out;
    if (curve25519_field::use_mulx())
        edwards25519_scalarmulbase(out.data(), n.data());
    else
        edwards25519_scalarmulbase_alt(out.data(), n.data());
    return out;
}

// Computes n * p + m * B, with the scalar for the variable point first and the one for the base
// point last. The tests isolate one term by passing zero for the other scalar.
W8 muldouble(const W4& n, const W8& p, const W4& m) {
    W8 out;
    if (curve25519_field::use_mulx())
        edwards25519_scalarmuldouble(out.data(), n.data(), p.data(), m.data());
    else
        edwards25519_scalarmuldouble_alt(out.data(), n.data(), p.data(), m.data());
    return out;
}

// The carry out of the top word is dropped, so callers need sums below 2^256. The largest multiple
// of L built here is 8L, slightly above 2^255, which fits.
W4 add_words(W4 a, const W4& b) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned __int128 s = static_cast<unsigned __int128>(a[i]) + b[i] + carry;
        a[i] = static_cast<uint64_t>(s);
        carry = s >> 64;
    }
    return a;
}

W4 reduce4(const W4& x) {
    return ref_mod_l(std::vector<uint64_t>(x.begin(), x.end()));
}

// The neutral point in affine form is x = 0, y = 1.
const W8 kNeutral = {0, 0, 0, 0, 1, 0, 0, 0};

TEST(Curve25519Routines, ScalarMulBase) {
    both_variants([] {
        const W8 b = mulbase(W4{1, 0, 0, 0});
        EXPECT_EQ(b[4], curve25519_field::kBaseY.v[0]);
        EXPECT_EQ(b[0], curve25519_field::kBaseX.v[0]);
        EXPECT_EQ(mulbase(W4{}), kNeutral);
        // L and 2L must give the neutral point and L + 1 the base point, so scalars above the
        // group order are reduced correctly.
        EXPECT_EQ(mulbase(kL), kNeutral);
        EXPECT_EQ(mulbase(add_words(kL, kL)), kNeutral);
        EXPECT_EQ(mulbase(add_words(kL, W4{1, 0, 0, 0})), b);
        // Scalars whose top bits make the signed reduction negative, all ones, nibbles of 8 and 15.
        const W4 cases[] = {{0, 0, 0, 0x8000000000000000ull},
                            {0, 0, 0, 0xF000000000000000ull},
                            {~0ull, ~0ull, ~0ull, ~0ull},
                            {0x8888888888888888ull, 0x8888888888888888ull, 0x8888888888888888ull,
                             0x8888888888888888ull},
                            {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
                             0x0FFFFFFFFFFFFFFFull}};
        // B has order L, so a scalar and its remainder must reach the same point. The remainder
        // comes from the slow reference and not from the code under test.
        for (const W4& n : cases) EXPECT_EQ(mulbase(n), mulbase(reduce4(n)));
        // Against OpenSSL through the public key of a seed: (clamped SHA-512(seed))*B.
        std::mt19937_64 rng(17);
        for (int i = 0; i < 16; ++i) {
            const Bytes seed = rand_bytes(rng, 32);
            uint8_t pub[32], priv[64];
            ED25519_keypair_from_seed(pub, priv, seed.data());
            ASSERT_EQ(to_hex(pub, 32), to_hex(oracle::ed25519_public(seed)));
        }
    });
}

// Every table entry is j * 16^w * B in (y - x, y + x, 2dxy), each element below p.
TEST(Curve25519Routines, BaseTableFollowsItsRule) {
    using namespace curve25519_field;
    for (std::size_t w = 0; w < kEdwards25519Windows; ++w) {
        for (uint64_t j = 1; j <= 8; ++j) {
            // j * 16^w as a scalar below 2^256 (16^63 * 8 = 2^255).
            W4 n{};
            // bit % 64 is a multiple of 4 and at most 60, so the largest j fits its word: 8
            // shifted by 60 is 2^63.
            const std::size_t bit = 4 * w;
            n[bit / 64] = j << (bit % 64);
            if (bit % 64 > 60 && bit / 64 < 3) n[bit / 64 + 1] = j >> (64 - bit % 64);
            W8 pt;
            if (w < 63) {
                edwards25519_scalarmulbase_alt(pt.data(), n.data());
            } else {
                // Beyond 2^252 the fixed-base routine reduces first; use the double routine.
                const W8 base = mulbase(W4{1, 0, 0, 0});
                pt = muldouble(W4{}, base, n);
            }
            const Fe x = fe_load(pt.data()), y = fe_load(pt.data() + 4);
            // The table is laid out by window, then multiple, then 12 words per entry. Window 2
            // with j = 3 starts at word (16 + 2) * 12 = 216.
            const uint64_t* e = edwards25519_base_table + (w * 8 + (j - 1)) * 12;
            // The comparison below is on raw bytes, so each expected value must be the canonical
            // residue and not just congruent to it.
            const Fe ym = fe_reduce<AltArith>(fe_sub<AltArith>(y, x));
            const Fe yp = fe_reduce<AltArith>(fe_add<AltArith>(y, x));
            const Fe kt = fe_mul_full<AltArith>(fe_mul<AltArith>(x, y), kD2);
            ASSERT_EQ(std::memcmp(e, ym.v, 32), 0) << w << " " << j;
            ASSERT_EQ(std::memcmp(e + 4, yp.v, 32), 0) << w << " " << j;
            ASSERT_EQ(std::memcmp(e + 8, kt.v, 32), 0) << w << " " << j;
        }
    }
}

TEST(Curve25519Routines, ScalarMulDouble) {
    both_variants([] {
        std::mt19937_64 rng(23);
        const W8 b = mulbase(W4{1, 0, 0, 0});
        // A point with a small-order component: decoded from a random valid encoding it lies
        // outside B's subgroup with overwhelming likelihood.
        W8 odd;
        for (;;) {
            Bytes e = rand_bytes(rng, 32);
            if (edwards25519_decode_alt(odd.data(), e.data()) == 0) break;
        }
        // 8L, by three levels of doubling. The curve group has order 8L, so this scalar sends any
        // point to the neutral one, not just multiples of B.
        const W4 L8 = add_words(add_words(add_words(kL, kL), add_words(kL, kL)),
                                add_words(add_words(kL, kL), add_words(kL, kL)));
        EXPECT_EQ(muldouble(W4{}, odd, W4{}), kNeutral);
        EXPECT_EQ(muldouble(L8, odd, W4{}), kNeutral);
        // L does not remove the small-order component, so this result must differ from the neutral
        // point. A routine that reduced n modulo L before using it on an arbitrary point would
        // fail here.
        EXPECT_NE(muldouble(kL, odd, W4{}), kNeutral);
        // A neutral variable point with a zero scalar must not disturb the base point term.
        EXPECT_EQ(muldouble(W4{}, kNeutral, W4{5, 0, 0, 0}), mulbase(W4{5, 0, 0, 0}));
        // Scalars at the recoding threshold and all ones, on B: n*B + m*B = (n + m mod L)*B.
        const W4 edge[] = {{~0ull, ~0ull, 0, 0x8000000000000000ull},
                           {0, 0, 1, 0x8000000000000000ull},
                           {0, 0, 0, 0x8000000000000001ull},
                           {~0ull, ~0ull, ~0ull, ~0ull}};
        for (const W4& n : edge) {
            for (const W4& m : edge) {
                // Both remainders are below L, so the sum is below 2L and cannot overflow. It need
                // not be reduced again, because mulbase accepts larger scalars.
                const W4 sum = add_words(reduce4(n), reduce4(m));
                EXPECT_EQ(muldouble(n, b, m), mulbase(sum));
            }
            EXPECT_EQ(muldouble(n, b, W4{}), mulbase(n));
            // Checks the same scalar in the base point position, with a zero scalar on a point
            // outside the subgroup.
            EXPECT_EQ(muldouble(W4{}, odd, n), mulbase(n));
        }
        for (int i = 0; i < 16; ++i) {
            W4 n, m;
            for (auto& w : n) w = rng();
            for (auto& w : m) w = rng();
            const W4 sum = add_words(reduce4(n), reduce4(m));
            EXPECT_EQ(muldouble(n, b, m), mulbase(sum));
        }
        // Coordinates given as x + p and y + p, and the output written over the point.
        W8 plus = b;
        {
            W4 x{b[0], b[1], b[2], b[3]}, y{b[4], b[5], b[6], b[7]};
            // Adding p gives a coordinate that is not reduced but still below 2^256, as both parts
            // are below 2^255. The routine must treat it as the same value.
            x = add_words(x, kP);
            y = add_words(y, kP);
            for (int i = 0; i < 4; ++i) plus[i] = x[i], plus[4 + i] = y[i];
        }
        const W4 n{12345, 0, 0, 0};
        EXPECT_EQ(muldouble(n, plus, W4{}), mulbase(n));
        W8 in_place = b;
        edwards25519_scalarmuldouble_alt(in_place.data(), n.data(), in_place.data(), W4{}.data());
        EXPECT_EQ(in_place, mulbase(n));
        // Off the curve: (0, 0) makes Z zero and the output (0, 0).
        EXPECT_EQ(muldouble(W4{3, 0, 0, 0}, W8{}, W4{}), W8{});
    });
}

// ---- Ed25519 -------------------------------------------------------------------------------

struct Ed25519Vector {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
};

const Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        const Bytes seed = from_hex(v.seed), msg = from_hex(v.msg), sig = from_hex(v.sig);
        ASSERT_EQ(to_hex(oracle::ed25519_public(seed)), v.pub) << "vector mistyped";
        ASSERT_EQ(to_hex(oracle::ed25519_sign(seed, msg)), v.sig) << "vector mistyped";
        both_variants([&] {
            uint8_t pub[32], priv[64], out[64];
            ED25519_keypair_from_seed(pub, priv, seed.data());
            EXPECT_EQ(to_hex(pub, 32), v.pub);
            ASSERT_EQ(ED25519_sign(out, msg.data(), msg.size(), priv), 1);
            EXPECT_EQ(to_hex(out, 64), v.sig);
            EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), sig.data(), pub), 1);
            Bytes bad = sig;
            // Flips a bit in the first half of the signature, which holds R, so S stays in range
            // and the refusal comes from the verification equation.
            bad[5] ^= 1;
            EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), bad.data(), pub), 0);
        });
    }
}

// RFC 8032 section 7.3 (Ed25519ph of "abc", empty context). OpenSSL 3.0 has no Ed25519ph, so
// the public key is checked against it and the signature against our own verifier both ways.
TEST(Ed25519, Rfc8032PrehashVector) {
    const Bytes seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    const std::string pub_hex = "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
    const std::string sig_hex =
        "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062"
        "ad"
        "f5aaa10b8c61e636062aaad11c2a26083406";
    ASSERT_EQ(to_hex(oracle::ed25519_public(seed)), pub_hex) << "vector mistyped";
    const Bytes digest = oracle::digest("SHA512", testing::bytes("abc"));
    both_variants([&] {
        uint8_t pub[32], priv[64], sig[64];
        ED25519_keypair_from_seed(pub, priv, seed.data());
        ASSERT_EQ(ED25519ph_sign_digest(sig, digest.data(), priv, nullptr, 0), 1);
        EXPECT_EQ(to_hex(sig, 64), sig_hex);
        EXPECT_EQ(ED25519ph_verify_digest(digest.data(), sig, pub, nullptr, 0), 1);
        // Not an Ed25519 signature of the same 64 bytes, and the reverse.
        EXPECT_EQ(ED25519_verify(digest.data(), 64, sig, pub), 0);
        // Ed25519ph puts a domain prefix in front of what it hashes, so the two schemes sign
        // different inputs even for the same 64 bytes. Neither verifier may accept the other's
        // signature.
        uint8_t plain[64];
        ED25519_sign(plain, digest.data(), 64, priv);
        EXPECT_EQ(ED25519ph_verify_digest(digest.data(), plain, pub, nullptr, 0), 0);
    });
}

TEST(Ed25519, ContextRules) {
    const Bytes seed(32, 7);
    uint8_t pub[32], priv[64], sig[64];
    ED25519_keypair_from_seed(pub, priv, seed.data());
    const Bytes digest(64, 0x5A);
    uint8_t ctx[256];
    std::memset(ctx, 'c', sizeof ctx);
    ERR_clear_error();
    // 255 is the longest context because its length is hashed as a single byte.
    ASSERT_EQ(ED25519ph_sign_digest(sig, digest.data(), priv, ctx, 255), 1);
    EXPECT_EQ(ED25519ph_verify_digest(digest.data(), sig, pub, ctx, 255), 1);
    // Same bytes, but one fewer: the length is part of the hash input. A plain mismatch returns 0
    // and leaves the error queue empty, unlike the refusals below.
    EXPECT_EQ(ED25519ph_verify_digest(digest.data(), sig, pub, ctx, 254), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Each row is one call that must be refused. reasons lists the expected queue, whose first and
    // last entries are compared below. A null context with a non-zero length leaves two entries,
    // the others one.
    const struct {
        int alg;
        const uint8_t* ctx;
        std::size_t len;
        std::vector<int> reasons;  // library 14, oldest first
    } refusals[] = {
        {ED25519PH_ALG, ctx, 256, {14}},  {ED25519PH_ALG, nullptr, 5, {67, 14}},
        {ED25519_ALG, ctx, 1, {14}},      {ED25519CTX_ALG, ctx, 0, {14}},
        {ED25519CTX_ALG, ctx, 256, {14}},
    };
    for (const auto& r : refusals) {
        // Runs each row through signing and verification, so both sides must enforce the same
        // context rules.
        for (int verify = 0; verify < 2; ++verify) {
            ERR_clear_error();
            const int rc =
                verify ? ed25519_verify_internal(r.alg, digest.data(), 64, sig, pub, r.ctx, r.len)
                       : ed25519_sign_internal(r.alg, sig, digest.data(), 64, priv, r.ctx, r.len);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ERR_peek_error(), err_pack(err_lib::crypto, r.reasons.front()));
            EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, r.reasons.back()));
        }
    }
    // Ed25519ctx with a context signs and verifies, and differs from Ed25519ph.
    ASSERT_EQ(ed25519_sign_internal(ED25519CTX_ALG, sig, digest.data(), 64, priv, ctx, 3), 1);
    EXPECT_EQ(ed25519_verify_internal(ED25519CTX_ALG, digest.data(), 64, sig, pub, ctx, 3), 1);
    // The same context under the other algorithm identifier must not verify, since the identifier
    // is part of the hashed prefix.
    EXPECT_EQ(ed25519_verify_internal(ED25519PH_ALG, digest.data(), 64, sig, pub, ctx, 3), 0);
}

TEST(Ed25519, VerificationRefusals) {
    const auto& v = kRfc8032[1];
    const Bytes msg = from_hex(v.msg), sig = from_hex(v.sig), pub = from_hex(v.pub);
    both_variants([&] {
        ERR_clear_error();
        // S + L is the same scalar but out of range.
        Bytes high = sig;
        W4 s;
        std::memcpy(s.data(), sig.data() + 32, 32);
        // S + L satisfies the same equation because L * B is the neutral point, so the range check
        // is what has to refuse it. The sum stays below 2L, so the addition does not overflow.
        const W4 sl = add_words(s, kL);
        std::memcpy(high.data() + 32, sl.data(), 32);
        EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), high.data(), pub.data()), 0);
        // S = L exactly, and byte 63 above 0x1F.
        Bytes at_l = sig;
        std::memcpy(at_l.data() + 32, kL.data(), 32);
        EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), at_l.data(), pub.data()), 0);
        Bytes top = sig;
        // Byte 63 is the top byte of S, where 0x20 stands for 2^253. That is above L whatever the
        // other bytes hold.
        top[63] = 0x20;
        EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), top.data(), pub.data()), 0);
        // A public key with y >= p, one off the curve, and a non-canonical R.
        Bytes bad_pub =
            from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
        EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), sig.data(), bad_pub.data()), 0);
        bad_pub = Bytes(32, 0);
        bad_pub[0] = 2;
        EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), sig.data(), bad_pub.data()), 0);
        // All the refusals above return 0 without queuing an error, so callers must go by the
        // return value.
        EXPECT_EQ(ERR_peek_error(), 0u);
    });
    // S = L - 1 is in range: a signature with that S verifies when R is made to match. With the
    // public key as the neutral point (0, 1), [S]B = R + [k]A gives R = (L - 1) * B = -B.
    Bytes neutral(32, 0);
    neutral[0] = 1;
    W4 lm1 = kL;
    lm1[0] -= 1;
    // With the neutral public key the hash k has no influence, because k * A is still the neutral
    // point. The signature can therefore be built without a private key.
    W8 r = mulbase(lm1);
    Bytes crafted(64);
    edwards25519_encode(crafted.data(), r.data());
    std::memcpy(crafted.data() + 32, lm1.data(), 32);
    // Together with the S = L case above, this fixes the limit: L - 1 is the largest S that
    // passes.
    EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), crafted.data(), neutral.data()), 1);
}

TEST(Ed25519, DeterministicAndKeyHalves) {
    const Bytes seed(32, 0x42), msg = testing::bytes("the same message");
    uint8_t pub[32], priv[64], a[64], b[64];
    ED25519_keypair_from_seed(pub, priv, seed.data());
    // Signing draws no random number: the nonce is hashed from the key and the message, so two
    // calls must agree in every byte.
    ED25519_sign(a, msg.data(), msg.size(), priv);
    ED25519_sign(b, msg.data(), msg.size(), priv);
    EXPECT_EQ(to_hex(a, 64), to_hex(b, 64));
    // A private key whose second half is not its public key signs something that does not
    // verify under the true public key.
    uint8_t wrong[64];
    std::memcpy(wrong, priv, 64);
    // Byte 40 lies in the second half of the private key, where the public key is stored. The seed
    // half is left alone.
    wrong[40] ^= 1;
    // The signer hashes the stored public half into k, while the verifier hashes the true one. The
    // two k values differ, so the equation fails.
    ED25519_sign(b, msg.data(), msg.size(), wrong);
    EXPECT_EQ(ED25519_verify(msg.data(), msg.size(), b, pub), 0);
    uint8_t pub2[32], priv2[64];
    ASSERT_EQ(ED25519_keypair_internal(pub2, priv2), 1);
    uint8_t again[32], priv3[64];
    // The first 32 bytes of a private key are its seed, so rebuilding from them must give the
    // public key that was generated.
    ED25519_keypair_from_seed(again, priv3, priv2);
    EXPECT_EQ(to_hex(pub2, 32), to_hex(again, 32));
}

TEST(Ed25519, DifferentialAgainstOpenSsl) {
    std::mt19937_64 rng(777);
    for (int i = 0; i < 48; ++i) {
        // Message lengths run from 0 to 299 bytes, so they include the empty message and lengths
        // over several SHA-512 blocks of 128 bytes.
        const Bytes seed = rand_bytes(rng, 32), msg = rand_bytes(rng, rng() % 300);
        uint8_t pub[32], priv[64], sig[64];
        ED25519_keypair_from_seed(pub, priv, seed.data());
        ASSERT_EQ(to_hex(pub, 32), to_hex(oracle::ed25519_public(seed)));
        ASSERT_EQ(ED25519_sign(sig, msg.data(), msg.size(), priv), 1);
        const Bytes theirs = oracle::ed25519_sign(seed, msg);
        ASSERT_EQ(to_hex(sig, 64), to_hex(theirs));
        // Each side verifies the other's signature, in addition to the byte comparison above.
        ASSERT_TRUE(oracle::ed25519_verify(Bytes(pub, pub + 32), msg, Bytes(sig, sig + 64)));
        ASSERT_EQ(ED25519_verify(msg.data(), msg.size(), theirs.data(), pub), 1);
        Bytes tampered = msg;
        // Appending a byte changes the length as well as the content, so the signature must no
        // longer match.
        tampered.push_back(1);
        EXPECT_EQ(ED25519_verify(tampered.data(), tampered.size(), sig, pub), 0);
    }
}

}  // namespace
}  // namespace qelvo_lc
