/*
 * Implements the Keccak-f[1600] permutation and, on top of it, the SHA3 digests and the SHAKE
 * extendable-output functions. Input is gathered in the context's buffer until a full rate-sized
 * block can be XORed into the state and permuted; finishing pads the last block, and output is
 * then read from the state one rate at a time. The context's phase orders the calls: 0 while
 * absorbing, 1 once SHAKE_Squeeze has produced output, 2 after a one-shot final. Init must come
 * first, and non-empty input is refused once phase has left 0.
 */
#include <cassert>
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

// One constant per round, XORed into lane (0, 0) alone. Without them the 24 rounds would be
// identical.
constexpr uint64_t iotas[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation of lane x + 5y.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// The state as 25 named scalars, so that after unrolling every lane is a register or a fixed
// stack slot and no round goes through an indexed array.
struct KeccakLanes {
    // Lane (x, y) sits at x + 5y, the same order as the caller's A[25], so plain memcpy converts
    // between the two.
    uint64_t a[25];
};

// One round from A into R. Each output plane y is chi over the five lanes that pi moves there:
// lane (x, y) of the output row comes from input lane ((x + 3y) mod 5, x) after theta and rho.
// C holds the column parities of A on entry and of R on return: they are gathered as the output
// lanes are made, so the next theta does not read all 25 lanes again.
inline __attribute__((always_inline)) void Round(KeccakLanes& R, const KeccakLanes& A,
                                                 uint64_t C[5], uint64_t iota) {
    uint64_t D[5];
#pragma GCC unroll 5
    // Theta's correction for each column. D has to be complete before the plane loop below, which
    // overwrites C. Adding 4 stands for x - 1 without a negative operand to %.
    for (int x = 0; x < 5; ++x) D[x] = C[(x + 4) % 5] ^ rotl64(C[(x + 1) % 5], 1);
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        uint64_t B[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            // For x = 1, y = 2 this is (1 + 6) % 5 + 5 = 7, input lane (2, 1), which is rotated by
            // kRho[7] = 6. Since 5 * x vanishes modulo 5, src % 5 is the input column that selects
            // D.
            const int src = (x + 3 * y) % 5 + 5 * x;
            B[x] = rotl64(A.a[src] ^ D[src % 5], kRho[src]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            // Chi reads three neighbours from B, so all five lanes of B must be ready before the
            // first output lane is made.
            uint64_t lane = B[x] ^ (~B[(x + 1) % 5] & B[(x + 2) % 5]);
            if (x == 0 && y == 0) lane ^= iota;
            R.a[x + 5 * y] = lane;
            // Plane 0 starts the new parity and the later planes add to it.
            C[x] = y == 0 ? lane : C[x] ^ lane;
        }
    }
}

inline __attribute__((always_inline)) void KeccakF1600Lanes(KeccakLanes& S) {
    KeccakLanes T;
    uint64_t C[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        C[x] = S.a[x] ^ S.a[x + 5] ^ S.a[x + 10] ^ S.a[x + 15] ^ S.a[x + 20];
    // Two rounds per pass: S into T and back, so no lane is ever copied.
    for (std::size_t i = 0; i < 24; i += 2) {
        Round(T, S, C, iotas[i]);
        Round(S, T, C, iotas[i + 1]);
    }
}

void KeccakF1600(uint64_t A[25]) {
    KeccakLanes S;
    std::memcpy(S.a, A, sizeof S.a);
    KeccakF1600Lanes(S);
    std::memcpy(A, S.a, sizeof S.a);
}

// Tops up a partly filled buffer first, then feeds whole blocks straight from the caller's memory
// and keeps the tail. The buffer is therefore never left full, which keeps room for the pad byte.
// Empty input succeeds in any phase; null data with a non-zero length fails.
int keccak_absorb(KECCAK1600_CTX* ctx, const void* data, std::size_t len) {
    if (ctx == nullptr) return 0;
    if (data == nullptr) return len == 0 ? 1 : 0;
    if (len == 0) return 1;
    if (ctx->phase != 0) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    const std::size_t rate = ctx->rate;
    if (ctx->buffered != 0) {
        const std::size_t room = rate - ctx->buffered;
        if (len < room) {
            std::memcpy(ctx->buffer + ctx->buffered, in, len);
            ctx->buffered += len;
            return 1;
        }
        std::memcpy(ctx->buffer + ctx->buffered, in, room);
        if (Keccak1600_Absorb(ctx->A, ctx->buffer, rate, rate) != 0) return 0;
        ctx->buffered = 0;
        in += room;
        len -= room;
    }
    const std::size_t rem = Keccak1600_Absorb(ctx->A, in, len, rate);
    if (rem != 0) {
        std::memcpy(ctx->buffer, in + len - rem, rem);
        ctx->buffered = rem;
    }
    return 1;
}

// Writes the domain byte after the data, zeros the gap and sets the top bit of the block's last
// byte. With rate - 1 bytes buffered both land in one byte, hence the OR: 0x06 becomes 0x86. The
// state is permuted on return, so the first squeeze must not permute again.
void keccak_pad(KECCAK1600_CTX* ctx) {
    const std::size_t rate = ctx->rate;
    std::memset(ctx->buffer + ctx->buffered, 0, rate - ctx->buffered);
    ctx->buffer[ctx->buffered] = ctx->pad;
    ctx->buffer[rate - 1] |= 0x80;
    Keccak1600_Absorb(ctx->A, ctx->buffer, rate, rate);
    ctx->buffered = 0;
}

void keccak_reset(KECCAK1600_CTX* ctx, std::size_t rate, std::size_t md_size, uint8_t pad) {
    std::memset(ctx->A, 0, sizeof ctx->A);
    ctx->rate = rate;
    ctx->md_size = md_size;
    ctx->buffered = 0;
    ctx->pad = pad;
    ctx->phase = 0;
}

}  // namespace

// XORs in whole blocks, permuting after each, and returns how many trailing bytes were left
// unread. With less than one block the state is untouched.
std::size_t Keccak1600_Absorb(uint64_t A[25], const uint8_t* in, std::size_t len,
                              std::size_t rate) {
    assert(rate % 8 == 0 && rate >= 8 && rate <= 192);
    const std::size_t w = rate / 8;
    if (len < rate) return len;
    // The state stays in the local lanes across blocks.
    KeccakLanes S;
    std::memcpy(S.a, A, sizeof S.a);
    while (len >= rate) {
        for (std::size_t i = 0; i < w; ++i) S.a[i] ^= load_le64(in + 8 * i);
        KeccakF1600Lanes(S);
        in += rate;
        len -= rate;
    }
    std::memcpy(A, S.a, sizeof S.a);
    OPENSSL_cleanse(&S, sizeof S);
    return len;
}

// Permutes between output blocks but not after the last one, so a caller that continues later must
// pass a non-zero permute_first.
void Keccak1600_Squeeze(uint64_t A[25], uint8_t* out, std::size_t len, std::size_t rate,
                        int permute_first) {
    assert(rate % 8 == 0 && rate >= 8 && rate <= 192);
    bool permute = permute_first != 0;
    while (len != 0) {
        if (permute) KeccakF1600(A);
        permute = true;
        const std::size_t n = len < rate ? len : rate;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) store_le64(out + i, A[i / 8]);
        if (i < n) {
            uint8_t lane[8];
            // A length that is not a multiple of 8 takes only the leading little-endian bytes of
            // the next lane.
            store_le64(lane, A[i / 8]);
            std::memcpy(out + i, lane, n - i);
        }
        out += n;
        len -= n;
    }
}

