/*
 * Creates key objects, keeps them by handle and converts their OpenSSL keys to and from PEM. A new
 * pair takes two handles from HandleSource, gets its key from OpenSSL, and becomes two KeyObjects
 * whose attributes fill_standard_attributes completes. KeyStore hands out shared pointers under a
 * reader/writer lock, so a key in use outlives its removal, and it runs a callback after a
 * persistent key changes. KeyContexts keeps idle OpenSSL contexts for reuse, each under the use it
 * was returned for.
 */
#include "key_store.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <mutex>

namespace kestrion_hsm_sim {

using wire::Bytes;

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// Big-endian without leading zero bytes: 65537 gives 01 00 01, and zero gives an empty string.
Bytes bn_bytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

std::optional<Bytes> pkey_bn(EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, so it must be freed here once its
    // bytes are copied.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::nullopt;
    Bytes out = bn_bytes(bn);
    BN_free(bn);
    return out;
}

// The DER object identifier of a curve, as the EC parameters attribute holds it.
Bytes curve_oid(int nid) {
    switch (nid) {
        case NID_X9_62_prime256v1:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        case NID_X9_62_prime192v1:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
        case NID_secp256k1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A};
        case NID_secp224r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
        case NID_secp384r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        case NID_secp521r1:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        case NID_ED25519:
            return {0x06, 0x03, 0x2B, 0x65, 0x70};
        // For a curve not listed, fill_standard_attributes stores this empty value as the EC
        // parameters.
        default:
            return {};
    }
}

// An EC point as the EC point attribute holds it: a DER OCTET STRING around the point.
Bytes der_octet_string(const Bytes& content) {
    Bytes out{0x04};
    // DER puts a length below 128 in one byte; longer ones get a byte that says how many length
    // bytes follow. A 65-byte P-256 point starts 04 41, a 133-byte P-521 point 04 81 85. The last
    // form reaches 65535 bytes.
    if (content.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

int curve_nid_of(EVP_PKEY* key) {
    // Ed25519 is tested first because such a key has no group name to read.
    if (EVP_PKEY_is_a(key, "ED25519")) return NID_ED25519;
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1)
        return NID_undef;
    // The name may be an OpenSSL short name such as prime256v1 or a NIST name such as P-256, so
    // both tables are tried.
    int nid = OBJ_sn2nid(group);
    return nid != NID_undef ? nid : EC_curve_nist2nid(group);
}

// One key type a caller can ask for by name. Bits are 0 for keys other than RSA, and the curve is
// null for keys other than EC.
struct NamedType {
    const char* name;
    KeyAlgorithm algorithm;
    int bits;           // RSA modulus size
    const char* curve;  // EC group name
};

// Also the list of valid names, since valid_key_file_type looks here. A row with an algorithm that
// generate_named_key_pair does not switch on would pass that check and then fail to generate.
constexpr NamedType named_types[] = {
    {"rsa1024", KeyAlgorithm::rsa, 1024, nullptr},  // a legacy key, below every OAEP-SHA-512 block
    {"rsa2048", KeyAlgorithm::rsa, 2048, nullptr},
    {"rsa3072", KeyAlgorithm::rsa, 3072, nullptr},
    {"rsa4096", KeyAlgorithm::rsa, 4096, nullptr},
    {"rsapss2048", KeyAlgorithm::rsa_pss, 2048, nullptr},
    {"ec-p224", KeyAlgorithm::ec, 0, "P-224"},
    {"ec-p256", KeyAlgorithm::ec, 0, "P-256"},
    {"ec-p384", KeyAlgorithm::ec, 0, "P-384"},
    {"ec-p521", KeyAlgorithm::ec, 0, "P-521"},
    {"ec-secp256k1", KeyAlgorithm::ec, 0, "secp256k1"},
    {"ed25519", KeyAlgorithm::ed25519, 0, nullptr},
};

const NamedType* named_type(const std::string& type) {
    // The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
    // valid.
    for (const auto& t : named_types)
        if (type == t.name) return &t;
    return nullptr;
}

// An RSA-PSS key restricted to SHA-256, MGF1 with SHA-256 and a 32-byte salt.
EVP_PKEY* generate_rsa_pss(OSSL_LIB_CTX* libctx, int bits) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(libctx, "RSA-PSS", nullptr));
    EVP_PKEY* key = nullptr;
    // The context must be initialised for key generation before the parameters are set. The chain
    // stops at the first step that fails, and the caller owns the key that comes back.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md_name(ctx.get(), "SHA256") != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx.get(), 32) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
        return nullptr;
    return key;
}

}  // namespace

