// The 512-bit vector AES-GCM routines, natively where the processor has the instructions and
// through the emulation everywhere, against the portable GHASH and OpenSSL's AES-GCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cipher_test_util.hpp"
#include "gcm_avx512_impls.hpp"
#include "qelvo_lc/cipher/gcm.hpp"

#include <openssl/evp.h>

namespace {

using namespace qelvo_lc::cipher_test;
using qelvo_lc::AES_KEY_SCHEDULE;
using qelvo_lc::GCM128_CONTEXT;
using qelvo_lc::u128;

// The native routines in the same function-pointer shape as the emulated set, so each test body is
// written once against Gcm512Impl. Building this table runs none of them; impls() hands it out
// only after native_runs() agrees, because executing an instruction the processor lacks would kill
// the test program.
const Gcm512Impl kNative = {"native",
                            qelvo_lc::gcm_init_avx512,
                            qelvo_lc::gcm_gmult_avx512,
                            qelvo_lc::gcm_ghash_avx512,
                            qelvo_lc::gcm_setiv_avx512,
                            qelvo_lc::aes_gcm_encrypt_avx512,
                            qelvo_lc::aes_gcm_decrypt_avx512};

// Besides the four named capabilities, bits 17 and 30 of capability word 2 are tested by hand. The
// words are read afresh on each call, so a test that overwrites OPENSSL_ia32cap_P must restore it
// before asking here.
bool native_runs() {
    using namespace qelvo_lc::cap;
    return has_vaes() && has_vpclmulqdq() && has_avx512f() && has_avx512vl() &&
           ((qelvo_lc::OPENSSL_ia32cap_P[2] >> 17) & 1) &&
           ((qelvo_lc::OPENSSL_ia32cap_P[2] >> 30) & 1);
}

// The emulated set is in the list on every machine, so a loop over impls() runs at least once; the
// native one goes in front of it when the processor qualifies.
std::vector<const Gcm512Impl*> impls() {
    std::vector<const Gcm512Impl*> v;
    if (native_runs()) v.push_back(&kNative);
    v.push_back(&gcm512_emulated());
    return v;
}

// Reads the hash key as two big-endian 64-bit halves, high half first, the form in which the init
// routines receive it. The swap assumes a little-endian host, and h must hold 16 bytes. For 80 00
// ... 00 01 the result is {0x8000000000000000, 1}.
std::array<uint64_t, 2> words(const Bytes& h) {
    uint64_t w[2];
    std::memcpy(w, h.data(), 16);
    return {__builtin_bswap64(w[0]), __builtin_bswap64(w[1])};
}

// The portable GHASH as the reference; a short last block is zero-padded.
Bytes ref_ghash(const Bytes& h, Bytes x, const Bytes& data) {
    alignas(16) u128 table[16];
    const auto w = words(h);
    qelvo_lc::gcm_init_nohw(table, w.data());
    // Rounds up to whole blocks: 17 bytes become (17 + 15) / 16 * 16 = 32, and 16 stay 16. Empty
    // data stays empty, the hash is skipped and x comes back unchanged. Because x goes in and
    // comes out by value, calls can be chained, each one padding its own piece.
    Bytes padded = data;
    padded.resize((data.size() + 15) / 16 * 16, 0);
    if (!padded.empty()) qelvo_lc::gcm_ghash_nohw(x.data(), table, padded.data(), padded.size());
    return x;
}

struct Sealed {
    Bytes ct, tag;
};

// AES-GCM from OpenSSL's block cipher and the portable GHASH, for any first counter block J0.
Sealed ref_seal(const Bytes& key, const Bytes& j0, const Bytes& aad, const Bytes& pt) {
    const std::string name = "AES-" + std::to_string(key.size() * 8) + "-ECB";
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_get_cipherbyname(name.c_str()), nullptr, key.data(), nullptr);
    // No padding keeps this a bare block cipher: each 16-byte update yields exactly one 16-byte
    // block, which is how the lambda below uses it.
    EVP_CIPHER_CTX_set_padding(c, 0);
    auto aes = [&](const uint8_t* in, uint8_t* out) {
        int n = 0;
        EVP_EncryptUpdate(c, out, &n, in, 16);
    };
    // The hash key is the encryption of the zero block. The encryption of J0 itself is set aside
    // to mask the tag, so the message keystream begins at J0 + 1.
    Bytes zero(16, 0), h(16), ek0(16), ctr = j0;
    aes(zero.data(), h.data());
    aes(j0.data(), ek0.data());
    Sealed s{pt, {}};
    for (size_t off = 0; off < pt.size(); off += 16) {
        // The increment touches just the last four bytes, read as a big-endian number, and wraps
        // modulo 2^32: FF FF FF FF becomes 00 00 00 00 with no carry into the first 12 bytes.
        // Incrementing before use is what makes the first block use J0 + 1.
        uint32_t low =
            (uint32_t(ctr[12]) << 24 | uint32_t(ctr[13]) << 16 | uint32_t(ctr[14]) << 8 | ctr[15]) +
            1;
        for (int i = 0; i < 4; i++) ctr[12 + i] = uint8_t(low >> (24 - 8 * i));
        uint8_t ks[16];
        aes(ctr.data(), ks);
        // s.ct started as a copy of the plaintext, so the XOR encrypts in place. The min stops a
        // short last block early: for 20 bytes the second pass covers bytes 16 to 19 and drops the
        // other 12 keystream bytes.
        for (size_t i = off; i < std::min(pt.size(), off + 16); i++) s.ct[i] ^= ks[i - off];
    }
    EVP_CIPHER_CTX_free(c);
    Bytes x = ref_ghash(h, Bytes(16, 0), aad);
    // The hash order is fixed by GCM: AAD, then ciphertext, then the length block. Each part is
    // padded to a block boundary on its own, hence three chained calls and not one over joined
    // data.
    x = ref_ghash(h, x, s.ct);
    Bytes lens(16);
    // Both lengths are in bits, as big-endian 64-bit numbers, AAD first. Twenty bytes of AAD are
    // 160 bits, so lens[7] is 0xA0 and lens[0] to lens[6] are zero.
    for (int i = 0; i < 8; i++) {
        lens[i] = uint8_t((uint64_t(aad.size()) * 8) >> (56 - 8 * i));
        lens[8 + i] = uint8_t((uint64_t(pt.size()) * 8) >> (56 - 8 * i));
    }
    x = ref_ghash(h, x, lens);
    for (int i = 0; i < 16; i++) x[i] ^= ek0[i];
    s.tag = x;
    return s;
}

