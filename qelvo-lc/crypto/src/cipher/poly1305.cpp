// Poly1305 (RFC 8439). After the first 32 bytes the message is absorbed in groups of four blocks
// by two independent lanes (one for odd, one for even blocks) that step by r^2, so the two
// multiplication chains overlap; the tail is absorbed one block at a time. Arithmetic is modulo
// 2^130 - 5 on three limbs of 44, 44 and 42 bits; branches depend on lengths only.
#include <cstring>

#include "internal.hpp"
#include "qelvo_lc/cipher/chacha.hpp"

namespace qelvo_lc {

using namespace cipher_internal;

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1, kMask42 = (uint64_t(1) << 42) - 1;

struct Elem {
    uint64_t l[3];
};

// A multiplier with its limbs 1 and 2 premultiplied by 20 (5 for the wrap, 4 for the limb gap).
struct Power {
    uint64_t r[3];
    uint64_t s1, s2;
};

struct alignas(64) Record {
    Power r4, r2, r1;
    uint64_t s[2];
    Elem x, y;
    uint64_t started;
    uint64_t buffered;
    uint8_t buf[64];
};
static_assert(sizeof(Record) + 63 <= sizeof(POLY1305_STATE));

Record* record(POLY1305_STATE* state) {
    auto p = reinterpret_cast<uintptr_t>(state->opaque);
    return reinterpret_cast<Record*>((p + 63) & ~uintptr_t(63));
}

Power make_power(const Elem& e) {
    return Power{{e.l[0], e.l[1], e.l[2]}, e.l[1] * 20, e.l[2] * 20};
}

// h * r, partially reduced.
Elem mul(const Elem& h, const Power& p) {
    const u128 d0 = u128(h.l[0]) * p.r[0] + u128(h.l[1]) * p.s2 + u128(h.l[2]) * p.s1;
    u128 d1 = u128(h.l[0]) * p.r[1] + u128(h.l[1]) * p.r[0] + u128(h.l[2]) * p.s2;
    u128 d2 = u128(h.l[0]) * p.r[2] + u128(h.l[1]) * p.r[1] + u128(h.l[2]) * p.r[0];
    Elem o;
    uint64_t c = uint64_t(d0 >> 44);
    o.l[0] = uint64_t(d0) & kMask44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    o.l[1] = uint64_t(d1) & kMask44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    o.l[2] = uint64_t(d2) & kMask42;
    o.l[0] += c * 5;
    c = o.l[0] >> 44;
    o.l[0] &= kMask44;
    o.l[1] += c;
    return o;
}

Elem add(const Elem& a, const Elem& b) {
    return Elem{{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2]}};
}

// A 16-byte block as a number, with 2^128 added when `hibit`.
Elem load_block(const uint8_t* p, uint64_t hibit) {
    const uint64_t t0 = load_le64(p), t1 = load_le64(p + 8);
    return Elem{{t0 & kMask44, ((t0 >> 44) | (t1 << 20)) & kMask44,
                 ((t1 >> 24) & kMask42) | (hibit << 40)}};
}

void start(Record* st, const uint8_t* in) {
    const Elem r{{st->r1.r[0], st->r1.r[1], st->r1.r[2]}};
    const Elem r2 = mul(r, st->r1);
    st->r2 = make_power(r2);
    st->r4 = make_power(mul(r2, st->r2));
    st->x = load_block(in, 1);
    st->y = load_block(in + 16, 1);
}

void group(Record* st, const uint8_t* in) {
    st->x = add(add(mul(st->x, st->r4), mul(load_block(in, 1), st->r2)), load_block(in + 32, 1));
    st->y =
        add(add(mul(st->y, st->r4), mul(load_block(in + 16, 1), st->r2)), load_block(in + 48, 1));
}

}  // namespace

void CRYPTO_poly1305_init(POLY1305_STATE* state, const uint8_t key[32]) {
    Record* st = record(state);
    std::memset(st, 0, sizeof(*st));
    const uint64_t t0 = load_le64(key) & 0x0ffffffc0fffffff;
    const uint64_t t1 = load_le64(key + 8) & 0x0ffffffc0ffffffc;
    st->r1 =
        make_power(Elem{{t0 & kMask44, ((t0 >> 44) | (t1 << 20)) & kMask44, (t1 >> 24) & kMask42}});
    st->s[0] = load_le64(key + 16);
    st->s[1] = load_le64(key + 24);
}

void CRYPTO_poly1305_update(POLY1305_STATE* state, const uint8_t* in, size_t in_len) {
    if (in_len == 0) return;
    Record* st = record(state);
    if (!st->started) {
        if (st->buffered == 0 && in_len > 32) {
            start(st, in);
            in += 32, in_len -= 32;
        } else {
            const size_t n = std::min<size_t>(32 - st->buffered, in_len);
            std::memcpy(st->buf + st->buffered, in, n);
            st->buffered += n;
            in += n, in_len -= n;
            if (st->buffered < 32 || in_len == 0) return;
            start(st, st->buf);
            st->buffered = 0;
        }
        st->started = 1;
    }
    if (st->buffered != 0) {
        const size_t n = std::min<size_t>(64 - st->buffered, in_len);
        std::memcpy(st->buf + st->buffered, in, n);
        st->buffered += n;
        in += n, in_len -= n;
        if (st->buffered < 64) return;
        group(st, st->buf);
        st->buffered = 0;
    }
    for (; in_len >= 64; in += 64, in_len -= 64) group(st, in);
    std::memcpy(st->buf, in, in_len);
    st->buffered = in_len;
}

void CRYPTO_poly1305_finish(POLY1305_STATE* state, uint8_t mac[16]) {
    Record* st = record(state);
    Elem h{{0, 0, 0}};
    const uint8_t* p = st->buf;
    size_t left = st->buffered;
    if (st->started) {
        if (left >= 32) {
            st->x = add(mul(st->x, st->r2), load_block(p, 1));
            st->y = add(mul(st->y, st->r2), load_block(p + 16, 1));
            p += 32, left -= 32;
        }
        h = add(mul(st->x, st->r2), mul(st->y, st->r1));
    }
    for (; left >= 16; p += 16, left -= 16) h = mul(add(h, load_block(p, 1)), st->r1);
    if (left != 0) {
        uint8_t last[16] = {};
        std::memcpy(last, p, left);
        last[left] = 1;
        h = mul(add(h, load_block(last, 0)), st->r1);
    }
    // Full carry, then h - p if that is not negative (chosen by mask).
    uint64_t h0 = h.l[0], h1 = h.l[1], h2 = h.l[2], c;
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    uint64_t g0 = h0 + 5;
    c = g0 >> 44, g0 &= kMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44, g1 &= kMask44;
    const uint64_t g2 = h2 + c - (uint64_t(1) << 42);
    const uint64_t mask = (g2 >> 63) - 1;  // all ones when g is not negative
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    h2 = (h2 & ~mask) | (g2 & mask);
    const uint64_t lo = h0 | (h1 << 44), hi = (h1 >> 20) | (h2 << 24);
    const u128 t = (u128(hi) << 64 | lo) + (u128(st->s[1]) << 64 | st->s[0]);
    store_le64(mac, uint64_t(t));
    store_le64(mac + 8, uint64_t(t >> 64));
    cleanse(st, sizeof(*st));
}

}  // namespace qelvo_lc
