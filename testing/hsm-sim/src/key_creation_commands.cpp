// Commands that make or change keys: attribute change (0x15), symmetric key generation (0x17),
// key pair generation (0x19) and public key creation (0x0F). New keys belong to the user who
// made them, take their rights and label from the command's template and their handle from the
// cluster's handle source. Layouts are in PROTOCOL.md.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "hsm.hpp"
#include "hsm_crypto.hpp"
#include "key_templates.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

// Both generate commands read the mechanism as a u32 BE at offset 20 of their block.
// generate_secret_key accepts the AES, DES3 and generic numbers, generate_key_pair the RSA, EC and
// ML-DSA ones, and a number sent to the wrong command gets invalid_mechanism.
constexpr std::uint32_t mech_rsa_keygen = 0x000A;
constexpr std::uint32_t mech_ec_keygen = 0x1040;
constexpr std::uint32_t mech_ml_dsa_keygen = 0x1061;
constexpr std::uint32_t mech_aes_keygen = 0x1080;
constexpr std::uint32_t mech_des3_keygen = 0x0131;
constexpr std::uint32_t mech_generic_keygen = 0x0350;

// Counts the label without its terminator: set_attribute checks this limit first and then appends
// a 0x00, so up to 128 bytes are stored.
constexpr std::size_t max_label = 127;
constexpr std::uint32_t rc_mxn_auth_failed = 0xD5;  // RET_MXN_AUTH_FAILED
// The owner takes none of these places, because share_key skips the caller's own id and only the
// owner gets that far.
constexpr std::size_t max_shared_users = 7;
constexpr std::size_t max_generic_secret = 800;
// 968 bytes: two 8-byte handles followed by 952 zeros.
constexpr std::size_t key_pair_reply_size = 984 - 16;  // the response header is put in front

// These deleters let unique_ptr release the OpenSSL objects on the many early returns below, where
// one failed call in a long condition leaves the function at once.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

Bytes handle_bytes(std::uint64_t handle) {
    Bytes out(8);
    put_be64(out.data(), handle);
    return out;
}

// The OpenSSL group of a curve the HSM names by its number (the ModulusBits record).
const char* curve_group(std::uint64_t nid) {
    // A null result means the curve is not supported. Ed25519 has no entry because it is not an EC
    // group in OpenSSL, so both callers test for NID_ED25519 before they ask here.
    switch (nid) {
        case NID_X9_62_prime256v1:
            return "P-256";
        case NID_secp224r1:
            return "P-224";
        case NID_secp384r1:
            return "P-384";
        case NID_secp521r1:
            return "P-521";
        case NID_secp256k1:
            return "secp256k1";
        default:
            return nullptr;
    }
}

// What an attribute change may do: flags that only ever tighten a key, rights that change
// freely, label and id; everything that describes the key material is fixed.
enum class Change { free, only_to_true, only_to_false, read_only, unknown };

// set_attribute turns unknown into attribute_type_invalid and read_only into attribute_read_only,
// so an id missing from this list looks to the caller like one that does not exist. The token
// attribute is handed to make_token before this rule is consulted.
Change change_rule(std::uint32_t id) {
    switch (id) {
        case attr::label:
        case attr::id:
        case attr::encrypt:
        case attr::decrypt:
        case attr::wrap:
        case attr::unwrap:
        case attr::sign:
        case attr::sign_recover:
        case attr::verify:
        case attr::verify_recover:
        case attr::derive:
            return Change::free;
        case attr::sensitive:
        case attr::wrap_with_trusted:
            return Change::only_to_true;
        case attr::extractable:
        case attr::modifiable:
        case attr::destroyable:
            return Change::only_to_false;
        case attr::object_class:
        case attr::key_type:
        case attr::token:
        case attr::private_object:
        case attr::value:
        case attr::trusted:
        case attr::modulus:
        case attr::modulus_bits:
        case attr::public_exponent:
        case attr::size:
        case attr::local:
        case attr::never_extractable:
        case attr::always_sensitive:
        case attr::check_value:
        case attr::ec_params:
        case attr::ec_point:
            return Change::read_only;
        default:
            return Change::unknown;
    }
}