Sealed ossl_seal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
    const std::string name = "AES-" + std::to_string(key.size() * 8) + "-GCM";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher is chosen first without key or IV, since the IV length has to be set before the
    // IV is read. The second init then supplies both and keeps the chosen cipher.
    EVP_EncryptInit_ex(ctx, EVP_get_cipherbyname(name.c_str()), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
    int n = 0;
    // A null output pointer is how EVP tells AAD from message data, and all of it must go in
    // before the first plaintext byte.
    if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size()));
    Sealed s{Bytes(pt.size()), Bytes(16)};
    if (!pt.empty()) EVP_EncryptUpdate(ctx, s.ct.data(), &n, pt.data(), int(pt.size()));
    // GCM has no bytes left to write here, but the tag can be fetched only after the final call.
    EVP_EncryptFinal_ex(ctx, s.ct.data(), &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

// A context keyed for one implementation, driven the way the GCM layer drives it.
struct Vec {
    const Gcm512Impl& impl;
    AES_KEY_SCHEDULE ks;
    alignas(64) GCM128_CONTEXT ctx;

    // Derives the hash key by encrypting a zero block in place with the AES-NI key schedule, so a
    // test that builds a Vec has to check have_aesni() first. The implementation is held by
    // reference and must outlive this object.
    Vec(const Gcm512Impl& i, const Bytes& key) : impl(i) {
        std::memset(&ctx, 0, sizeof(ctx));
        qelvo_lc::aes_hw_set_encrypt_key(key.data(), unsigned(key.size() * 8), &ks);
        Bytes h(16, 0);
        qelvo_lc::aes_hw_encrypt(h.data(), h.data(), &ks);
        const auto w = words(h);
        impl.init(ctx.gcm_key.Htable, w.data());
        // The table was written by this implementation's init, so the multiply and hash stored
        // beside it come from the same implementation; a table is to be read only by routines that
        // agree on its layout.
        ctx.gcm_key.gmult = impl.gmult;
        ctx.gcm_key.ghash = impl.ghash;
        ctx.gcm_key.block = qelvo_lc::aes_hw_encrypt;
        ctx.gcm_key.use_hw_gcm_crypt = 1;
    }
    // Starts a new message under the same key: the table and key schedule stay, while the hash,
    // the lengths and both pending-byte counts go back to zero, so one Vec can serve many
    // messages. The clearing precedes setiv, which fills in Yi. A failed ASSERT here leaves
    // begin() but not the calling test.
    void begin(const Bytes& iv, const Bytes& aad) {
        std::memset(ctx.Yi, 0, 16);
        std::memset(ctx.Xi, 0, 16);
        ctx.len_aad = ctx.len_msg = 0;
        ctx.ares = ctx.mres = 0;
        impl.setiv(&ks, &ctx, iv.data(), iv.size());
        ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_aad(&ctx, aad.data(), aad.size()));
    }
    void crypt(bool enc, const uint8_t* in, uint8_t* out, size_t len) {
        ctx.len_msg += len;
        // A partial AAD block has been mixed into Xi but not yet multiplied. It must be closed
        // before any ciphertext enters the hash, or the two would share a block. Clearing ares
        // makes this happen once per message, even if the first call has length zero.
        if (ctx.ares != 0) {
            impl.gmult(ctx.Xi, ctx.gcm_key.Htable);
            ctx.ares = 0;
        }
        // mres goes in by pointer because the routine both reads and updates it: it carries the
        // state of the last block from one call to the next. An empty call doesn't enter the
        // routine and leaves mres as it was.
        if (len != 0) (enc ? impl.encrypt : impl.decrypt)(&ks, &ctx, &ctx.mres, in, len, out);
    }
    Bytes tag() {
        Bytes t(16);
        qelvo_lc::CRYPTO_gcm128_tag(&ctx, t.data(), 16);
        return t;
    }
};

