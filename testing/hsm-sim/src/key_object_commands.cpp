// Commands that read or end a key object as a whole: key information (0x10), public-key export
// (0x1F), all attributes in their binary form (0x21 size, 0x22 values), tombstone (0x2D) and
// the key hash (0x34). Like the other key commands they run without the HSM's state lock.
// Layouts are in PROTOCOL.md.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "hsm.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::size_t key_info_size = 56;  // after the response header: 72 bytes in all
constexpr std::size_t max_shared_users = 7;
constexpr std::uint8_t hash_sha256 = 3;

// Attributes the binary form carries as one byte.
bool one_byte_attribute(std::uint32_t id) {
    switch (id) {
        case attr::object_class:
        case attr::key_type:
        case attr::token:
        case attr::private_object:
        case attr::trusted:
        case attr::sensitive:
        case attr::encrypt:
        case attr::decrypt:
        case attr::wrap:
        case attr::unwrap:
        case attr::sign:
        case attr::sign_recover:
        case attr::verify:
        case attr::verify_recover:
        case attr::derive:
        case attr::extractable:
        case attr::local:
        case attr::never_extractable:
        case attr::always_sensitive:
        case attr::modifiable:
        case attr::destroyable:
        case attr::wrap_with_trusted:
            return true;
        default:
            return false;
    }
}

std::uint64_t text_number(const Bytes& text) {
    std::uint64_t v = 0;
    for (std::uint8_t ch : text) {
        if (ch < '0' || ch > '9') break;
        v = v * 10 + (ch - '0');
    }
    return v;
}

// The public key as the HSM exports it: EC keys their uncompressed point, Ed25519 keys the
// 32-byte key, RSA keys a DER SubjectPublicKeyInfo.
std::optional<Bytes> exported_public_key(const KeyObject& key) {
    if (!key.pkey) return std::nullopt;
    if (key.algorithm == KeyAlgorithm::ec || key.algorithm == KeyAlgorithm::ed25519) {
        std::size_t n = 0;
        if (EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                            &n) != 1)
            return std::nullopt;
        Bytes out(n);
        if (EVP_PKEY_get_octet_string_param(key.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                            out.size(), &n) != 1)
            return std::nullopt;
        out.resize(n);
        return out;
    }
    int n = i2d_PUBKEY(key.pkey.get(), nullptr);
    if (n <= 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(n));
    std::uint8_t* p = out.data();
    if (i2d_PUBKEY(key.pkey.get(), &p) != n) return std::nullopt;
    return out;
}

// What the key hash covers: the secret value (the seed of an Ed25519 private key), else the
// DER private key, else the DER public key. Equal keys on two HSMs give equal hashes.
std::optional<Bytes> key_material(const KeyObject& key) {
    if (!key.secret.empty()) return key.secret;
    if (!key.pkey) return std::nullopt;
    if (key.object_class == key_class::private_key) {
        int n = i2d_PrivateKey(key.pkey.get(), nullptr);
        if (n <= 0) return std::nullopt;
        Bytes out(static_cast<std::size_t>(n));
        std::uint8_t* p = out.data();
        if (i2d_PrivateKey(key.pkey.get(), &p) != n) return std::nullopt;
        return out;
    }
    int n = i2d_PUBKEY(key.pkey.get(), nullptr);
    if (n <= 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(n));
    std::uint8_t* p = out.data();
    if (i2d_PUBKEY(key.pkey.get(), &p) != n) return std::nullopt;
    return out;
}

void put_record(Bytes& out, std::uint32_t id, std::span<const std::uint8_t> value) {
    std::size_t at = out.size();
    out.resize(at + 8 + value.size());
    put_be32(&out[at], id);
    put_be32(&out[at + 4], static_cast<std::uint32_t>(value.size()));
    std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
}