std::shared_ptr<EVP_PKEY> generate_rsa(OSSL_LIB_CTX* libctx, std::uint64_t bits,
                                       std::uint64_t exponent) {
    // The caller has already limited bits to 1024..4096, so the cast to int loses nothing, and has
    // checked that the exponent is odd and at least 3. The key pointer must start as null, since
    // EVP_PKEY_generate allocates a key only then. Any failed step gives a null result.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(libctx, "RSA", nullptr));
    std::unique_ptr<BIGNUM, BnFree> e(BN_new());
    EVP_PKEY* key = nullptr;
    if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return own_pkey(key);
}

// A public EC key from its point (uncompressed, or inside a DER OCTET STRING).
std::shared_ptr<EVP_PKEY> ec_public_key(OSSL_LIB_CTX* libctx, const char* group,
                                        std::span<const std::uint8_t> point) {
    // A bare uncompressed point and a DER OCTET STRING both begin with 0x04, so the length byte
    // and the point's own 0x04 are checked as well before two bytes are dropped. For P-256 the
    // wrapped form has 67 bytes and starts 04 41 04: 0x41 is 65, which equals 67 - 2, and the
    // 65-byte point remains.
    if (point.size() > 2 && point[0] == 0x04 && point[1] == point.size() - 2 && point[2] == 0x04)
        point = point.subspan(2);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1)
        return nullptr;
    // The builder refers to the group name and point by address until this call copies them into
    // the parameter array, so both must stay alive up to here.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(libctx, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_PUBLIC_KEY tells OpenSSL that no private part is supplied. Bytes that are not a
    // valid point for the group make the import fail, and the caller then answers
    // attribute_value_invalid.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return own_pkey(key);
}

KeyAlgorithm algorithm_of(EVP_PKEY* key) {
    // The algorithm is read from the OpenSSL key and not from the template. generate_rsa makes
    // plain RSA keys, so within this code rsa_pss arises only from an imported
    // SubjectPublicKeyInfo. A type not tested here is reported as ec.
    if (EVP_PKEY_is_a(key, "RSA-PSS")) return KeyAlgorithm::rsa_pss;
    if (EVP_PKEY_is_a(key, "RSA")) return KeyAlgorithm::rsa;
    if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::ed25519;
    return KeyAlgorithm::ec;
}

}  // namespace

std::optional<std::uint64_t> template_exponent(const Template& t) {
    // The exponent is accepted in two forms: first whatever template_number can read, and failing
    // that raw big-endian bytes. The bytes 01 00 01 build up as 1, 256, 65537. More than 8 bytes
    // would not fit the 64-bit result and are refused, as is an empty value.
    if (auto decimal = template_number(t, attr::public_exponent)) return decimal;
    const Bytes* v = template_value(t, attr::public_exponent);
    if (!v || v->empty() || v->size() > 8) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint8_t b : *v) n = (n << 8) | b;
    return n;
}