// Gate for the tests that use the AES-NI key schedule. The two GHASH tests start from a raw hash
// key and don't need it.
bool have_aesni() {
    return runs_here(kAesNi);
}

// Compares against the portable code, using a separate table for each side. The fixed hash keys
// are zero, one with just the first and last bits set, and its complement without those two bits;
// the lengths sit on and beside multiples of 256, with every whole-block length from 32 to 272
// added.
TEST(Gcm512Ghash, MatchesPortableGhash) {
    std::mt19937_64 rng(40);
    std::vector<Bytes> keys = {Bytes(16, 0), hex("80000000000000000000000000000001"),
                               hex("7fffffffffffffffffffffffffffffff")};
    for (int i = 0; i < 6; i++) keys.push_back(random_bytes(rng, 16));
    std::vector<size_t> lens = {0,   1,   15,   16,   17,   255,  256,  257,  511,  512,  513, 767,
                                768, 769, 1023, 1024, 1279, 1280, 1281, 1536, 1552, 2304, 2320};
    for (size_t l = 32; l <= 272; l += 16) lens.push_back(l);
    for (const Gcm512Impl* impl : impls()) {
        for (const Bytes& h : keys) {
            alignas(64) u128 table[16];
            const auto w = words(h);
            impl->init(table, w.data());
            // A zero hash key has only zero powers, so all 16 entries of 16 bytes, 256 bytes in
            // total, must be zero.
            if (h == Bytes(16, 0)) {
                EXPECT_EQ(Bytes(256, 0), Bytes(reinterpret_cast<uint8_t*>(table),
                                               reinterpret_cast<uint8_t*>(table) + 256));
            }
            const Bytes x0 = random_bytes(rng, 16);
            Bytes x = x0;
            impl->gmult(x.data(), table);
            // One multiply of x0 equals hashing x0 as a single block from a zero state, since the
            // XOR with zero changes nothing. That lets ref_ghash check gmult as well.
            EXPECT_EQ(ref_ghash(h, Bytes(16, 0), x0), x) << impl->name;
            Bytes zero(16, 0);
            impl->gmult(zero.data(), table);
            EXPECT_EQ(Bytes(16, 0), zero);
            for (size_t len : lens) {
                const Bytes data = random_bytes(rng, len);
                x = x0;
                impl->ghash(x.data(), table, data.data(), len);
                // For length 0 the reference returns x0, so an empty input must leave the state
                // alone; for lengths such as 17 it checks that the last block is zero-padded.
                EXPECT_EQ(ref_ghash(h, x0, data), x) << impl->name << " len " << len;
            }
        }
    }
}

