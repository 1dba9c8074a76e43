// AES-GCM as AEAD methods: plain, and the TLS 1.2 and TLS 1.3 record kinds whose sealing
// enforces strictly increasing nonces.
#include <cstring>

#include "constant_time_validation.hpp"
#include "internal.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/gcm.hpp"
#include "qelvo_lc/rand.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

constexpr const char* kEAes = "crypto/fipsmodule/cipher/e_aes";

struct AEAD_AES_GCM_STATE {
    AES_KEY_SCHEDULE ks;
    GCM128_KEY gcm_key;
    // May be null; encryption and decryption then use the GCM calls that take no counter function.
    CTR32_FN ctr;
};

// gcm has to stay the first member: aead_aes_gcm_open_gather reads the context as a plain
// AEAD_AES_GCM_STATE whatever kind it is.
struct AEAD_AES_GCM_TLS12_STATE {
    AEAD_AES_GCM_STATE gcm;
    // Lowest nonce counter that sealing still accepts.
    uint64_t min_next_nonce;
};

struct AEAD_AES_GCM_TLS13_STATE {
    AEAD_AES_GCM_STATE gcm;
    uint64_t min_next_nonce;
    // Value that XORs the last 8 nonce bytes back into the record's sequence number; taken from
    // the first nonce sealed.
    uint64_t mask;
    // 1 until the first sealing has set mask, then 0.
    uint8_t first;
};

// The states live directly inside the context's fixed buffer. This struct contains the members of
// the other two kinds and more, so checking its size and alignment covers them too.
static_assert(sizeof(AEAD_AES_GCM_TLS13_STATE) <= EVP_AEAD_MAX_STATE);
static_assert(alignof(AEAD_AES_GCM_TLS13_STATE) <= alignof(evp_aead_ctx_st_state));

template <class S>
S* state(EVP_AEAD_CTX* ctx) {
    return reinterpret_cast<S*>(&ctx->state);
}
template <class S>
const S* state(const EVP_AEAD_CTX* ctx) {
    return reinterpret_cast<const S*>(&ctx->state);
}

// Shared by the init functions of the three kinds. A tag_len of 0 asks for the full 16 bytes, and
// shorter tags are accepted, so a request for 12 gives 12. *out_tag_len is set only on success;
// being at most 16, it fits the uint8_t in the context.
int gcm_init_state(AEAD_AES_GCM_STATE* gcm, size_t* out_tag_len, const uint8_t* key, size_t key_len,
                   size_t tag_len) {
    const size_t bits = key_len * 8;
    if (bits != 128 && bits != 192 && bits != 256) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_KEY_LENGTH, kEAes);
        return 0;
    }
    if (tag_len == 0) tag_len = 16;
    if (tag_len > 16) {
        QELVO_CIPHER_ERROR(CIPHER_R_TAG_TOO_LARGE, kEAes);
        return 0;
    }
    gcm->ctr = aes_ctr_set_key(&gcm->ks, &gcm->gcm_key, nullptr, key, key_len);
    *out_tag_len = tag_len;
    return 1;
}

int aead_aes_gcm_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
    size_t actual;
    if (!gcm_init_state(state<AEAD_AES_GCM_STATE>(ctx), &actual, key, key_len, tag_len)) return 0;
    ctx->tag_len = uint8_t(actual);
    return 1;
}

// Starts the nonce check afresh: after this call any counter from 0 up is accepted, so running it
// again with the same key would let used nonces through.
int aead_aes_gcm_tls12_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
    auto* s = state<AEAD_AES_GCM_TLS12_STATE>(ctx);
    s->min_next_nonce = 0;
    size_t actual;
    if (!gcm_init_state(&s->gcm, &actual, key, key_len, tag_len)) return 0;
    ctx->tag_len = uint8_t(actual);
    return 1;
}

int aead_aes_gcm_tls13_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
    auto* s = state<AEAD_AES_GCM_TLS13_STATE>(ctx);
    s->first = 1;
    s->min_next_nonce = 0;
    // The first sealing sets the mask; until then a written state shows 0, not stale memory.
    s->mask = 0;
    size_t actual;
    if (!gcm_init_state(&s->gcm, &actual, key, key_len, tag_len)) return 0;
    ctx->tag_len = uint8_t(actual);
    return 1;
}

void aead_aes_gcm_cleanup(EVP_AEAD_CTX*) {}

