// KEM keys through the generic key layer: the records, generation (random and from a seed),
// encapsulation to a raw public key, decapsulation, and every refusal with its error.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "pkey_test_util.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/pqdsa.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::PkeyPtr;
using testing::take_error;

// What take_error() must give when a call fails without queuing anything, as encapsulation to a
// malformed public key does.
const std::pair<int, int> kNoError{0, 0};
// Pairs a reason with the EVP library number, so an error with the same reason raised by another
// library does not match.
std::pair<int, int> evp(int reason) {
    return {err_lib::evp, reason};
}

// Random key generation through the public calls, in the order they depend on each other: context
// by type, keygen init, parameter set, keygen. The null output pointer asks keygen to allocate the
// key, and the returned pointer takes ownership. A failed step is recorded but does not stop the
// test, so the result can be null.
PkeyPtr generate(int nid) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM_TYPE, nullptr));
    EXPECT_TRUE(ctx);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_kem_set_params(ctx.get(), nid), 1);
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &out), 1);
    return PkeyPtr(out);
}

// Uses the two-call pattern: a null buffer asks for the length, then the same variable passes the
// buffer's capacity in.
Bytes raw_public(const EVP_PKEY* pkey) {
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, out.data(), &len), 1);
    return out;
}

TEST(Kem, RecordsAndLookup) {
    // The queue is checked at the end: start it empty whatever ran before.
    ERR_clear_error();
    // Sizes follow the module rank k = 2, 3, 4: public keys are 384k + 32 bytes and secret keys
    // 768k + 96, so k = 3 gives 1184 and 2400. The Round-3 Kyber rows have the same sizes as their
    // ML-KEM counterparts, leaving name, NID and OID to tell them apart. The trailing space in the
    // ML-KEM names is part of the stored string and is compared.
    const struct {
        int nid;
        const char* name;
        std::size_t pk, sk, ct;
        uint8_t last_oid_byte;
    } sets[] = {{NID_MLKEM512, "MLKEM512 ", 800, 1632, 768, 1},
                {NID_MLKEM768, "MLKEM768 ", 1184, 2400, 1088, 2},
                {NID_MLKEM1024, "MLKEM1024 ", 1568, 3168, 1568, 3},
                {NID_KYBER512_R3, "Kyber512 Round-3", 800, 1632, 768, 0xFF},
                {NID_KYBER768_R3, "Kyber768 Round-3", 1184, 2400, 1088, 0xFF},
                {NID_KYBER1024_R3, "Kyber1024 Round-3", 1568, 3168, 1568, 0xFF}};
    for (const auto& s : sets) {
        const KEM* kem = KEM_find_kem_by_nid(s.nid);
        ASSERT_NE(kem, nullptr) << s.nid;
        EXPECT_EQ(kem->nid, s.nid);
        EXPECT_STREQ(kem->display_name, s.name);
        EXPECT_EQ(kem->public_key_len, s.pk);
        EXPECT_EQ(kem->secret_key_len, s.sk);
        EXPECT_EQ(kem->ciphertext_len, s.ct);
        EXPECT_EQ(kem->shared_secret_len, 32u);
        // Key generation takes two 32-byte values, one for the key pair and one for the rejection
        // secret. Encapsulation takes a single 32-byte message.
        EXPECT_EQ(kem->keygen_seed_len, 64u);
        EXPECT_EQ(kem->encaps_seed_len, 32u);
        EXPECT_EQ(kem->oid[kem->oid_len - 1], s.last_oid_byte);
        // A second lookup gives the same pointer, so callers may compare records by address.
        EXPECT_EQ(KEM_find_kem_by_nid(s.nid), kem);
    }
    EXPECT_EQ(KEM_find_kem_by_nid(NID_MLKEM512)->oid_len, 9);
    EXPECT_EQ(get_legacy_kem_kyber512_r3(), KEM_find_kem_by_nid(972));
    // An unknown NID gives null and, as the check below shows, queues no error. Reporting is left
    // to the callers: setting parameters with 970 does raise unsupported_algorithm in a later
    // test.
    for (int nid : {987, 991, 970}) EXPECT_EQ(KEM_find_kem_by_nid(nid), nullptr) << nid;
    EXPECT_EQ(ERR_peek_last_error(), 0u);
}