// A buffer that ends at the end of readable memory is hashed without a read past it.
TEST(Gcm512Ghash, NoReadPastTheBuffer) {
    std::mt19937_64 rng(48);
    const Bytes h = random_bytes(rng, 16);
    for (const Gcm512Impl* impl : impls()) {
        alignas(64) u128 table[16];
        const auto w = words(h);
        impl->init(table, w.data());
        // None of these lengths is a multiple of 16, so each ends in a short block, where a
        // full-width load would run over the end of the buffer.
        for (size_t len : {1u, 15u, 17u, 63u, 65u, 200u, 255u, 257u, 513u, 769u, 1281u}) {
            GuardedBuffer buf(len);
            const Bytes data = random_bytes(rng, len);
            std::memcpy(buf.data(), data.data(), len);
            Bytes x(16, 7);
            impl->ghash(x.data(), table, buf.data(), len);
            EXPECT_EQ(ref_ghash(h, Bytes(16, 7), data), x) << impl->name << " len " << len;
        }
    }
}

// Builds J0 independently and compares it with what setiv left in Yi and EK0. A 12-byte IV is
// followed by 00 00 00 01; any other length is hashed.
TEST(Gcm512Setiv, CounterBlockAndTagMask) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(41);
    for (const Gcm512Impl* impl : impls()) {
        for (size_t key_len : {16u, 24u, 32u}) {
            const Bytes key = random_bytes(rng, key_len);
            Vec v(*impl, key);
            for (size_t iv_len : {0u, 1u, 12u, 13u, 16u, 60u, 300u, 600u}) {
                const Bytes iv = random_bytes(rng, iv_len);
                v.begin(iv, {});
                Bytes j0;
                if (iv_len == 12) {
                    j0 = iv;
                    j0.insert(j0.end(), {0, 0, 0, 1});
                } else {
                    // The IV is hashed with zero padding, then a block whose last eight bytes give
                    // its length in bits. For 300 bytes that is 2400 = 0x960, ending in 09 60. For
                    // an empty IV both hash inputs add nothing, so J0 is all zeros.
                    Bytes h(16, 0), lens(16, 0);
                    qelvo_lc::aes_hw_encrypt(h.data(), h.data(), &v.ks);
                    for (int i = 0; i < 8; i++) lens[8 + i] = uint8_t((iv_len * 8) >> (56 - 8 * i));
                    j0 = ref_ghash(h, ref_ghash(h, Bytes(16, 0), iv), lens);
                }
                Bytes ek0(16);
                qelvo_lc::aes_hw_encrypt(j0.data(), ek0.data(), &v.ks);
                // Yi is kept byte-reversed in the context, so it's turned round before the
                // comparison. EK0 is in normal order and compared directly.
                Bytes yi(v.ctx.Yi, v.ctx.Yi + 16);
                std::reverse(yi.begin(), yi.end());
                EXPECT_EQ(j0, yi) << impl->name << " iv " << iv_len;
                EXPECT_EQ(ek0, Bytes(v.ctx.EK0, v.ctx.EK0 + 16)) << impl->name << " iv " << iv_len;
            }
        }
    }
}