// The attribute records of the binary form: one-byte booleans, class and key type; modulus bits
// and size as u32 BE; byte strings as held. EC and Ed25519 keys report their curve in the
// modulus bits (its OpenSSL number) and their point in the modulus, as the HSM does; the EC
// parameters and point records and the secret value are not sent.
std::pair<Bytes, std::uint32_t> binary_attributes(const KeyObject& key) {
    Bytes out;
    std::uint32_t count = 0;
    bool curve_key = key.algorithm == KeyAlgorithm::ec || key.algorithm == KeyAlgorithm::ed25519;
    for (const auto& [id, value] : key.attributes) {
        if (id == attr::value || id == attr::ec_params || id == attr::ec_point) continue;
        if (one_byte_attribute(id)) {
            Bytes b{static_cast<std::uint8_t>(text_number(value))};
            put_record(out, id, b);
        } else if (id == attr::modulus_bits || id == attr::size) {
            Bytes b(4);
            put_be32(b.data(), static_cast<std::uint32_t>(text_number(value)));
            put_record(out, id, b);
        } else {
            put_record(out, id, value);
        }
        ++count;
    }
    if (curve_key) {
        if (auto point = exported_public_key(key)) {
            put_record(out, attr::modulus, *point);
            ++count;
        }
    }
    return {std::move(out), count};
}

}  // namespace

Hsm::Reply Hsm::key_info(const Caller& c, const InnerRequest& r) {
    // 32-byte block: mode word at 8 (2: with the M value), the handle's low 27 bits at 24.
    // Reply: list count, user byte (users holding the key, owner included, in the high four
    // bits), 2 zero bytes, 8 u32 BE, owner u16 BE, 7 shared user ids u16 BE, M value, zero fill.
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]) & short_handle_mask);
    if (!key) return {key.error(), {}};
    Bytes out(key_info_size, 0);
    std::size_t shared = std::min((*key)->shared_with.size(), max_shared_users);
    out[1] = static_cast<std::uint8_t>((1 + shared) << 4);
    put_be16(&out[36], static_cast<std::uint16_t>((*key)->owner));
    for (std::size_t i = 0; i < shared; ++i) put_be16(&out[38 + 2 * i], (*key)->shared_with[i]);
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::export_public_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block: the full key handle at 24. Reply: the key bytes, their length in the
    // response header's buffer-size word.
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    if ((*key)->object_class == key_class::secret_key) return {rc::key_type_inconsistent, {}};
    auto bytes = exported_public_key(**key);
    if (!bytes) return {rc::key_type_inconsistent, {}};
    if (r.rlen < 16 + bytes->size())
        return {rc::result_size,
                headed_reply(rc::result_size, static_cast<std::uint32_t>(bytes->size()), {}), true};
    return {rc::ok, std::move(*bytes)};
}

Hsm::Reply Hsm::get_all_attributes(const Caller& c, const InnerRequest& r) {
    // 32-byte block: flag word at 16, key at 24. Reply (0x22): 8 zero bytes, record count u32
    // BE, records size u32 BE, the records. 0x21, or a 0x22 whose rlen cannot hold the reply,
    // is answered RET_RESULT_SIZE with the size the caller must ask for (u32 BE).
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    auto [records, count] = binary_attributes(**key);
    auto needed = static_cast<std::uint32_t>(16 + records.size());
    if (r.opcode == 0x21 || r.rlen < 16u + needed) {
        Bytes size(4);
        put_be32(size.data(), needed);
        return {rc::result_size, headed_reply(rc::result_size, needed, size), true};
    }
    Bytes out(16, 0);
    put_be32(&out[8], count);
    put_be32(&out[12], static_cast<std::uint32_t>(records.size()));
    out.insert(out.end(), records.begin(), records.end());
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::tombstone_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block as delete. The key stays, marked: no command finds or uses it any more.
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_to_destroy(c, d);
    if (!key) return {key.error(), {}};
    auto marked = std::make_shared<KeyObject>(**key);
    marked->tombstoned = true;
    keys_.replace(std::move(marked));
    return {};
}

Hsm::Reply Hsm::key_hash(const Caller& c, const InnerRequest& r) {
    // 40-byte block: hash version at 0 (0), key at 24, hash type byte at 32 (3: SHA-256).
    const Bytes& d = r.data;
    if (d.size() < 40 || get_be64(&d[0]) != 0 || d[32] != hash_sha256)
        return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    if (r.rlen < 16 + 32) return {rc::result_size, headed_reply(rc::result_size, 32, {}), true};
    auto material = key_material(**key);
    if (!material) return {rc::invalid_input, {}};
    Bytes digest(32);
    unsigned int n = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(libctx_, "SHA2-256", ""),
                                                       &EVP_MD_free);
    bool ok = md && EVP_Digest(material->data(), material->size(), digest.data(), &n, md.get(),
                               nullptr) == 1;
    OPENSSL_cleanse(material->data(), material->size());
    if (!ok) return {rc::invalid_input, {}};
    return {rc::ok, std::move(digest)};
}

}  // namespace kestrion_hsm_sim