// Generation, the raw public key to the other side, encapsulation there and decapsulation here,
// for every parameter set, the way a TLS key exchange runs it.
TEST(Kem, KeyExchangeThroughTheKeyLayer) {
    for (int nid : {NID_MLKEM512, NID_MLKEM768, NID_MLKEM1024, NID_KYBER768_R3}) {
        SCOPED_TRACE(nid);
        PkeyPtr ours = generate(nid);
        ASSERT_TRUE(ours);
        EXPECT_EQ(EVP_PKEY_id(ours.get()), EVP_PKEY_KEM_TYPE);
        const Bytes pk = raw_public(ours.get());
        // The peer is built from the public bytes alone, so nothing of the secret half can reach
        // the encapsulating side.
        PkeyPtr theirs(EVP_PKEY_kem_new_raw_public_key(nid, pk.data(), pk.size()));
        ASSERT_TRUE(theirs);

        CtxPtr enc(EVP_PKEY_CTX_new(theirs.get(), nullptr));
        std::size_t ct_len = 0, ss_len = 0;
        // With both outputs null this only reports sizes.
        ASSERT_EQ(EVP_PKEY_encapsulate(enc.get(), nullptr, &ct_len, nullptr, &ss_len), 1);
        EXPECT_EQ(ss_len, 32u);
        // The spare 100 bytes show that the ciphertext length is read as a capacity and rewritten
        // as the actual size. The buffer is then trimmed, because decapsulation accepts only the
        // exact length.
        Bytes ct(ct_len + 100), ss(ss_len);
        ct_len = ct.size();
        ASSERT_EQ(EVP_PKEY_encapsulate(enc.get(), ct.data(), &ct_len, ss.data(), &ss_len), 1);
        EXPECT_EQ(ct_len, KEM_find_kem_by_nid(nid)->ciphertext_len);
        ct.resize(ct_len);

        CtxPtr dec(EVP_PKEY_CTX_new(ours.get(), nullptr));
        Bytes got(32);
        std::size_t got_len = got.size();
        ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), got.data(), &got_len, ct.data(), ct.size()), 1);
        EXPECT_EQ(got, ss);
        // A tampered ciphertext still decapsulates, to a different (rejection) secret.
        ct[7] ^= 0x40;
        // ML-KEM reports no failure here: the secret is derived from a private value and the
        // ciphertext, so tampering shows up only as two sides holding different secrets.
        ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), got.data(), &got_len, ct.data(), ct.size()), 1);
        EXPECT_NE(got, ss);

        // The secret half is exported at its length; a public-only key has none.
        std::size_t sk_len = 0;
        EXPECT_EQ(EVP_PKEY_get_raw_private_key(ours.get(), nullptr, &sk_len), 1);
        EXPECT_EQ(sk_len, KEM_find_kem_by_nid(nid)->secret_key_len);
        EXPECT_EQ(EVP_PKEY_get_raw_private_key(theirs.get(), nullptr, &sk_len), 0);
        // The refused export left an error behind, which must not reach the next parameter set.
        ERR_clear_error();
    }
}