// ------------------------------------------------------------------ key objects

std::uint32_t KeyObject::hsm_key_type() const {
    // RSA-PSS reports as RSA and Ed25519 as EC, so code that must tell them apart has to look at
    // the algorithm field.
    switch (algorithm) {
        case KeyAlgorithm::rsa:
        case KeyAlgorithm::rsa_pss:
            return key_type::rsa;
        case KeyAlgorithm::ec:
        case KeyAlgorithm::ed25519:
            return key_type::ec;
        case KeyAlgorithm::aes:
            return key_type::aes;
        case KeyAlgorithm::des3:
            return key_type::des3;
        case KeyAlgorithm::generic_secret:
            return key_type::generic_secret;
        case KeyAlgorithm::ml_dsa:
            return key_type::ml_dsa;
    }
    return key_type::generic_secret;
}

// The pointer leads into the attribute map: it is good only while the object lives and the entry
// stays.
const Bytes* KeyObject::attribute(std::uint32_t id) const {
    auto it = attributes.find(id);
    return it == attributes.end() ? nullptr : &it->second;
}

// Only the single character '1' grants the use. A missing or empty attribute, or a binary 1,
// counts as no.
bool KeyObject::allows(std::uint32_t id) const {
    const Bytes* v = attribute(id);
    return v && v->size() == 1 && (*v)[0] == '1';
}

std::optional<std::uint64_t> KeyObject::number(std::uint32_t id) const {
    const Bytes* v = attribute(id);
    // The largest 64-bit number has 20 decimal digits, so longer text is refused, as is empty
    // text.
    if (!v || v->empty() || v->size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint8_t c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        // "256" builds up as 2, 25, 256.
        n = n * 10 + (c - '0');
    }
    return n;
}

// Frees only the idle contexts; one that was taken and not given back belongs to its taker.
KeyContexts::~KeyContexts() {
    for (auto& [use, ctx] : free_) EVP_PKEY_CTX_free(ctx);
}

// The context leaves the list under the lock, so two threads cannot hold the same one. Null means
// none is idle for this use and the caller has to make its own.
EVP_PKEY_CTX* KeyContexts::take(std::uint32_t use) const {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->first != use) continue;
        EVP_PKEY_CTX* ctx = it->second;
        free_.erase(it);
        return ctx;
    }
    return nullptr;
}

// Takes ownership of the context: the caller must not touch it afterwards, as another thread may
// already have it or it may be freed.
void KeyContexts::give_back(std::uint32_t use, EVP_PKEY_CTX* ctx) const {
    // As many as commands can run on the key at once, give or take.
    constexpr std::size_t kept_at_most = 32;
    {
        std::lock_guard lock(mutex_);
        if (free_.size() < kept_at_most) {
            free_.emplace_back(use, ctx);
            return;
        }
    }
    // The list is full. The context is freed after the lock is released, so that other threads do
    // not wait for it.
    EVP_PKEY_CTX_free(ctx);
}

bool KeyObject::usable_by(std::uint32_t user) const {
    // Owner 0 opens the key to every user; otherwise the user must be the owner or on the shared
    // list.
    return owner == 0 || owner == user ||
           std::find(shared_with.begin(), shared_with.end(), user) != shared_with.end();
}

// Decimal characters with no terminator, the form KeyObject::number reads: 256 becomes the three
// bytes '2', '5', '6'.
Bytes number_text(std::uint64_t v) {
    std::string s = std::to_string(v);
    return Bytes(s.begin(), s.end());
}

Bytes bool_text(bool v) {
    return Bytes{static_cast<std::uint8_t>(v ? '1' : '0')};
}