// Every length to 1024 and lengths around each path of the bulk encryption, sealed and opened.
TEST(Gcm512Seal, EveryLengthMatchesOpenSsl) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(42);
    std::vector<size_t> lens;
    for (size_t l = 0; l <= 1024; l++) lens.push_back(l);
    for (size_t l : {1040u, 1264u, 1279u, 1280u, 1281u, 1535u, 1536u, 1791u, 1792u, 1793u, 2047u,
                     2048u, 2303u, 2560u, 2815u, 4096u, 9000u})
        lens.push_back(l);
    const size_t aad_lens[] = {0, 1, 16, 20, 33, 300};
    // Lengths, AAD sizes and IV sizes are picked with different moduli, so the combinations shift
    // as the index grows. The repeated 12 gives the directly used IV three turns in five and
    // leaves two for hashed IVs.
    const size_t iv_lens[] = {12, 12, 12, 16, 1};
    for (const Gcm512Impl* impl : impls()) {
        const Bytes keys[3] = {random_bytes(rng, 16), random_bytes(rng, 24), random_bytes(rng, 32)};
        Vec vecs[3] = {Vec(*impl, keys[0]), Vec(*impl, keys[1]), Vec(*impl, keys[2])};
        for (size_t i = 0; i < lens.size(); i++) {
            const size_t len = lens[i];
            // Each length once per key size beyond 1024; otherwise key sizes take turns.
            for (int k = 0; k < 3; k++) {
                // Up to 1024 the key is chosen by len % 3: length 30 uses the 16-byte key, 31 the
                // 24-byte key and 32 the 32-byte key.
                if (len <= 1024 && k != int(len % 3)) continue;
                Vec& v = vecs[k];
                const Bytes iv = random_bytes(rng, iv_lens[i % 5]);
                const Bytes aad = random_bytes(rng, aad_lens[i % 6]);
                const Bytes pt = random_bytes(rng, len);
                const Sealed want = ossl_seal(keys[k], iv, aad, pt);
                SCOPED_TRACE(std::string(impl->name) + " key " + std::to_string(keys[k].size()) +
                             " len " + std::to_string(len));
                v.begin(iv, aad);
                Bytes ct = pt;  // in place every other length
                Bytes sep(len);
                uint8_t* out = (i % 2) ? ct.data() : sep.data();
                v.crypt(true, ct.data(), out, len);
                ASSERT_EQ(want.ct, Bytes(out, out + len));
                ASSERT_EQ(want.tag, v.tag());
                // Opening restarts the message on the same Vec and decrypts in place, where
                // ciphertext must be hashed before it's overwritten. The finish call returns 1
                // only if the tag matches.
                v.begin(iv, aad);
                Bytes back = want.ct;
                v.crypt(false, back.data(), back.data(), len);
                ASSERT_EQ(pt, back);
                ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_finish(&v.ctx, want.tag.data(), 16));
            }
        }
    }
}