// The prime factors of n from e and d (the usual randomised search): with them the key is an
// ordinary one that the simulator can mask, store and copy like any other.
static bool factor_modulus(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BIGNUM* p, BIGNUM* q,
                           BN_CTX* ctx) {
    std::unique_ptr<BIGNUM, BnFree> k(BN_new()), t(BN_new()), g(BN_new()), x(BN_new()), y(BN_new()),
        n1(BN_new()), x1(BN_new());
    // k becomes e*d - 1, and n1 becomes n - 1, the trivial square root of 1 that reveals no
    // factor. A zero k must be refused here, because zero is even and the halving loop below would
    // never end.
    if (!k || !t || !g || !x || !y || !n1 || !x1 || BN_mul(k.get(), e, d, ctx) != 1 ||
        BN_sub_word(k.get(), 1) != 1 || BN_copy(n1.get(), n) == nullptr ||
        BN_sub_word(n1.get(), 1) != 1 || BN_is_zero(k.get()))
        return false;
    // t becomes the odd part of k. With n = 15, e = 3 and d = 3, k is 8 and t is 1.
    BN_copy(t.get(), k.get());
    while (!BN_is_odd(t.get())) BN_rshift1(t.get(), t.get());
    // For each base, x starts as base^t and is squared until the exponent reaches k, where a
    // matching e and d give 1. A root of 1 other than 1 and n - 1 met on the way shares exactly
    // one prime with n once 1 is subtracted. A base that shows no such root is dropped for the
    // next, up to 199.
    for (unsigned long base = 2; base < 200; ++base) {
        BN_set_word(g.get(), base);
        if (BN_mod_exp(x.get(), g.get(), t.get(), n, ctx) != 1) return false;
        // step holds the exponent that x currently stands for and doubles with every squaring. It
        // is a raw BIGNUM, so the returns inside this loop free it first.
        for (BIGNUM* step = BN_dup(t.get()); step != nullptr && BN_cmp(step, k.get()) < 0;) {
            if (BN_mod_sqr(y.get(), x.get(), n, ctx) != 1) {
                BN_free(step);
                return false;
            }
            // With n = 15 and base 2, x goes 2, 4 and then y is 1. The root 4 is neither 1 nor 14,
            // so gcd(4 - 1, 15) = 3 gives p, and the division gives q = 5.
            if (BN_is_one(y.get()) && !BN_is_one(x.get()) && BN_cmp(x.get(), n1.get()) != 0) {
                BN_free(step);
                BN_copy(x1.get(), x.get());
                BN_sub_word(x1.get(), 1);
                return BN_gcd(p, x1.get(), n, ctx) == 1 && !BN_is_one(p) &&
                       BN_div(q, nullptr, n, p, ctx) == 1;
            }
            BN_copy(x.get(), y.get());
            BN_lshift1(step, step);
            if (BN_cmp(step, k.get()) >= 0) {
                BN_free(step);
                break;
            }
        }
    }
    return false;
}

