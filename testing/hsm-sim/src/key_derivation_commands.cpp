// Key derivation (0x45): ECDH with the X9.63 key derivation function, and SP 800-108 counter
// mode with an HMAC or AES-CMAC PRF. The derived secret key is stored under the command's
// template like a generated one. Layouts are in PROTOCOL.md.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <map>
#include <memory>
#include <string>

#include "hsm.hpp"
#include "key_templates.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint32_t mech_cmac_kdf = 0x90000000;
// The key derivation mechanisms paired with ECDH are this value with a small number in the low
// bits, as in 0xE0000006 for SHA256; x963_digest lists the accepted ones.
constexpr std::uint32_t ecdh_kdf_bits = 0xE0000000;

// Entries of the derivation parameters: type u32 BE, length u32 BE, value.
constexpr std::uint32_t entry_label = 1;
constexpr std::uint32_t entry_context = 2;
constexpr std::uint32_t entry_fixed_input = 3;
constexpr std::uint32_t entry_public_key = 5;
constexpr std::size_t params_head = 32;
// Largest generic secret in bytes. It also bounds the block loops: 800 bytes take 50 rounds of
// CMAC at 16 bytes each, so even an 8-bit counter never repeats within one key.
constexpr std::size_t max_derived = 800;

// One deleter with two overloads, so the same type serves the unique_ptr of the MAC and that of
// its context.
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A null result means the mechanism is not an HMAC one. derive_key relies on this to turn away
// unknown mechanisms, and sp800_108 builds a std::string from the result, so it must not be
// reached with an unlisted non-CMAC mechanism.
const char* hmac_digest(std::uint32_t mechanism) {
    switch (mechanism) {
        case 0x221:
            return "SHA1";
        case 0x256:
            return "SHA224";
        case 0x251:
            return "SHA256";
        case 0x261:
            return "SHA384";
        case 0x271:
            return "SHA512";
        default:
            return nullptr;
    }
}

// A non-null result also selects the ECDH branch in derive_key, so adding a case here is enough to
// route a new mechanism there.
const char* x963_digest(std::uint32_t mechanism) {
    switch (mechanism) {
        case ecdh_kdf_bits | 2:
            return "SHA1";
        case ecdh_kdf_bits | 5:
            return "SHA224";
        case ecdh_kdf_bits | 6:
            return "SHA256";
        case ecdh_kdf_bits | 7:
            return "SHA384";
        case ecdh_kdf_bits | 8:
            return "SHA512";
        default:
            return nullptr;
    }
}

// read_params overwrites the three numbers without judging them; derive_key checks the widths, and
// only in the counter mode branch.
struct Params {
    std::uint64_t counter_bits = 32;
    std::uint32_t counter_format = 0;
    std::uint64_t dkm_bits = 0;
    std::map<std::uint32_t, Bytes> entries;
};

// Takes the fixed 32-byte head, then entries packed without padding: one with a 3-byte value at
// offset 32 fills 11 bytes, so the next starts at 43. No entries at all is valid, while a
// truncated one fails the whole block.
std::optional<Params> read_params(std::span<const std::uint8_t> p) {
    if (p.size() < params_head) return std::nullopt;
    Params out;
    out.counter_bits = get_be64(&p[8]);
    out.counter_format = get_be32(&p[16]);
    out.dkm_bits = get_be64(&p[24]);
    for (std::size_t at = params_head; at < p.size();) {
        if (p.size() - at < 8) return std::nullopt;
        std::uint32_t type = get_be32(&p[at]);
        std::size_t len = get_be32(&p[at + 4]);
        // Compared by subtraction, which cannot wrap because the check above left at least 8
        // bytes. The entry must end inside the block.
        if (p.size() - at - 8 < len) return std::nullopt;
        // A repeated type replaces the earlier value, and unknown types are kept but never looked
        // up.
        out.entries[type] = Bytes(p.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                  p.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
        at += 8 + len;
    }
    return out;
}

// Writes the low bits of v, most significant byte first: 256 over 16 bits gives 01 00. The width
// must be a multiple of 8 and at most 64, which derive_key ensures for both the counter and the
// length field.
void put_bits(Bytes& out, std::uint64_t v, std::uint64_t bits) {
    for (std::uint64_t b = bits; b >= 8; b -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> (b - 8)));
}