// A fresh message context on the stack with a copy of the GHASH key.
void start_message(GCM128_CONTEXT* gcm, const AEAD_AES_GCM_STATE* st, const uint8_t* nonce,
                   size_t nonce_len) {
    // Zeroing gives the message a clean start before the key goes in. The key copy has to come
    // before the nonce is set, because GCM hashes a nonce that is not 12 bytes long with that key.
    std::memset(gcm, 0, sizeof(*gcm));
    gcm->gcm_key = st->gcm_key;
    CRYPTO_gcm128_setiv(gcm, &st->ks, nonce, nonce_len);
}

// Used for both the main and the extra input of one message. Successive calls on the same gcm
// continue one keystream and one hash. Returns 0 when the length is refused.
int gcm_encrypt(GCM128_CONTEXT* gcm, const AEAD_AES_GCM_STATE* st, const uint8_t* in, uint8_t* out,
                size_t len) {
    return st->ctr != nullptr ? CRYPTO_gcm128_encrypt_ctr32(gcm, &st->ks, in, out, len, st->ctr)
                              : CRYPTO_gcm128_encrypt(gcm, &st->ks, in, out, len);
}

// Checks the sizes, then feeds associated data, in and extra_in in that order, as GCM hashes the
// associated data ahead of the ciphertext. The ciphertext of extra_in goes to the front of out_tag
// with the tag behind it: 1 extra byte and a 16-byte tag give *out_tag_len = 17, with the tag at
// out_tag + 1.
int aead_aes_gcm_seal_scatter_impl(const AEAD_AES_GCM_STATE* st, uint8_t* out, uint8_t* out_tag,
                                   size_t* out_tag_len, size_t max_out_tag_len,
                                   const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                   size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                   const uint8_t* ad, size_t ad_len, size_t tag_len) {
    // Catches a sum that wraps: extra_in_len = SIZE_MAX with a 16-byte tag adds up to 15. It has
    // to run before the next check, which relies on the same sum.
    if (extra_in_len + tag_len < tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_TOO_LARGE, kEAes);
        return 0;
    }
    if (max_out_tag_len < extra_in_len + tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kEAes);
        return 0;
    }
    if (nonce_len == 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE_SIZE, kEAes);
        return 0;
    }
    GCM128_CONTEXT gcm;
    start_message(&gcm, st, nonce, nonce_len);
    // Size limits refuse without an error entry.
    if (ad_len != 0 && !CRYPTO_gcm128_aad(&gcm, ad, ad_len)) return 0;
    if (!gcm_encrypt(&gcm, st, in, out, in_len)) return 0;
    // A refusal here comes after out has been written, and *out_tag_len is then left unset.
    if (extra_in_len != 0 && !gcm_encrypt(&gcm, st, extra_in, out_tag, extra_in_len)) return 0;
    CRYPTO_gcm128_tag(&gcm, out_tag + extra_in_len, tag_len);
    *out_tag_len = extra_in_len + tag_len;
    return 1;
}

int aead_aes_gcm_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len) {
    return aead_aes_gcm_seal_scatter_impl(state<AEAD_AES_GCM_STATE>(ctx), out, out_tag, out_tag_len,
                                          max_out_tag_len, nonce, nonce_len, in, in_len, extra_in,
                                          extra_in_len, ad, ad_len, ctx->tag_len);
}

// Decrypts and authenticates in one pass, so out is filled before the tag has been compared. The
// contents of out count only when this returns 1.
int aead_aes_gcm_open_gather_impl(const AEAD_AES_GCM_STATE* st, uint8_t* out, const uint8_t* nonce,
                                  size_t nonce_len, const uint8_t* in, size_t in_len,
                                  const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                                  size_t ad_len, size_t tag_len) {
    if (nonce_len == 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE_SIZE, kEAes);
        return 0;
    }
    // Besides refusing a wrong length, this makes it certain that the comparison below reads no
    // further than in_tag reaches.
    if (in_tag_len != tag_len) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_DECRYPT, kEAes);
        return 0;
    }
    GCM128_CONTEXT gcm;
    start_message(&gcm, st, nonce, nonce_len);
    if (!CRYPTO_gcm128_aad(&gcm, ad, ad_len)) return 0;
    const int ok = st->ctr != nullptr
                       ? CRYPTO_gcm128_decrypt_ctr32(&gcm, &st->ks, in, out, in_len, st->ctr)
                       : CRYPTO_gcm128_decrypt(&gcm, &st->ks, in, out, in_len);
    if (!ok) return 0;
    // Large enough for any tag, since gcm_init_state refuses lengths above 16.
    uint8_t tag[16];
    CRYPTO_gcm128_tag(&gcm, tag, tag_len);
    // Whether the tag matched is public: the caller learns it either way.
    if (constant_time_declassify(ct_memcmp(tag, in_tag, tag_len)) != 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_BAD_DECRYPT, kEAes);
        return 0;
    }
    return 1;
}