TEST(Kem, DeterministicOperationsAndTheirQueries) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM_TYPE, nullptr));
    ASSERT_EQ(EVP_PKEY_CTX_kem_set_params(ctx.get(), NID_MLKEM768), 1);
    // The deterministic operations are called straight from the context's method table, with no
    // init call before them.
    const EVP_PKEY_METHOD* m = ctx->pmeth;
    PkeyPtr untouched(EVP_PKEY_new());
    std::size_t seed_len = 0;
    // A null seed turns the call into a length query. It must not touch the key passed along,
    // whose type is still 0 afterwards.
    EXPECT_EQ(m->keygen_deterministic(ctx.get(), untouched.get(), nullptr, &seed_len), 1);
    EXPECT_EQ(seed_len, 64u);
    EXPECT_EQ(EVP_PKEY_id(untouched.get()), 0);
    Bytes seed(64, 0x11);
    // Half of the required 64 bytes. The seed length must match exactly, and a seed without any
    // length is a null-parameter error instead.
    seed_len = 32;
    EXPECT_EQ(m->keygen_deterministic(ctx.get(), untouched.get(), seed.data(), &seed_len), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::invalid_seed_length));
    EXPECT_EQ(m->keygen_deterministic(ctx.get(), untouched.get(), seed.data(), nullptr), 0);
    EXPECT_EQ(take_error(), evp(err_reason::passed_null_parameter));

    PkeyPtr a(EVP_PKEY_new()), b(EVP_PKEY_new());
    seed_len = 64;
    ASSERT_EQ(m->keygen_deterministic(ctx.get(), a.get(), seed.data(), &seed_len), 1);
    ASSERT_EQ(m->keygen_deterministic(ctx.get(), b.get(), seed.data(), &seed_len), 1);
    // Equal seeds must give equal keys; comparing the public halves is enough to catch randomness
    // mixed into generation.
    EXPECT_EQ(raw_public(a.get()), raw_public(b.get()));

    CtxPtr enc(EVP_PKEY_CTX_new(a.get(), nullptr));
    std::size_t ct_len = 0, ss_len = 0, m_len = 0;
    // The query form needs all three buffers null and fills in three lengths: ciphertext, shared
    // secret and message seed.
    ASSERT_EQ(m->encapsulate_deterministic(enc.get(), nullptr, &ct_len, nullptr, &ss_len, nullptr,
                                           &m_len),
              1);
    EXPECT_EQ(ct_len, 1088u);
    EXPECT_EQ(ss_len, 32u);
    EXPECT_EQ(m_len, 32u);
    Bytes msg(32, 0x22), ct1(1088), ct2(1088), ss1(32), ss2(32);
    // A message without output buffers is neither a query nor a complete request, so it is refused
    // rather than answered with sizes.
    EXPECT_EQ(m->encapsulate_deterministic(enc.get(), nullptr, &ct_len, nullptr, &ss_len,
                                           msg.data(), &m_len),
              0);
    EXPECT_EQ(take_error(), evp(evp_reason::missing_parameters));
    ASSERT_EQ(m->encapsulate_deterministic(enc.get(), ct1.data(), &ct_len, ss1.data(), &ss_len,
                                           msg.data(), &m_len),
              1);
    ASSERT_EQ(m->encapsulate_deterministic(enc.get(), ct2.data(), &ct_len, ss2.data(), &ss_len,
                                           msg.data(), &m_len),
              1);
    // Key and message fix the whole result, so both the ciphertext and the shared secret repeat.
    EXPECT_EQ(ct1, ct2);
    EXPECT_EQ(ss1, ss2);
    m_len = 31;
    EXPECT_EQ(m->encapsulate_deterministic(enc.get(), ct1.data(), &ct_len, ss1.data(), &ss_len,
                                           msg.data(), &m_len),
              0);
    EXPECT_EQ(take_error(), evp(evp_reason::invalid_seed_length));
}