// Class, algorithm, handle and key material must be set before this runs, as the defaults are
// derived from them. try_emplace keeps attributes the caller has already set, while the plain
// assignments further down overwrite, because those values must agree with the key itself.
void fill_standard_attributes(KeyObject& key) {
    auto& a = key.attributes;
    bool priv = key.object_class == key_class::private_key;
    bool pub = key.object_class == key_class::public_key;
    bool secret = key.object_class == key_class::secret_key;
    a.try_emplace(attr::object_class, number_text(key.object_class));
    a.try_emplace(attr::key_type, number_text(key.hsm_key_type()));
    a.try_emplace(attr::token, bool_text(!key.session_key()));
    a.try_emplace(attr::private_object, bool_text(!pub));
    a.try_emplace(attr::label, Bytes{});
    a.try_emplace(attr::id, Bytes{});
    a.try_emplace(attr::sensitive, bool_text(!pub));
    a.try_emplace(attr::extractable, bool_text(true));
    a.try_emplace(attr::local, bool_text(true));
    a.try_emplace(attr::never_extractable, bool_text(false));
    a.try_emplace(attr::always_sensitive, bool_text(!pub));
    a.try_emplace(attr::modifiable, bool_text(true));
    a.try_emplace(attr::destroyable, bool_text(true));
    a.try_emplace(attr::trusted, bool_text(false));
    a.try_emplace(attr::wrap_with_trusted, bool_text(false));
    bool rsa = key.algorithm == KeyAlgorithm::rsa || key.algorithm == KeyAlgorithm::rsa_pss;
    bool ec = key.algorithm == KeyAlgorithm::ec;
    a.try_emplace(attr::sign, bool_text(priv || secret));
    a.try_emplace(attr::verify, bool_text(pub || secret));
    // Of the key pairs only RSA encrypts and decrypts, the public half doing the first and the
    // private half the second. Secret keys get both.
    a.try_emplace(attr::encrypt, bool_text((pub && rsa) || secret));
    a.try_emplace(attr::decrypt, bool_text((priv && rsa) || secret));
    a.try_emplace(attr::wrap, bool_text(secret));
    a.try_emplace(attr::unwrap, bool_text(secret));
    // Private EC keys may derive, but Ed25519 keys may not: the ec flag does not cover them.
    a.try_emplace(attr::derive, bool_text((priv && ec) || secret));
    a.try_emplace(attr::sign_recover, bool_text(false));
    a.try_emplace(attr::verify_recover, bool_text(false));
    if (secret) {
        // The size is in bytes, so a 256-bit AES key gets "32".
        a[attr::size] = number_text(key.secret.size());
        return;
    }
    // Without an OpenSSL key there is nothing to read the remaining values from, and only the
    // defaults above are set.
    if (!key.pkey) return;
    EVP_PKEY* k = key.pkey.get();
    if (rsa) {
        if (auto n = pkey_bn(k, OSSL_PKEY_PARAM_RSA_N)) {
            a[attr::modulus] = *n;
            a[attr::modulus_bits] = number_text(static_cast<std::uint64_t>(EVP_PKEY_get_bits(k)));
        }
        if (auto e = pkey_bn(k, OSSL_PKEY_PARAM_RSA_E)) a[attr::public_exponent] = *e;
        return;
    }
    int nid = curve_nid_of(k);
    a[attr::ec_params] = curve_oid(nid);
    // The HSM reports an EC key's curve as the curve's number in the modulus-bits attribute.
    a[attr::modulus_bits] = number_text(static_cast<std::uint64_t>(nid));
    Bytes point;
    if (key.algorithm == KeyAlgorithm::ed25519) {
        std::size_t n = 32;
        point.resize(n);
        if (EVP_PKEY_get_raw_public_key(k, point.data(), &n) != 1) point.clear();
    } else {
        std::size_t n = 0;
        // The first call only asks for the length, the second fills the buffer. An uncompressed
        // P-256 point takes 65 bytes.
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
        point.resize(n);
        if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), n, &n) != 1)
            point.clear();
    }
    // A point that could not be read leaves the attribute out instead of storing an empty one.
    if (!point.empty()) a[attr::ec_point] = der_octet_string(point);
}

// ------------------------------------------------------------------ the store

KeyPtr KeyStore::find(std::uint64_t handle) const {
    // Many readers may search at once. The returned pointer keeps its object alive even if the key
    // is then replaced or erased.
    std::shared_lock lock(mutex_);
    auto it = keys_.find(handle);
    return it == keys_.end() ? nullptr : it->second;
}

// Returns false when the handle is taken, leaving the stored key as it was and running no
// callback.
bool KeyStore::insert(KeyPtr key) {
    // Read first, because the pointer is moved away below.
    std::uint64_t handle = key->handle;
    {
        // The lock has to end with this block: changed() locks the same mutex, which a thread must
        // not do while it already holds it.
        std::unique_lock lock(mutex_);
        if (!keys_.emplace(handle, std::move(key)).second) return false;
    }
    changed(handle);
    return true;
}