int aead_aes_gcm_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                             size_t nonce_len, const uint8_t* in, size_t in_len,
                             const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                             size_t ad_len) {
    // Every kind starts with the plain state, so opening is the same for all of them.
    return aead_aes_gcm_open_gather_impl(state<AEAD_AES_GCM_STATE>(ctx), out, nonce, nonce_len, in,
                                         in_len, in_tag, in_tag_len, ad, ad_len, ctx->tag_len);
}

int aead_aes_gcm_tls12_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                    size_t* out_tag_len, size_t max_out_tag_len,
                                    const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                    size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                    const uint8_t* ad, size_t ad_len) {
    // Sealing advances the nonce state: the one kind whose state changes per call.
    auto* s = const_cast<AEAD_AES_GCM_TLS12_STATE*>(state<AEAD_AES_GCM_TLS12_STATE>(ctx));
    if (nonce_len != 12) {
        QELVO_CIPHER_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE, kEAes);
        return 0;
    }
    // The last 8 bytes are the big-endian counter. The first 4 take no part in the check.
    const uint64_t n = load_be64(nonce + 4);
    // Counters may skip ahead but never repeat or go back: after 5 the minimum is 6, so 5 is
    // refused, while 9 is accepted and raises it to 10. UINT64_MAX is refused because n + 1 would
    // wrap to 0 and open the whole range again.
    if (n == UINT64_MAX || n < s->min_next_nonce) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE, kEAes);
        return 0;
    }
    // Recorded before sealing: a failed seal has still used its nonce.
    s->min_next_nonce = n + 1;
    return aead_aes_gcm_seal_scatter_impl(&s->gcm, out, out_tag, out_tag_len, max_out_tag_len,
                                          nonce, nonce_len, in, in_len, extra_in, extra_in_len, ad,
                                          ad_len, ctx->tag_len);
}

// Checks the sequence number rather than the raw nonce, which TLS 1.3 forms by XORing the two. If
// the first nonce ends in 0xa5, mask is 0xa5 and the minimum becomes 1. The next record ends in
// 0xa4, and 0xa4 ^ 0xa5 = 1 passes; 0xa5 again gives 0 and is refused. The state is updated
// without a lock, so seals on one context must not run at the same time.
int aead_aes_gcm_tls13_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                    size_t* out_tag_len, size_t max_out_tag_len,
                                    const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                    size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                    const uint8_t* ad, size_t ad_len) {
    auto* s = const_cast<AEAD_AES_GCM_TLS13_STATE*>(state<AEAD_AES_GCM_TLS13_STATE>(ctx));
    if (nonce_len != 12) {
        QELVO_CIPHER_ERROR(CIPHER_R_UNSUPPORTED_NONCE_SIZE, kEAes);
        return 0;
    }
    uint64_t n = load_be64(nonce + 4);
    if (s->first) {
        // The first record carries sequence number 0, so its nonce reveals the mask.
        s->mask = n;
        s->first = 0;
        n = 0;
    } else {
        n ^= s->mask;
        // The largest sequence number is refused so that the n + 1 stored below cannot wrap to 0.
        if (n == UINT64_MAX) {
            QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE, kEAes);
            return 0;
        }
    }
    if (n < s->min_next_nonce) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE, kEAes);
        return 0;
    }
    // Stored before sealing, so a record that then fails, for instance on a short tag buffer, has
    // used up its number. That holds for the first record too: its mask stays and the next one
    // needs at least 1.
    s->min_next_nonce = n + 1;
    return aead_aes_gcm_seal_scatter_impl(&s->gcm, out, out_tag, out_tag_len, max_out_tag_len,
                                          nonce, nonce_len, in, in_len, extra_in, extra_in_len, ad,
                                          ad_len, ctx->tag_len);
}