std::shared_ptr<EVP_PKEY> rsa_key_from_parts(OSSL_LIB_CTX* libctx, std::span<const std::uint8_t> n,
                                             std::uint64_t e, std::span<const std::uint8_t> d) {
    // n and d are big-endian bytes. An empty d asks for a public key: bn_d stays null, and that
    // null later skips the factoring and selects EVP_PKEY_PUBLIC_KEY for the import.
    std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> bn_e(BN_new());
    std::unique_ptr<BIGNUM, BnFree> bn_d(
        d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || BN_is_zero(bn_n.get()) || BN_set_word(bn_e.get(), e) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1 ||
        (bn_d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) != 1))
        return nullptr;
    // Declared outside the block that fills them because the builder keeps pointers to the pushed
    // BIGNUMs until OSSL_PARAM_BLD_to_param reads them. Moving them into the block would leave
    // those pointers dangling.
    std::unique_ptr<BIGNUM, BnFree> p(BN_new()), q(BN_new()), dp(BN_new()), dq(BN_new()),
        qinv(BN_new()), p1(BN_new()), q1(BN_new());
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new_ex(libctx), &BN_CTX_free);
    // Derives the CRT values from the factors: dp = d mod (p - 1), dq = d mod (q - 1) and qinv =
    // the inverse of q mod p. For n = 15 with d = 3, p = 3 and q = 5 they are 1, 3 and 2. If n
    // cannot be factored from e and d, the function gives up and does not build a key without its
    // primes.
    if (bn_d) {
        if (!ctx || !p || !q || !dp || !dq || !qinv || !p1 || !q1 ||
            !factor_modulus(bn_n.get(), bn_e.get(), bn_d.get(), p.get(), q.get(), ctx.get()) ||
            !BN_copy(p1.get(), p.get()) || BN_sub_word(p1.get(), 1) != 1 ||
            !BN_copy(q1.get(), q.get()) || BN_sub_word(q1.get(), 1) != 1 ||
            BN_mod(dp.get(), bn_d.get(), p1.get(), ctx.get()) != 1 ||
            BN_mod(dq.get(), bn_d.get(), q1.get(), ctx.get()) != 1 ||
            BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1)
            return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(
        EVP_PKEY_CTX_new_from_name(libctx, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &key, bn_d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    // This has to stay after OSSL_PARAM_BLD_to_param, which still reads these numbers. By now the
    // parameter array and the key hold their own copies. bn_d is null for a public key, hence the
    // test.
    for (BIGNUM* secret : {bn_d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()})
        if (secret) BN_clear(secret);
    return own_pkey(key);
}

// The kind of handle decides how the key is treated later: a session handle carries
// session_key_bit, and make_token turns it into a persistent one by clearing that bit.
std::uint64_t Hsm::new_handle(bool token) {
    return token ? handles_->next_persistent() : handles_->next_session();
}

Hsm::Reply Hsm::store_new_key(std::shared_ptr<KeyObject> key) {
    // The handle is read before the move, since key is null afterwards and the reply still needs
    // it.
    std::uint64_t handle = key->handle;
    if (!keys_.insert(std::move(key))) return {rc::invalid_object, {}};
    return {rc::ok, handle_bytes(handle)};
}

Hsm::Reply Hsm::make_token(const KeyPtr& key, Bytes value) {
    // Token "1" makes a session key a token object: it moves to its handle without the session
    // bit (free: that handle was drawn with it) and is kept like any persistent key. A token
    // object stays one.
    if (value.size() == 2 && value[1] == 0) value.pop_back();
    // A token object accepts "1" as a request that changes nothing and refuses "0". A session key
    // accepts "0" unchanged, and only "1" goes on to the move, which also needs the modifiable
    // right.
    auto b = template_bool(value);
    if (!b) return {rc::attribute_value_invalid, {}};
    if (!key->session_key()) return *b ? Reply{} : Reply{rc::attribute_read_only, {}};
    if (!*b) return {};
    if (!key->allows(attr::modifiable)) return {rc::attribute_read_only, {}};
    auto token = std::make_shared<KeyObject>(*key);
    token->handle = key->handle & ~session_key_bit;
    token->attributes[attr::token] = bool_text(true);
    // The new object goes in before the old one is erased, so a refused insert leaves the session
    // key as it was. The key is also never absent from the store between the two steps.
    if (!keys_.insert(token)) return {rc::invalid_object, {}};
    keys_.erase(key->handle);
    // The other half of a pair names the new handle.
    if (KeyPtr partner = key->partner ? keys_.find(key->partner) : nullptr) {
        // Stored keys are changed by replacing them with an edited copy, here as in set_attribute
        // and share_key. A command that already holds the old pointer goes on with an unchanged
        // object.
        auto renamed = std::make_shared<KeyObject>(*partner);
        renamed->partner = token->handle;
        keys_.replace(std::move(renamed));
    }
    return {};
}

Hsm::Reply Hsm::set_attribute(const Caller& c, const InnerRequest& r) {
    // 32-byte block: key u64 BE at 24; attribute id u32 BE, value length u32 BE, the value in
    // its binary form (booleans "0"/"1" and a 0x00, the label without terminator).
    const Bytes& d = r.data;
    // Forty bytes cover the 32-byte block, the id and the length word. The check also keeps the
    // subtraction below from wrapping: a 42-byte request may announce a value of at most 2 bytes.
    if (d.size() < 40) return {rc::invalid_input, {}};
    std::size_t length = get_be32(&d[36]);
    if (d.size() - 40 < length) return {rc::invalid_input, {}};
    Bytes value(d.begin() + 40, d.begin() + 40 + static_cast<std::ptrdiff_t>(length));
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    // Only the owner changes a key; the users it is shared with only use it.
    if ((*key)->owner != 0 && (*key)->owner != c.user_id) return {rc::function_not_permitted, {}};
    // The quorum is checked after ownership but before the attribute id is looked at, so a request
    // without its approvals fails this way even for an unknown or read-only attribute.
    if (!key_manage_quorum_met((*key)->handle, c.user_id)) return {rc_mxn_auth_failed, {}};
    std::uint32_t id = get_be32(&d[32]);
    if (id == attr::token) return make_token(*key, value);
    Change rule = change_rule(id);
    if (rule == Change::unknown) return {rc::attribute_type_invalid, {}};
    // Once modifiable has been set to false, this test refuses every later change of a known
    // attribute, including one that would set modifiable back.
    if (rule == Change::read_only || !(*key)->allows(attr::modifiable))
        return {rc::attribute_read_only, {}};
    auto changed = std::make_shared<KeyObject>(**key);
    if (id == attr::label) {
        // A 0x00 inside the label is refused because the terminator is added here. A label sent
        // with its own terminator therefore fails too.
        if (value.size() > max_label || std::find(value.begin(), value.end(), 0) != value.end())
            return {rc::attribute_value_invalid, {}};
        value.push_back(0);
        changed->attributes[id] = std::move(value);
    } else if (id == attr::id) {
        // Drops one trailing 0x00 at most, so an id sent as 41 00 00 is stored as 41 00.
        if (!value.empty() && value.back() == 0) value.pop_back();
        changed->attributes[id] = std::move(value);
    } else {
        if (value.size() == 2 && value[1] == 0) value.pop_back();
        auto b = template_bool(value);
        if (!b) return {rc::attribute_value_invalid, {}};
        bool now = (*key)->allows(id);
        // Only a real loosening is refused. Setting extractable to "1" on a key that is not
        // extractable gives attribute_read_only, while sending "0" again succeeds and leaves it as
        // it is.
        if ((rule == Change::only_to_true && now && !*b) ||
            (rule == Change::only_to_false && !now && *b))
            return {rc::attribute_read_only, {}};
        changed->attributes[id] = bool_text(*b);
    }
    keys_.replace(std::move(changed));
    return {};
}

Hsm::Reply Hsm::share_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block: flag u32 BE at 16 (1 share, 0 withdraw), the handle's low 27 bits at 24;
    // then "users:" 0 0, a count byte and the user ids u16 BE. Only the owner shares a key, with
    // existing users, at most seven besides the owner.
    const Bytes& d = r.data;
    static constexpr std::uint8_t tag[] = {'u', 's', 'e', 'r', 's', ':', 0, 0};
    // The smallest request that passes has 41 bytes: the block, the 8-byte tag and the count byte.
    // This makes the reads at offsets 16 and 24 and the later subtraction of at valid.
    if (d.size() < 32 + sizeof tag + 1 || !std::equal(tag, tag + sizeof tag, d.begin() + 32))
        return {rc::invalid_input, {}};
    std::size_t count = d[32 + sizeof tag];
    std::size_t at = 32 + sizeof tag + 1;
    std::uint32_t flag = get_be32(&d[16]);
    // Three user ids need 6 bytes after offset 41, so at least 47 in all.
    if (count == 0 || d.size() - at < 2 * count || flag > 1) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]) & short_handle_mask);
    if (!key) return {key.error(), {}};
    // Stricter than set_attribute: a key whose owner is 0 gets no exception here, so only a caller
    // with that same id could share it.
    if ((*key)->owner != c.user_id) return {rc::function_not_permitted, {}};
    if (!key_manage_quorum_met((*key)->handle, c.user_id)) return {rc_mxn_auth_failed, {}};
    // All edits go to this copy, and the early returns below discard it. One unknown user in the
    // list therefore leaves the whole sharing list untouched.
    auto changed = std::make_shared<KeyObject>(**key);
    auto& users = changed->shared_with;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t user = get_be16(&d[at + 2 * i]);
        if (user == c.user_id) continue;
        auto it = std::find(users.begin(), users.end(), user);
        if (flag == 0) {
            if (it != users.end()) users.erase(it);
            continue;
        }
        bool known = false;
        {
            // Key commands run without the state lock, so it is taken here just for the scan of
            // users_. It is released before the key store is touched.
            std::lock_guard lock(mutex_);
            for (const auto& [name, u] : users_) known = known || u.id == user;
        }
        if (!known) return {rc::user_does_not_exist, {}};
        if (it == users.end()) users.push_back(user);
    }
    // Checked on the final list, so duplicates and users already present cost nothing. With six
    // users stored, adding two new ones makes eight and the request fails as a whole.
    if (users.size() > max_shared_users) return {rc::invalid_input, {}};
    keys_.replace(std::move(changed));
    return {};
}