int SHA3_Init(KECCAK1600_CTX* ctx, std::size_t bits) {
    if (ctx == nullptr || (bits != 224 && bits != 256 && bits != 384 && bits != 512)) return 0;
    // The capacity is twice the digest length and the rest is rate: 256 bits give (1600 - 512) / 8
    // = 136 bytes per block and a 32-byte digest.
    keccak_reset(ctx, (1600 - 2 * bits) / 8, bits / 8, 0x06);
    return 1;
}

int SHA3_Update(KECCAK1600_CTX* ctx, const void* data, std::size_t len) {
    return keccak_absorb(ctx, data, len);
}

// Works once per init: phase 2 makes a second call return 0.
int SHA3_Final(uint8_t* out, KECCAK1600_CTX* ctx) {
    if (out == nullptr || ctx == nullptr) return 0;
    if (ctx->md_size == 0) return 1;
    if (ctx->phase != 0) return 0;
    keccak_pad(ctx);
    Keccak1600_Squeeze(ctx->A, out, ctx->md_size, ctx->rate, 0);
    ctx->phase = 2;
    return 1;
}

uint8_t* SHA3_256(const uint8_t* data, std::size_t len, uint8_t out[32]) {
    KECCAK1600_CTX ctx;
    const int ok = SHA3_Init(&ctx, 256) && SHA3_Update(&ctx, data, len) && SHA3_Final(out, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok ? out : nullptr;
}

uint8_t* SHA3_512(const uint8_t* data, std::size_t len, uint8_t out[64]) {
    KECCAK1600_CTX ctx;
    const int ok = SHA3_Init(&ctx, 512) && SHA3_Update(&ctx, data, len) && SHA3_Final(out, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok ? out : nullptr;
}

// Takes the rate in bytes, 168 for SHAKE128 or 136 for SHAKE256. md_size stays 0 until an output
// length is requested.
int SHAKE_Init(KECCAK1600_CTX* ctx, std::size_t rate) {
    if (ctx == nullptr || (rate != 168 && rate != 136)) return 0;
    keccak_reset(ctx, rate, 0, 0x1F);
    return 1;
}

int SHAKE_Absorb(KECCAK1600_CTX* ctx, const void* data, std::size_t len) {
    return keccak_absorb(ctx, data, len);
}

// One-shot output. A zero length returns before padding, so the context can still absorb
// afterwards.
int SHAKE_Final(uint8_t* out, KECCAK1600_CTX* ctx, std::size_t len) {
    if (out == nullptr || ctx == nullptr) return 0;
    ctx->md_size = len;
    if (len == 0) return 1;
    if (ctx->phase != 0) return 0;
    keccak_pad(ctx);
    Keccak1600_Squeeze(ctx->A, out, len, ctx->rate, 0);
    ctx->phase = 2;
    return 1;
}

// Can be called repeatedly, and the pieces join into one stream. While squeezing, buffered counts
// the unread bytes at the end of the buffer rather than input at its start. With rate 136, asking
// for 200 bytes writes 136 directly and 64 through the buffer, leaving 72 that start at offset 136
// - 72 = 64.
int SHAKE_Squeeze(uint8_t* out, KECCAK1600_CTX* ctx, std::size_t len) {
    if (ctx == nullptr || out == nullptr) return 0;
    ctx->md_size = len;
    if (len == 0) return 1;
    if (ctx->phase == 2) return 0;
    const std::size_t rate = ctx->rate;
    bool first = false;
    if (ctx->phase == 0) {
        keccak_pad(ctx);
        first = true;
    }
    if (ctx->buffered > 0) {
        const uint8_t* unread = ctx->buffer + rate - ctx->buffered;
        if (ctx->buffered >= len) {
            std::memcpy(out, unread, len);
            ctx->buffered -= len;
            return 1;
        }
        std::memcpy(out, unread, ctx->buffered);
        out += ctx->buffered;
        len -= ctx->buffered;
        ctx->buffered = 0;
    }
    if (len > rate) {
        const std::size_t whole = len / rate * rate;
        Keccak1600_Squeeze(ctx->A, out, whole, rate, first ? 0 : 1);
        first = false;
        ctx->phase = 1;
        out += whole;
        len -= whole;
    }
    if (len > 0) {
        // A full block is squeezed even for a short request, so that the rest can serve the next
        // call.
        Keccak1600_Squeeze(ctx->A, ctx->buffer, rate, rate, first ? 0 : 1);
        std::memcpy(out, ctx->buffer, len);
        ctx->buffered = rate - len;
        ctx->phase = 1;
    }
    return 1;
}

uint8_t* SHAKE256(const uint8_t* data, std::size_t len, uint8_t* out, std::size_t out_len) {
    KECCAK1600_CTX ctx;
    const int ok =
        SHAKE_Init(&ctx, 136) && SHAKE_Absorb(&ctx, data, len) && SHAKE_Final(out, &ctx, out_len);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok ? out : nullptr;
}

}  // namespace qelvo_lc