// Writes a SEQUENCE of format version 1, min_next_nonce, mask and first, in the order that
// aead_aes_gcm_tls13_deserialize_state reads them. The key is not included, so the receiving
// context has to be initialised with the same key beforehand.
int aead_aes_gcm_tls13_serialize_state(const EVP_AEAD_CTX* ctx, CBB* cbb) {
    const auto* s = state<AEAD_AES_GCM_TLS13_STATE>(ctx);
    CBB seq;
    if (!CBB_add_asn1(cbb, &seq, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&seq, 1) ||
        !CBB_add_asn1_uint64(&seq, s->min_next_nonce) || !CBB_add_asn1_uint64(&seq, s->mask) ||
        !CBB_add_asn1_bool(&seq, s->first ? 1 : 0)) {
        QELVO_CIPHER_ERROR(ERR_R_MALLOC_FAILURE, kEAes);
        return 0;
    }
    // Closes the open SEQUENCE by filling in its length; until then the output is not complete.
    return CBB_flush(cbb);
}

int aead_aes_gcm_tls13_deserialize_state(const EVP_AEAD_CTX* ctx, CBS* cbs) {
    auto* s = const_cast<AEAD_AES_GCM_TLS13_STATE*>(state<AEAD_AES_GCM_TLS13_STATE>(ctx));
    CBS seq;
    uint64_t version;
    int first;
    // Each field is stored as soon as it is read.
    if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&seq, &version) ||
        version != 1 || !CBS_get_asn1_uint64(&seq, &s->min_next_nonce) ||
        !CBS_get_asn1_uint64(&seq, &s->mask) || !CBS_get_asn1_bool(&seq, &first)) {
        QELVO_CIPHER_ERROR(CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX, kEAes);
        return 0;
    }
    // Reached only once all four fields have parsed, so first keeps its old value when the input
    // is rejected.
    s->first = first ? 1 : 0;
    return 1;
}

// Fills in what the six tables have in common. a{} leaves the remaining slots null, so a kind
// without state serialization can be told by its empty pointers. id and key_len differ from table
// to table, while opening and cleanup are the same functions throughout.
EVP_AEAD make_table(uint8_t key_len, uint16_t id,
                    int (*init)(EVP_AEAD_CTX*, const uint8_t*, size_t, size_t),
                    decltype(EVP_AEAD::seal_scatter) seal) {
    EVP_AEAD a{};
    a.key_len = key_len;
    a.nonce_len = 12;
    a.overhead = 16;
    a.max_tag_len = 16;
    a.aead_id = id;
    a.seal_scatter_supports_extra_in = 1;
    a.init = init;
    a.cleanup = aead_aes_gcm_cleanup;
    a.seal_scatter = seal;
    a.open_gather = aead_aes_gcm_open_gather;
    return a;
}

// Zero until the matching init function has run, so they are to be reached through the EVP_aead_*
// functions at the end and not directly.
EVP_AEAD g_aes_128_gcm, g_aes_256_gcm, g_aes_128_gcm_tls12, g_aes_256_gcm_tls12,
    g_aes_128_gcm_tls13, g_aes_256_gcm_tls13;
// One flag per table: asking for one kind builds that table alone.
CRYPTO_once_t g_once_128 = QELVO_LC_ONCE_INIT, g_once_256 = QELVO_LC_ONCE_INIT,
              g_once_128_12 = QELVO_LC_ONCE_INIT, g_once_256_12 = QELVO_LC_ONCE_INIT,
              g_once_128_13 = QELVO_LC_ONCE_INIT, g_once_256_13 = QELVO_LC_ONCE_INIT;

void EVP_aead_aes_128_gcm_init() {
    g_aes_128_gcm = make_table(16, 16, aead_aes_gcm_init, aead_aes_gcm_seal_scatter);
}
void EVP_aead_aes_256_gcm_init() {
    g_aes_256_gcm = make_table(32, 18, aead_aes_gcm_init, aead_aes_gcm_seal_scatter);
}
void EVP_aead_aes_128_gcm_tls12_init() {
    g_aes_128_gcm_tls12 =
        make_table(16, 21, aead_aes_gcm_tls12_init, aead_aes_gcm_tls12_seal_scatter);
}
void EVP_aead_aes_256_gcm_tls12_init() {
    g_aes_256_gcm_tls12 =
        make_table(32, 22, aead_aes_gcm_tls12_init, aead_aes_gcm_tls12_seal_scatter);
}
void EVP_aead_aes_128_gcm_tls13_init() {
    g_aes_128_gcm_tls13 =
        make_table(16, 23, aead_aes_gcm_tls13_init, aead_aes_gcm_tls13_seal_scatter);
    // Added after make_table, which would otherwise overwrite them. The TLS 1.3 tables alone get
    // this pair; the others keep null here.
    g_aes_128_gcm_tls13.serialize_state = aead_aes_gcm_tls13_serialize_state;
    g_aes_128_gcm_tls13.deserialize_state = aead_aes_gcm_tls13_deserialize_state;
}
void EVP_aead_aes_256_gcm_tls13_init() {
    g_aes_256_gcm_tls13 =
        make_table(32, 24, aead_aes_gcm_tls13_init, aead_aes_gcm_tls13_seal_scatter);
    g_aes_256_gcm_tls13.serialize_state = aead_aes_gcm_tls13_serialize_state;
    g_aes_256_gcm_tls13.deserialize_state = aead_aes_gcm_tls13_deserialize_state;
}

}  // namespace