// SP 800-108 counter mode: K(i) = PRF(key, [i] || fixed input), or with counter format 2 the
// counter after the fixed input.
std::optional<Bytes> sp800_108(OSSL_LIB_CTX* libctx, std::uint32_t mechanism, const Bytes& key,
                               const Params& p, const Bytes& fixed, std::size_t length) {
    bool cmac = mechanism == mech_cmac_kdf;
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(libctx, cmac ? "CMAC" : "HMAC", nullptr));
    if (!mac) return std::nullopt;
    // CMAC takes its cipher by name and the name carries the key size: a 16-byte key gives
    // AES-128-CBC. The string must outlive the loop, since the parameter array only points to it.
    std::string sub = cmac ? "AES-" + std::to_string(key.size() * 8) + "-CBC"
                           : std::string(hmac_digest(mechanism));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               cmac ? OSSL_MAC_PARAM_CIPHER : OSSL_MAC_PARAM_DIGEST, sub.data(), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out;
    for (std::uint64_t i = 1; out.size() < length; ++i) {
        // Each block is a separate PRF run over the complete input, so every round gets a new
        // context and nothing carries over from the block before.
        std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
        Bytes counter;
        put_bits(counter, i, p.counter_bits);
        // Any counter format other than 2 puts the counter first.
        Bytes input = p.counter_format == 2 ? fixed : counter;
        const Bytes& second = p.counter_format == 2 ? counter : fixed;
        input.insert(input.end(), second.begin(), second.end());
        // Room for the longest output, the 64 bytes of SHA512; n tells how many were really
        // written, such as 16 for CMAC.
        Bytes block(64);
        std::size_t n = 0;
        if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
            EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
            EVP_MAC_final(ctx.get(), block.data(), &n, block.size()) != 1)
            return std::nullopt;
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Whole blocks are gathered and the excess dropped: 40 bytes with SHA256 take two rounds, 64
    // bytes, cut to 40.
    out.resize(length);
    return out;
}

// ECDH: the shared x coordinate of the private key and the peer's point.
std::optional<Bytes> ecdh(OSSL_LIB_CTX* libctx, EVP_PKEY* own, const Bytes& peer_point) {
    // The peer's point arrives without its curve, so the curve is taken from the private key.
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1)
        return std::nullopt;
    std::span<const std::uint8_t> point(peer_point);
    // The point may come wrapped as a DER octet string with a one-byte length. For P-256 that is
    // 04 41 followed by the 65-byte point: 0x41 is 65, the total of 67 less 2, and the third byte
    // is the 04 of an uncompressed point.
    if (point.size() > 2 && point[0] == 0x04 && point[1] == point.size() - 2 && point[2] == 0x04)
        point = point.subspan(2);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return std::nullopt;
    // The builder keeps pointers to the group name and the point until this call, so both buffers
    // have to live until here.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(
        EVP_PKEY_CTX_new_from_name(libctx, "EC", nullptr));
    EVP_PKEY* peer = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::nullopt;
    std::shared_ptr<EVP_PKEY> peer_key = own_pkey(peer);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(libctx, own, nullptr));
    std::size_t n = 0;
    // The last argument of the set-peer call makes OpenSSL validate the peer's key before it is
    // used. The derive call with a null buffer only asks for the size.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
        return std::nullopt;
    Bytes z(n);
    if (EVP_PKEY_derive(ctx.get(), z.data(), &n) != 1) return std::nullopt;
    z.resize(n);
    return z;
}

// ANSI X9.63: Hash(Z || counter u32 BE from 1 || shared info), concatenated.
std::optional<Bytes> x963(OSSL_LIB_CTX* libctx, const char* digest, const Bytes& z,
                          const Bytes& shared, std::size_t length) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(libctx, digest, nullptr),
                                                       &EVP_MD_free);
    if (!md) return std::nullopt;
    Bytes out;
    // The counter starts at 1 as the standard demands. For 48 bytes with SHA256 the rounds 1 and 2
    // give 64 bytes, and the resize below keeps the first 48.
    for (std::uint32_t i = 1; out.size() < length; ++i) {
        Bytes input = z;
        Bytes counter(4);
        put_be32(counter.data(), i);
        input.insert(input.end(), counter.begin(), counter.end());
        input.insert(input.end(), shared.begin(), shared.end());
        Bytes block(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        bool ok = EVP_Digest(input.data(), input.size(), block.data(), &n, md.get(), nullptr) == 1;
        // The input holds a copy of Z, so it is wiped before the result is looked at, on failure
        // as well as success.
        OPENSSL_cleanse(input.data(), input.size());
        if (!ok) return std::nullopt;
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
    out.resize(length);
    return out;
}

}  // namespace