// A message in many calls of any size (a pending block continued, a whole block owed) gives the
// one-call result; the state left between calls is the one the next call and the tag expect.
TEST(Gcm512Seal, SplitCallsMatchOneCall) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(43);
    const size_t sizes[] = {0,   1,   3,   5,   11,  15,  16,  17,   100,  255, 256,
                            257, 300, 511, 512, 767, 768, 800, 1024, 1300, 2100};
    for (const Gcm512Impl* impl : impls()) {
        const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
        Vec v(*impl, key);
        for (int round = 0; round < 40; round++) {
            // AAD of 0 to 39 bytes often ends in a partial block, so its closing in crypt() meets
            // first parts of every kind, zero included.
            const Bytes aad = random_bytes(rng, rng() % 40);
            std::vector<size_t> parts;
            size_t total = 0;
            for (int p = 0; p < 6; p++) {
                parts.push_back(sizes[rng() % std::size(sizes)]);
                total += parts.back();
            }
            const Bytes pt = random_bytes(rng, total);
            const Sealed want = ossl_seal(key, iv, aad, pt);
            for (int enc = 0; enc < 2; enc++) {
                v.begin(iv, aad);
                const Bytes& in = enc ? pt : want.ct;
                Bytes out(total);
                size_t off = 0;
                for (size_t part : parts) {
                    v.crypt(enc, in.data() + off, out.data() + off, part);
                    off += part;
                }
                ASSERT_EQ(enc ? want.ct : pt, out) << impl->name << " round " << round;
                // Both directions must give the same tag because the hash runs over the
                // ciphertext, which is the output when sealing and the input when opening.
                ASSERT_EQ(want.tag, v.tag()) << impl->name << " round " << round;
            }
        }
        // The pending-block states: 256 bytes owe a whole block; 5 then 3 stay pending at 8;
        // 5 then 11 complete the block without touching the counter.
        const Bytes pt = random_bytes(rng, 300);
        // Expected values of mres after each of two calls. A block boundary can show as 16 or as
        // 0: one call of 256 bytes leaves 16, a multiply still owed, while 10 then 22 leaves 0,
        // the second call using 6 bytes to finish the block and 16 for the next.
        struct Case {
            size_t first, second;
            unsigned mres_after_first, mres_after_second;
        };
        for (const Case& c : {Case{256, 1, 16, 1}, Case{5, 3, 5, 8}, Case{5, 11, 5, 0},
                              Case{5, 12, 5, 1}, Case{10, 22, 10, 0}, Case{257, 0, 1, 1}}) {
            v.begin(iv, {});
            Bytes out(c.first + c.second);
            v.crypt(true, pt.data(), out.data(), c.first);
            EXPECT_EQ(c.mres_after_first, v.ctx.mres) << impl->name << " " << c.first;
            const Bytes yi(v.ctx.Yi, v.ctx.Yi + 16);
            v.crypt(true, pt.data() + c.first, out.data() + c.first, c.second);
            EXPECT_EQ(c.mres_after_second, v.ctx.mres) << impl->name << " " << c.first;
            // When both calls fit in one block, as with 5 + 3 and 5 + 11, the second uses up
            // leftover keystream, so the counter block must not move.
            if (c.first + c.second <= 16) {
                EXPECT_EQ(yi, Bytes(v.ctx.Yi, v.ctx.Yi + 16));
            }
            const Bytes one = Bytes(pt.begin(), pt.begin() + long(c.first + c.second));
            const Sealed want = ossl_seal(key, iv, {}, one);
            EXPECT_EQ(want.ct, out);
            EXPECT_EQ(want.tag, v.tag());
        }
    }
}

// Counters whose low byte is about to carry or whose 32-bit word wraps, on every path; the
// first 96 bits never change and the counter block ends at the last counter used.
TEST(Gcm512Seal, CounterCarryAndWrap) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(44);
    // Each value is the last word of J0, so the first block uses start + 1. From 0xEF sixteen
    // blocks use 0xF0 to 0xFF without a carry; from 0xF0 the sixteenth reaches 0x100. From
    // 0xFFFFFFF8 the eighth block wraps to 0.
    const uint32_t starts[] = {0xFFFFFFF8u, 0xFFFFFFEFu,         0x000000EEu,    0x000000EFu,
                               0x000000F0u, 0x12345600u + 0xF5u, 0xFFFFFF00u - 3};
    const size_t lens[] = {1,   16,  33,  64,   200,  256,  257,  300,  496,  511, 512,
                           600, 767, 768, 1000, 1024, 1100, 1279, 1280, 1792, 2100};
    for (const Gcm512Impl* impl : impls()) {
        const Bytes key = random_bytes(rng, 32);
        Vec v(*impl, key);
        for (uint32_t start : starts) {
            for (size_t len : lens) {
                const Bytes prefix = random_bytes(rng, 12), aad = random_bytes(rng, 7);
                const Bytes pt = random_bytes(rng, len);
                Bytes j0 = prefix;
                for (int i = 0; i < 4; i++) j0.push_back(uint8_t(start >> (24 - 8 * i)));
                const Sealed want = ref_seal(key, j0, aad, pt);
                // A 12-byte IV would fix the counter word at 1, so this begin() uses a placeholder
                // IV and Yi and EK0 are then replaced to match j0. Both must change together: Yi
                // drives the keystream and EK0 masks the tag. The AAD hash doesn't depend on the
                // counter and stays valid.
                v.begin(Bytes(12, 0), aad);
                Bytes refl = j0;
                std::reverse(refl.begin(), refl.end());
                std::memcpy(v.ctx.Yi, refl.data(), 16);
                qelvo_lc::aes_hw_encrypt(j0.data(), v.ctx.EK0, &v.ks);
                Bytes ct(len);
                v.crypt(true, pt.data(), ct.data(), len);
                ASSERT_EQ(want.ct, ct) << impl->name << " start " << start << " len " << len;
                ASSERT_EQ(want.tag, v.tag()) << impl->name << " start " << start << " len " << len;
                Bytes yi(v.ctx.Yi, v.ctx.Yi + 16);
                std::reverse(yi.begin(), yi.end());
                EXPECT_EQ(prefix, Bytes(yi.begin(), yi.begin() + 12));
                // A partial block uses up a whole counter, so the count rounds up: 200 bytes are
                // 13 blocks, and 0xFFFFFFF8 + 13 wraps to 5. The reversed Yi holds the counter
                // word in its first four bytes, little-endian, so it can be copied straight into
                // an integer.
                const uint32_t last = start + uint32_t((len + 15) / 16);
                uint32_t got = 0;
                std::memcpy(&got, v.ctx.Yi, 4);
                EXPECT_EQ(last, got) << impl->name << " start " << start << " len " << len;
            }
        }
    }
}