// Seals under a nonce drawn here and appends it for the opener. out_tag receives the ciphertext of
// extra_in, the GCM tag and the 12-byte nonce, in that order. With ctx->tag_len = 28 and no extra
// input, the tag takes 16 bytes, the nonce follows at out_tag + 16 and *out_tag_len ends as 28.
int aead_aes_gcm_seal_scatter_randnonce(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                        size_t* out_tag_len, size_t max_out_tag_len,
                                        const uint8_t* external_nonce, size_t external_nonce_len,
                                        const uint8_t* in, size_t in_len, const uint8_t* extra_in,
                                        size_t extra_in_len, const uint8_t* ad, size_t ad_len) {
    (void)external_nonce;
    // The caller has to pass an empty nonce; one supplied from outside is refused, not ignored.
    if (external_nonce_len != 0) {
        QELVO_CIPHER_ERROR(CIPHER_R_INVALID_NONCE_SIZE, kEAes);
        return 0;
    }
    uint8_t nonce[12];
    // Has to come before the subtraction in the sealing call, where a smaller max_out_tag_len
    // would wrap to a huge limit.
    if (max_out_tag_len < sizeof(nonce)) {
        QELVO_CIPHER_ERROR(CIPHER_R_BUFFER_TOO_SMALL, kEAes);
        return 0;
    }
    RAND_bytes(nonce, sizeof(nonce));
    // The context's tag length counts the nonce that follows the GCM tag.
    const size_t tag_len = ctx->tag_len >= sizeof(nonce) ? ctx->tag_len - sizeof(nonce) : 0;
    // The limit is lowered by 12 to keep room for the nonce, which is why the assertion after it
    // holds whenever sealing succeeds.
    if (!aead_aes_gcm_seal_scatter_impl(state<AEAD_AES_GCM_STATE>(ctx), out, out_tag, out_tag_len,
                                        max_out_tag_len - sizeof(nonce), nonce, sizeof(nonce), in,
                                        in_len, extra_in, extra_in_len, ad, ad_len, tag_len))
        return 0;
    if (!(*out_tag_len + sizeof(nonce) <= max_out_tag_len))
        assert_fail("*out_tag_len + sizeof(nonce) <= max_out_tag_len", kEAes);
    std::memcpy(out_tag + *out_tag_len, nonce, sizeof(nonce));
    *out_tag_len += sizeof(nonce);
    return 1;
}

// CRYPTO_once makes sure the table is filled before its address is returned, also when several
// threads ask first at the same moment. The pointer refers to a static object, so callers can keep
// it and must not free it. The five functions below work the same way, each with its own flag and
// table.
const EVP_AEAD* EVP_aead_aes_128_gcm() {
    CRYPTO_once(&g_once_128, EVP_aead_aes_128_gcm_init);
    return &g_aes_128_gcm;
}
const EVP_AEAD* EVP_aead_aes_256_gcm() {
    CRYPTO_once(&g_once_256, EVP_aead_aes_256_gcm_init);
    return &g_aes_256_gcm;
}
const EVP_AEAD* EVP_aead_aes_128_gcm_tls12() {
    CRYPTO_once(&g_once_128_12, EVP_aead_aes_128_gcm_tls12_init);
    return &g_aes_128_gcm_tls12;
}
const EVP_AEAD* EVP_aead_aes_256_gcm_tls12() {
    CRYPTO_once(&g_once_256_12, EVP_aead_aes_256_gcm_tls12_init);
    return &g_aes_256_gcm_tls12;
}
const EVP_AEAD* EVP_aead_aes_128_gcm_tls13() {
    CRYPTO_once(&g_once_128_13, EVP_aead_aes_128_gcm_tls13_init);
    return &g_aes_128_gcm_tls13;
}
const EVP_AEAD* EVP_aead_aes_256_gcm_tls13() {
    CRYPTO_once(&g_once_256_13, EVP_aead_aes_256_gcm_tls13_init);
    return &g_aes_256_gcm_tls13;
}

}  // namespace qelvo_lc