// Stores the key whether or not the handle exists. Readers holding the old pointer go on with the
// old object, which is why Hsm::tombstone_key changes a copy and swaps it in here.
void KeyStore::replace(KeyPtr key) {
    std::uint64_t handle = key->handle;
    {
        std::unique_lock lock(mutex_);
        keys_[handle] = std::move(key);
    }
    changed(handle);
}

bool KeyStore::erase(std::uint64_t handle) {
    {
        std::unique_lock lock(mutex_);
        // Nothing was removed, so no change is reported.
        if (keys_.erase(handle) == 0) return false;
    }
    changed(handle);
    return true;
}

// Copies the pointers, not the keys, so the caller can walk the list without the lock. Later
// inserts and removals do not show in it.
std::vector<KeyPtr> KeyStore::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<KeyPtr> out;
    out.reserve(keys_.size());
    for (const auto& [h, k] : keys_) out.push_back(k);
    return out;
}

std::size_t KeyStore::size() const {
    std::shared_lock lock(mutex_);
    return keys_.size();
}

void KeyStore::set_on_change(std::function<void()> f) {
    std::unique_lock lock(mutex_);
    on_change_ = std::move(f);
}

void KeyStore::changed(std::uint64_t handle) {
    // Session keys are not part of the saved state, so a change to one is not reported.
    if (handle & session_key_bit) return;
    std::function<void()> f;
    {
        std::shared_lock lock(mutex_);
        // The callback is copied under the lock and run without it, so it can call back into the
        // store, for example for a snapshot, without deadlock.
        f = on_change_;
    }
    if (f) f();
}

// The atomic step gives concurrent callers different numbers. Zero and values with the session bit
// set are skipped, since that bit marks session keys.
std::uint64_t HandleSource::next_persistent() {
    for (;;) {
        std::uint64_t h = next_.fetch_add(1);
        if ((h & session_key_bit) == 0 && h != 0) return h;
    }
}

std::uint64_t HandleSource::next_session() {
    // Both kinds of handle draw on one counter, so a session handle differs from the persistent
    // ones by more than its marker bit.
    return next_persistent() | session_key_bit;
}

// Only ever raises the counter: at 5, restoring 9 gives 9, and restoring 3 after that changes
// nothing. A failed exchange reloads cur, so the loop also ends when another thread has moved the
// counter far enough.
void HandleSource::restore(std::uint64_t next) {
    std::uint64_t cur = next_.load();
    while (cur < next && !next_.compare_exchange_weak(cur, next)) {
    }
}

// ------------------------------------------------------------------ key references

Bytes key_reference(std::size_t length, std::uint64_t handle, bool rsa) {
    // The layout is one pattern (two for RSA), the handle in eight bytes with the lowest first,
    // then patterns as fill. For EC with length 32 that is 4 + 8 + 5 * 4 = 32 bytes; for RSA with
    // 256 it is 8 + 8 + 60 * 4 = 256. The prefix and handle are written whatever the length, so
    // the result has at least 12 or 16 bytes.
    static constexpr std::uint8_t pattern[4] = {0xEA, 0xFC, 0xFC, 0xEE};
    std::size_t prefix = rsa ? 8 : 4;
    Bytes out;
    for (std::size_t i = 0; i < prefix; i += 4) out.insert(out.end(), pattern, pattern + 4);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
    std::size_t tail = length > prefix + 8 ? (length - prefix - 8) / 4 : 0;
    for (std::size_t i = 0; i < tail; ++i) out.insert(out.end(), pattern, pattern + 4);
    return out;
}

// ------------------------------------------------------------------ generation

bool valid_key_file_type(const std::string& type) {
    return named_type(type) != nullptr;
}