TEST(Kem, RefusalsAndTheirErrors) {
    PkeyPtr key = generate(NID_MLKEM768);
    const Bytes pk = raw_public(key.get());
    CtxPtr from_key(EVP_PKEY_CTX_new(key.get(), nullptr));
    CtxPtr bare(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM_TYPE, nullptr));

    // Choosing a parameter set.
    EXPECT_EQ(EVP_PKEY_CTX_kem_set_params(from_key.get(), NID_MLKEM512), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::invalid_operation));
    EXPECT_EQ(EVP_PKEY_CTX_kem_set_params(bare.get(), 970), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::unsupported_algorithm));
    EXPECT_EQ(EVP_PKEY_CTX_kem_set_params(nullptr, NID_MLKEM512), 0);
    EXPECT_EQ(take_error(), evp(err_reason::passed_null_parameter));
    // Another key type's context data is not ours to write.
    CtxPtr dsa(EVP_PKEY_CTX_new_id(EVP_PKEY_PQDSA_TYPE, nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_kem_set_params(dsa.get(), NID_MLKEM768), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::operation_not_supported_for_this_keytype));

    // No parameter set at all.
    EVP_PKEY* out = nullptr;
    // Init succeeds without a parameter set; the absence is noticed only by keygen, which must
    // leave the output pointer null.
    ASSERT_EQ(EVP_PKEY_keygen_init(bare.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(bare.get(), &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(take_error(), evp(evp_reason::no_parameters_set));

    // Raw public keys.
    for (std::size_t len : {pk.size() - 1, pk.size() + 1}) {
        Bytes buf(len, 0);
        EXPECT_EQ(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, buf.data(), len), nullptr);
        EXPECT_EQ(take_error(), evp(evp_reason::invalid_buffer_size));
    }
    EXPECT_EQ(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, nullptr, pk.size()), nullptr);
    EXPECT_EQ(take_error(), evp(err_reason::passed_null_parameter));
    EXPECT_EQ(EVP_PKEY_kem_new_raw_public_key(42, pk.data(), pk.size()), nullptr);
    EXPECT_EQ(take_error(), evp(evp_reason::unsupported_algorithm));

    // Encapsulation outputs: only one given, too small, and a key that fails its check.
    Bytes ct(1088), ss(32);
    std::size_t ct_len = ct.size(), ss_len = ss.size();
    // Supplying one output and not the other is an error of its own, distinct from the size query
    // where both are null.
    EXPECT_EQ(EVP_PKEY_encapsulate(from_key.get(), ct.data(), &ct_len, nullptr, &ss_len), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::missing_parameters));
    // One byte below the 1088 needed for ML-KEM-768.
    ct_len = 1087;
    EXPECT_EQ(EVP_PKEY_encapsulate(from_key.get(), ct.data(), &ct_len, ss.data(), &ss_len), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::buffer_too_small));
    Bytes bad_pk = pk;
    // The first coefficient takes the low 12 bits of these two bytes, 0xFFF = 4095, which is above
    // the modulus 3329. Importing a raw key checks only its length, so the bad value is accepted
    // there and caught when encapsulating.
    bad_pk[0] = 0xFF;
    bad_pk[1] = 0xFF;
    PkeyPtr bad(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, bad_pk.data(), bad_pk.size()));
    ASSERT_TRUE(bad);
    CtxPtr bad_ctx(EVP_PKEY_CTX_new(bad.get(), nullptr));
    ct_len = ct.size();
    EXPECT_EQ(EVP_PKEY_encapsulate(bad_ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len), 0);
    // The failed key check queues nothing, and the ciphertext length stays as the caller set it.
    EXPECT_EQ(take_error(), kNoError);
    EXPECT_EQ(ct_len, ct.size());

    // Decapsulation: length query, wrong lengths, and a key without its secret half.
    std::size_t query = 0;
    // A null output makes this a length query, so the ciphertext arguments are not examined, not
    // even a null pointer with length 5.
    EXPECT_EQ(EVP_PKEY_decapsulate(from_key.get(), nullptr, &query, nullptr, 5), 1);
    EXPECT_EQ(query, 32u);
    // Each row breaks one rule: ciphertext a byte short, ciphertext a byte long, and secret buffer
    // a byte short of 32.
    for (const auto& [c_len, s_len] :
         {std::pair<std::size_t, std::size_t>{1087, 32}, {1089, 32}, {1088, 31}}) {
        Bytes c(c_len);
        std::size_t sl = s_len;
        EXPECT_EQ(EVP_PKEY_decapsulate(from_key.get(), ss.data(), &sl, c.data(), c.size()), 0);
        EXPECT_EQ(take_error(), evp(evp_reason::invalid_buffer_size)) << c_len << " " << s_len;
    }
    PkeyPtr public_only(EVP_PKEY_kem_new_raw_public_key(NID_MLKEM768, pk.data(), pk.size()));
    CtxPtr pub_ctx(EVP_PKEY_CTX_new(public_only.get(), nullptr));
    ss_len = ss.size();
    // Both lengths are right here, so the refusal can come only from the missing secret half.
    EXPECT_EQ(EVP_PKEY_decapsulate(pub_ctx.get(), ss.data(), &ss_len, ct.data(), ct.size()), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::no_key_set));

    // No key derivation, and no copying of a KEM context.
    EXPECT_EQ(EVP_PKEY_derive_init(from_key.get()), 0);
    EXPECT_EQ(take_error(), evp(evp_reason::operation_not_supported_for_this_keytype));
    EXPECT_EQ(EVP_PKEY_CTX_dup(from_key.get()), nullptr);
    ERR_clear_error();
}

}  // namespace
}  // namespace qelvo_lc