// Checks run from the request's layout to the mechanism, the base key, then the new key's type and
// size, and only then is anything derived. Each failure returns before store_new_key, so a
// rejected request stores no key.
Hsm::Reply Hsm::derive_key(const Caller& c, const InnerRequest& r) {
    // 40-byte block: mechanism u32 BE at 20, base key u64 BE at 24, parameters length u32 BE
    // at 32; the parameters; the template of the new key (its size record gives the length).
    const Bytes& d = r.data;
    if (d.size() < 40) return {rc::invalid_input, {}};
    std::uint32_t mechanism = get_be32(&d[20]);
    std::size_t params_length = get_be32(&d[32]);
    // The size check above makes this subtraction valid; adding the length to 40 is left until it
    // is known to fit.
    if (d.size() - 40 < params_length) return {rc::invalid_input, {}};
    auto params = read_params(std::span(d).subspan(40, params_length));
    // The template starts right after the parameters, so it is read only once these have parsed.
    auto t = params ? read_template_block(d, 40 + params_length) : std::nullopt;
    if (!t) return {rc::invalid_input, {}};
    bool ecdh_kdf = x963_digest(mechanism) != nullptr;
    if (!ecdh_kdf && !hmac_digest(mechanism) && mechanism != mech_cmac_kdf)
        return {rc::invalid_mechanism, {}};
    auto base = key_for_use(c, get_be64(&d[24]), attr::derive);
    if (!base) return {base.error(), {}};

    auto key = std::make_shared<KeyObject>();
    key->object_class = key_class::secret_key;
    auto type = template_number(t->records, attr::key_type).value_or(key_type::generic_secret);
    key->algorithm = type == key_type::aes    ? KeyAlgorithm::aes
                     : type == key_type::des3 ? KeyAlgorithm::des3
                                              : KeyAlgorithm::generic_secret;
    // The choice above sends every other type to generic secret, so unsupported types have to be
    // refused here. A missing type has already become generic secret.
    if (type != key_type::aes && type != key_type::des3 && type != key_type::generic_secret)
        return {rc::template_inconsistent, {}};
    auto size = template_number(t->records, attr::size);
    // Triple DES has a single valid length and may omit it; AES and generic secrets must state
    // theirs.
    if (!size && key->algorithm == KeyAlgorithm::des3) size = 24;
    if (!size) return {rc::template_inconsistent, {}};
    bool size_ok = key->algorithm == KeyAlgorithm::aes ? (*size == 16 || *size == 24 || *size == 32)
                   : key->algorithm == KeyAlgorithm::des3 ? *size == 24
                                                          : (*size >= 1 && *size <= max_derived);
    if (!size_ok) return {rc::key_size_range, {}};

    std::optional<Bytes> value;
    const KeyObject& b = **base;
    if (ecdh_kdf) {
        if (b.object_class != key_class::private_key || b.algorithm != KeyAlgorithm::ec)
            return {rc::key_type_inconsistent, {}};
        auto peer = params->entries.find(entry_public_key);
        if (peer == params->entries.end()) return {rc::invalid_input, {}};
        auto z = ecdh(libctx_, b.pkey.get(), peer->second);
        if (!z) return {rc::invalid_input, {}};
        // A missing label entry is created empty by the map lookup, so the shared info is then
        // simply left out of the hash.
        value = x963(libctx_, x963_digest(mechanism), *z, params->entries[entry_label], *size);
        // Z is wiped whether or not the derivation worked; a failed one is reported only after
        // both branches meet.
        OPENSSL_cleanse(z->data(), z->size());
    } else {
        if (b.object_class != key_class::secret_key || b.secret.empty() ||
            (mechanism == mech_cmac_kdf && b.algorithm != KeyAlgorithm::aes))
            return {rc::key_type_inconsistent, {}};
        // Leaves widths of 8, 16, 24 and 32 bits, the ones put_bits can write in whole bytes. This
        // applies even when the fixed input is given ready-made.
        if (params->counter_bits % 8 != 0 || params->counter_bits < 8 || params->counter_bits > 32)
            return {rc::invalid_input, {}};
        Bytes fixed;
        // A ready-made fixed input is used as it stands; label, context and DKM width are then
        // ignored.
        if (auto given = params->entries.find(entry_fixed_input); given != params->entries.end()) {
            fixed = given->second;
        } else {
            // Label, a zero byte, context, the derived length in bits over the DKM width.
            fixed = params->entries[entry_label];
            fixed.push_back(0);
            const Bytes& context = params->entries[entry_context];
            fixed.insert(fixed.end(), context.begin(), context.end());
            if (params->dkm_bits != 16 && params->dkm_bits != 32 && params->dkm_bits != 64)
                return {rc::invalid_input, {}};
            // The size is in bytes and the field in bits: a 32-byte key over 16 bits ends the
            // input with 01 00. The largest size, 800 bytes or 6400 bits, still fits 16 bits.
            put_bits(fixed, *size * 8, params->dkm_bits);
        }
        value = sp800_108(libctx_, mechanism, b.secret, *params, fixed, *size);
    }
    if (!value) return {rc::invalid_input, {}};
    key->secret = std::move(*value);
    key->owner = c.user_id;
    // The template is applied after the secret is in place, so a refusal here must wipe the secret
    // before the object is dropped.
    if (auto applied = apply_template(*key, t->records); !applied) {
        OPENSSL_cleanse(key->secret.data(), key->secret.size());
        return {applied.error(), {}};
    }
    // Set after the template, so this value stands whatever the template held.
    key->attributes[attr::local] = bool_text(false);
    // The handle depends on the token attribute, so it can be chosen only after the template is
    // applied. A missing token attribute counts as set.
    key->handle = new_handle(key->allows(attr::token) || !key->attribute(attr::token));
    fill_standard_attributes(*key);
    return store_new_key(std::move(key));
}

}  // namespace kestrion_hsm_sim