std::expected<KeyPairObjects, std::string> generate_named_key_pair(OSSL_LIB_CTX* libctx,
                                                                   const std::string& type,
                                                                   const std::string& label,
                                                                   HandleSource& handles) {
    const NamedType* t = named_type(type);
    if (!t) return std::unexpected("unknown key type " + type);
    // The handles are taken before the key is made because an Ed25519 seed contains the private
    // handle. If generation then fails, the two numbers stay unused.
    std::uint64_t public_handle = handles.next_persistent();
    std::uint64_t private_handle = handles.next_persistent();
    EVP_PKEY* raw = nullptr;
    switch (t->algorithm) {
        case KeyAlgorithm::rsa:
            raw = EVP_PKEY_Q_keygen(libctx, nullptr, "RSA", static_cast<std::size_t>(t->bits));
            break;
        case KeyAlgorithm::rsa_pss:
            raw = generate_rsa_pss(libctx, t->bits);
            break;
        case KeyAlgorithm::ec:
            raw = EVP_PKEY_Q_keygen(libctx, nullptr, "EC", t->curve);
            break;
        case KeyAlgorithm::ed25519: {
            // An Ed25519 private key file holds the 32-byte seed, and OpenSSL derives the public
            // key from it when it loads the file. So that the file both names the key and shows
            // its real public key, the key's seed is its own key reference (EC form).
            Bytes seed = key_reference(32, private_handle, false);
            raw = EVP_PKEY_new_raw_private_key_ex(libctx, "ED25519", nullptr, seed.data(),
                                                  seed.size());
            break;
        }
        default:
            break;
    }
    if (!raw) return std::unexpected("key generation failed for " + type);
    // From here the shared pointer owns the key, so the returns below need no cleanup.
    auto pkey = own_pkey(raw);
    // The trip through public PEM yields a separate key without the private part, so the public
    // object cannot expose it.
    auto pub_only = read_public_key_pem(libctx, public_key_pem(pkey.get()));
    if (!pub_only) return std::unexpected("public key export failed for " + type);

    // Builds one half of the pair. Each half stores the other's handle as its partner.
    auto make = [&](std::uint64_t handle, std::uint64_t partner, std::uint32_t cls,
                    std::shared_ptr<EVP_PKEY> key) {
        auto k = std::make_shared<KeyObject>();
        k->handle = handle;
        k->partner = partner;
        k->object_class = cls;
        k->algorithm = t->algorithm;
        k->pkey = std::move(key);
        if (!label.empty()) {
            Bytes l(label.begin(), label.end());
            // A label is stored with a closing zero byte, so "ca" becomes 63 61 00. It is set
            // before the defaults are filled in, which would otherwise leave it empty.
            l.push_back(0);
            k->attributes[attr::label] = std::move(l);
        }
        fill_standard_attributes(*k);
        return k;
    };
    auto priv = make(private_handle, public_handle, key_class::private_key, pkey);
    if (t->algorithm == KeyAlgorithm::ed25519) {
        // The seed is also kept as the secret value, which is what the key hash in key_material
        // then covers.
        priv->secret.resize(32);
        std::size_t n = 32;
        EVP_PKEY_get_raw_private_key(pkey.get(), priv->secret.data(), &n);
    }
    auto pub = make(public_handle, private_handle, key_class::public_key, pub_only);
    return KeyPairObjects{std::move(priv), std::move(pub)};
}

// ------------------------------------------------------------------ PEM forms

std::shared_ptr<EVP_PKEY> own_pkey(EVP_PKEY* key) {
    // Takes over the caller's reference; the raw pointer must not be freed separately.
    return std::shared_ptr<EVP_PKEY>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

namespace {
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied out while the BIO still exists.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

// No cipher is passed, so the PEM text holds the private key unencrypted. A failure gives an empty
// string.
std::string private_key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bio_text(bio.get());
}

std::string public_key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {};
    return bio_text(bio.get());
}

std::shared_ptr<EVP_PKEY> read_private_key_pem(OSSL_LIB_CTX* libctx, const std::string& pem) {
    // The BIO reads straight from the string's memory without copying, so the string must stay
    // unchanged until the key is parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* k =
        bio ? PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, nullptr, nullptr, libctx, nullptr)
            : nullptr;
    return k ? own_pkey(k) : nullptr;
}

std::shared_ptr<EVP_PKEY> read_public_key_pem(OSSL_LIB_CTX* libctx, const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* k =
        bio ? PEM_read_bio_PUBKEY_ex(bio.get(), nullptr, nullptr, nullptr, libctx, nullptr)
            : nullptr;
    // Text that holds no readable public key, including the empty string public_key_pem returns on
    // failure, ends here as null.
    return k ? own_pkey(k) : nullptr;
}

}  // namespace kestrion_hsm_sim