Hsm::Reply Hsm::generate_secret_key(const Caller& c, const InnerRequest& r) {
    // 24-byte block: mechanism u32 BE at 20; then the template (its size record gives the key
    // length in bytes). Reply: the new key's handle u64 BE.
    const Bytes& d = r.data;
    if (d.size() < 24) return {rc::invalid_input, {}};
    auto t = read_template_block(d, 24);
    if (!t) return {rc::invalid_input, {}};
    auto key = std::make_shared<KeyObject>();
    key->object_class = key_class::secret_key;
    std::size_t min_size = 0;
    std::size_t max_size = 0;
    switch (get_be32(&d[20])) {
        case mech_aes_keygen:
            key->algorithm = KeyAlgorithm::aes;
            min_size = 16;
            max_size = 32;
            break;
        case mech_des3_keygen:
            key->algorithm = KeyAlgorithm::des3;
            min_size = max_size = 24;
            break;
        case mech_generic_keygen:
            key->algorithm = KeyAlgorithm::generic_secret;
            min_size = 1;
            max_size = max_generic_secret;
            break;
        default:
            return {rc::invalid_mechanism, {}};
    }
    auto size = template_number(t->records, attr::size);
    if (!size) return {rc::template_inconsistent, {}};
    // For AES the range 16 to 32 and the multiple of 8 together leave 16, 24 and 32 bytes. The
    // range check also bounds the allocation made by resize below.
    if (*size < min_size || *size > max_size ||
        (key->algorithm == KeyAlgorithm::aes && *size % 8 != 0))
        return {rc::key_size_range, {}};
    if (auto applied = apply_template(*key, t->records); !applied) return {applied.error(), {}};
    key->secret.resize(*size);
    if (RAND_priv_bytes_ex(libctx_, key->secret.data(), key->secret.size(), 0) != 1)
        return {rc::invalid_input, {}};
    key->owner = c.user_id;
    // Must follow apply_template, which supplies the token attribute. A template without a token
    // record gets a persistent handle, and one that sets token to false gets a session handle.
    key->handle = new_handle(key->allows(attr::token) || !key->attribute(attr::token));
    fill_standard_attributes(*key);
    return store_new_key(std::move(key));
}