// No byte before or past either buffer is touched, whole calls or a pending block continued.
TEST(Gcm512Seal, NoAccessOutsideTheBuffers) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(45);
    const Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 12);
    for (const Gcm512Impl* impl : impls()) {
        Vec v(*impl, key);
        for (size_t len : {1u, 15u, 16u, 17u, 63u, 65u, 255u, 256u, 257u, 300u, 511u, 513u, 767u,
                           769u, 1025u, 1300u, 2049u}) {
            GuardedBuffer in(len), out(len), aad(len);
            std::memset(in.data(), 0x3c, len);
            std::memset(aad.data(), 0x3d, len);
            const Sealed want = ossl_seal(key, iv, Bytes(len, 0x3d), Bytes(len, 0x3c));
            for (int enc = 0; enc < 2; enc++) {
                v.begin(iv, {});
                // begin() gets no AAD so that it can be fed here from a guarded buffer, still
                // ahead of any message byte.
                ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_aad(&v.ctx, aad.data(), len));
                // A third of the length usually leaves a block pending: 300 splits into 100 and
                // 200, with 4 bytes of a block used. For length 1 the first part is empty and the
                // call just closes the AAD.
                const size_t first = len / 3;
                if (enc)
                    std::memset(in.data(), 0x3c, len);
                else
                    std::memcpy(in.data(), want.ct.data(), len);
                v.crypt(enc, in.data(), out.data(), first);
                // The second part gets guarded buffers of its own, so the continued block and what
                // follows are checked at the edges of a separate allocation, not in the middle of
                // the first one.
                GuardedBuffer rest_in(len - first), rest_out(len - first);
                std::memcpy(rest_in.data(), in.data() + first, len - first);
                v.crypt(enc, rest_in.data(), rest_out.data(), len - first);
                Bytes got(out.data(), out.data() + first);
                got.insert(got.end(), rest_out.data(), rest_out.data() + (len - first));
                ASSERT_EQ(enc ? want.ct : Bytes(len, 0x3c), got) << impl->name << " " << len;
                ASSERT_EQ(want.tag, v.tag());
            }
        }
    }
}

TEST(Gcm512Seal, UnknownRoundsFieldWritesNothing) {
    if (!have_aesni()) GTEST_SKIP() << "needs the AES-NI key schedule";
    std::mt19937_64 rng(46);
    for (const Gcm512Impl* impl : impls()) {
        Vec v(*impl, random_bytes(rng, 16));
        v.begin(random_bytes(rng, 12), {});
        // No AES key size has 7 rounds. The field is changed after begin(), so the context is
        // otherwise ready for use and any change seen below comes from the three calls.
        v.ks.rounds = 7;
        const GCM128_CONTEXT before = v.ctx;
        Bytes in(300, 1), out(300, 0);
        impl->encrypt(&v.ks, &v.ctx, &v.ctx.mres, in.data(), in.size(), out.data());
        impl->decrypt(&v.ks, &v.ctx, &v.ctx.mres, in.data(), in.size(), out.data());
        impl->setiv(&v.ks, &v.ctx, in.data(), 12);
        EXPECT_EQ(Bytes(300, 0), out);
        // Compares the whole context: hash state, counter block, pending count and table must all
        // be as they were, after setiv as well as after the two bulk calls.
        EXPECT_EQ(0, std::memcmp(&before, &v.ctx, sizeof(before)));
    }
}