Hsm::Reply Hsm::generate_key_pair(const Caller& c, const InnerRequest& r) {
    // 28-byte block: mechanism u32 BE at 20; the public template, then the private template.
    // RSA takes modulus bits and public exponent, EC its curve as the curve's number in the
    // modulus-bits record, ML-DSA its security level (2, 3, 5) there. Reply: public key handle u64
    // BE, private key handle u64 BE, zeros to 984 bytes with the response header.
    const Bytes& d = r.data;
    if (d.size() < 28) return {rc::invalid_input, {}};
    // The private template starts where the public one ends, so the second read depends on the
    // first. If the first fails the second is skipped, and the single test of priv_t covers both.
    auto pub_t = read_template_block(d, 28);
    auto priv_t = pub_t ? read_template_block(d, pub_t->end) : std::nullopt;
    if (!priv_t) return {rc::invalid_input, {}};
    // The public template wins when both carry the record, and the private one is only a fallback.
    auto from_either = [&](std::uint32_t id) {
        auto v = template_number(pub_t->records, id);
        return v ? v : template_number(priv_t->records, id);
    };
    std::shared_ptr<EVP_PKEY> pkey;
    std::optional<crypto::MlDsaPair> ml_dsa;
    std::uint32_t mechanism = get_be32(&d[20]);
    if (mechanism == mech_ml_dsa_keygen) {
        auto level = from_either(attr::modulus_bits);
        if (!level) return {rc::template_inconsistent, {}};
        ml_dsa = crypto::ml_dsa_generate(*level);
        if (!ml_dsa) return {rc::attribute_value_invalid, {}};
    } else if (mechanism == mech_rsa_keygen) {
        auto bits = from_either(attr::modulus_bits);
        if (!bits) return {rc::template_inconsistent, {}};
        if (*bits < 1024 || *bits > 4096 || *bits % 8 != 0) return {rc::key_size_range, {}};
        // A missing exponent means 65537. Even values and those below 3 are refused before OpenSSL
        // is asked.
        std::uint64_t e = from_either(attr::public_exponent).value_or(65537);
        if (e < 3 || e % 2 == 0) return {rc::attribute_value_invalid, {}};
        pkey = generate_rsa(libctx_, *bits, e);
    } else if (mechanism == mech_ec_keygen) {
        auto nid = from_either(attr::modulus_bits);
        if (!nid) return {rc::template_inconsistent, {}};
        if (*nid == NID_ED25519) {
            pkey = own_pkey(EVP_PKEY_Q_keygen(libctx_, nullptr, "ED25519"));
        } else if (const char* group = curve_group(*nid)) {
            pkey = own_pkey(EVP_PKEY_Q_keygen(libctx_, nullptr, "EC", group));
        } else {
            return {rc::attribute_value_invalid, {}};
        }
    } else {
        return {rc::invalid_mechanism, {}};
    }
    std::shared_ptr<EVP_PKEY> pub_only;
    if (!ml_dsa) {
        if (!pkey || !pkey.get()) return {rc::invalid_input, {}};
        // Going through the public PEM yields a separate EVP_PKEY without the private part, so the
        // public key object cannot expose it. ML-DSA skips this step because its pair has no
        // EVP_PKEY.
        pub_only = read_public_key_pem(libctx_, public_key_pem(pkey.get()));
        if (!pub_only) return {rc::invalid_input, {}};
    }
    const KeyAlgorithm algorithm = ml_dsa ? KeyAlgorithm::ml_dsa : algorithm_of(pkey.get());

    // Builds one half of the pair. Each half takes its rights and its token setting from its own
    // template, so one can be a session key while the other is persistent.
    auto make = [&](std::uint32_t cls, std::shared_ptr<EVP_PKEY> k,
                    const Template& t) -> std::expected<std::shared_ptr<KeyObject>, std::uint32_t> {
        auto key = std::make_shared<KeyObject>();
        key->object_class = cls;
        key->algorithm = algorithm;
        key->pkey = std::move(k);
        key->owner = c.user_id;
        if (auto applied = apply_template(*key, t); !applied)
            return std::unexpected(applied.error());
        key->handle = new_handle(key->allows(attr::token) || !key->attribute(attr::token));
        return key;
    };
    auto pub = make(key_class::public_key, pub_only, pub_t->records);
    if (!pub) return {pub.error(), {}};
    auto priv = make(key_class::private_key, pkey, priv_t->records);
    if (!priv) return {priv.error(), {}};
    (*pub)->partner = (*priv)->handle;
    (*priv)->partner = (*pub)->handle;
    // ML-DSA objects have a null pkey and keep their material in secret: the encoded public key in
    // one half and the private seed in the other.
    if (ml_dsa) {
        (*pub)->secret = std::move(ml_dsa->public_key);
        (*priv)->secret = std::move(ml_dsa->private_seed);
    }
    if ((*priv)->algorithm == KeyAlgorithm::ed25519) {
        // n is both input and output for OpenSSL: it must hold the buffer size before the call.
        // The raw 32-byte Ed25519 key is kept in secret beside pkey.
        std::size_t n = 32;
        (*priv)->secret.resize(n);
        EVP_PKEY_get_raw_private_key(pkey.get(), (*priv)->secret.data(), &n);
    }
    fill_standard_attributes(**pub);
    fill_standard_attributes(**priv);
    Bytes out(key_pair_reply_size, 0);
    put_be64(&out[0], (*pub)->handle);
    put_be64(&out[8], (*priv)->handle);
    // Partner handles, key material and standard attributes are all set before this point, because
    // other commands can find a key as soon as it is inserted.
    if (!keys_.insert(*pub) || !keys_.insert(*priv)) return {rc::invalid_object, {}};
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::create_public_key(const Caller& c, const InnerRequest& r) {
    // 20-byte block, the template, the key length u32 BE and the key: a DER
    // SubjectPublicKeyInfo; for EC also the point alone (curve in the modulus-bits record),
    // for Ed25519 the 32-byte key, for RSA the modulus alone (exponent in the template). Reply: the
    // new key's handle u64 BE.
    const Bytes& d = r.data;
    auto t = read_template_block(d, 20);
    if (!t || d.size() - t->end < 4) return {rc::invalid_input, {}};
    std::size_t length = get_be32(&d[t->end]);
    if (d.size() - t->end - 4 < length) return {rc::invalid_input, {}};
    std::span<const std::uint8_t> bytes(d.data() + t->end + 4, length);
    auto type = template_number(t->records, attr::key_type);
    if (!type || (*type != key_type::rsa && *type != key_type::ec))
        return {rc::template_inconsistent, {}};
    // The decoder moves the pointer it is given, so it gets this copy, and bytes still marks the
    // start for the fallbacks below.
    const std::uint8_t* p = bytes.data();
    std::shared_ptr<EVP_PKEY> pkey;
    if (EVP_PKEY* k = d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(bytes.size()), libctx_, nullptr))
        pkey = own_pkey(k);
    auto nid = template_number(t->records, attr::modulus_bits);
    // An RSA public key may also come as its modulus alone, the exponent in the template.
    if (!pkey && *type == key_type::rsa) {
        if (auto e = template_exponent(t->records)) pkey = rsa_key_from_parts(libctx_, bytes, *e);
    }
    if (!pkey && *type == key_type::ec && nid) {
        if (*nid == NID_ED25519 && bytes.size() == 32) {
            if (EVP_PKEY* k = EVP_PKEY_new_raw_public_key_ex(libctx_, "ED25519", nullptr,
                                                             bytes.data(), bytes.size()))
                pkey = own_pkey(k);
        } else if (const char* group = curve_group(*nid)) {
            pkey = ec_public_key(libctx_, group, bytes);
        }
    }
    if (!pkey) return {rc::attribute_value_invalid, {}};
    auto key = std::make_shared<KeyObject>();
    key->object_class = key_class::public_key;
    key->algorithm = algorithm_of(pkey.get());
    key->pkey = std::move(pkey);
    key->owner = c.user_id;
    if (auto applied = apply_template(*key, t->records); !applied) return {applied.error(), {}};
    // Set after apply_template so that it replaces any value the template gave: an imported key
    // was not generated here.
    key->attributes[attr::local] = bool_text(false);
    key->handle = new_handle(key->allows(attr::token) || !key->attribute(attr::token));
    fill_standard_attributes(*key);
    return store_new_key(std::move(key));
}

}  // namespace kestrion_hsm_sim