// The GCM layer takes the vector path exactly when the processor reports every instruction it
// needs, and keeps it for the whole message.
TEST(Gcm512Layer, ChosenOnlyWithEveryInstruction) {
    // The capability words are global and are overwritten to try the choice on any processor, then
    // put back. The checks in between are EXPECTs, which carry on after a failure, so the restore
    // is reached; an ASSERT would return early and leave false values for later tests.
    uint32_t saved[4];
    std::memcpy(saved, qelvo_lc::OPENSSL_ia32cap_P, sizeof(saved));
    const uint32_t all2 = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31),
                   all3 = (1u << 9) | (1u << 10);
    qelvo_lc::OPENSSL_ia32cap_P[2] = all2;
    qelvo_lc::OPENSSL_ia32cap_P[3] = all3;
    EXPECT_EQ(1, qelvo_lc::crypto_gcm_avx512_enabled());
    for (uint32_t bit : {16u, 17u, 30u, 31u}) {
        // Clears one needed bit at a time with the others set, so a condition missing from the
        // choice shows up by its own bit number.
        qelvo_lc::OPENSSL_ia32cap_P[2] = all2 & ~(1u << bit);
        EXPECT_EQ(0, qelvo_lc::crypto_gcm_avx512_enabled()) << "word 2 bit " << bit;
    }
    qelvo_lc::OPENSSL_ia32cap_P[2] = all2;
    for (uint32_t bit : {9u, 10u}) {
        qelvo_lc::OPENSSL_ia32cap_P[3] = all3 & ~(1u << bit);
        EXPECT_EQ(0, qelvo_lc::crypto_gcm_avx512_enabled()) << "word 3 bit " << bit;
    }
    // The restore must come before native_runs() and the key setup, which depend on the real
    // values.
    std::memcpy(qelvo_lc::OPENSSL_ia32cap_P, saved, sizeof(saved));
    if (!native_runs() || !have_aesni()) GTEST_SKIP() << "no vector path on this processor";
    std::mt19937_64 rng(47);
    const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 12),
                pt = random_bytes(rng, 777);
    alignas(64) GCM128_CONTEXT ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    AES_KEY_SCHEDULE ks;
    const auto ctr = qelvo_lc::aes_ctr_set_key(&ks, &ctx.gcm_key, nullptr, key.data(), key.size());
    EXPECT_EQ(qelvo_lc::gcm_gmult_avx512, ctx.gcm_key.gmult);
    EXPECT_EQ(1u, ctx.gcm_key.use_hw_gcm_crypt);
    // Both message entries of the layer continue one message on the vector path.
    qelvo_lc::CRYPTO_gcm128_setiv(&ctx, &ks, iv.data(), iv.size());
    Bytes ct(pt.size());
    // 300 bytes end 12 bytes into a block, so the second entry has to pick up a pending block left
    // by the first; 300 + 477 makes up the 777 bytes.
    ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_encrypt_ctr32(&ctx, &ks, pt.data(), ct.data(), 300, ctr));
    ASSERT_EQ(1, qelvo_lc::CRYPTO_gcm128_encrypt(&ctx, &ks, pt.data() + 300, ct.data() + 300, 477));
    Bytes tag(16);
    qelvo_lc::CRYPTO_gcm128_tag(&ctx, tag.data(), 16);
    const Sealed want = ossl_seal(key, iv, {}, pt);
    EXPECT_EQ(want.ct, ct);
    EXPECT_EQ(want.tag, tag);
}

}  // namespace
