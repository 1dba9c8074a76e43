// The keys of one simulated HSM: real OpenSSL keys (in the simulator's own library context) with
// the attributes the HSM reports for them. Key objects are immutable once stored and shared by
// pointer: a command looks a key up, drops the store's lock and computes with the key while
// other commands change the store. A change of a key's attributes stores a new object.
//
// The API for command handlers (key commands here, cryptographic commands elsewhere):
//   std::shared_ptr<const KeyObject> key = hsm.keys().find(handle);
//   key->pkey        the EVP_PKEY (private keys: the pair; public keys: the public half)
//   key->secret      symmetric value, or the 32-byte Ed25519 seed (with pkey also set)
//   key->allows(attr::sign), key->number(attr::modulus_bits), key->algorithm, key->owner
// and `Hsm::key_for_use` (hsm.hpp) for the checks every command makes (login, handle, rights).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wire.hpp"

namespace kestrion_hsm_sim {

// HSM attribute ids (template records: id u32 BE, length u32 BE, value).
namespace attr {
inline constexpr std::uint32_t object_class = 0x000;
inline constexpr std::uint32_t token = 0x001;
inline constexpr std::uint32_t private_object = 0x002;
inline constexpr std::uint32_t label = 0x003;
inline constexpr std::uint32_t value = 0x011;
inline constexpr std::uint32_t trusted = 0x086;
inline constexpr std::uint32_t key_type = 0x100;
inline constexpr std::uint32_t id = 0x102;
inline constexpr std::uint32_t sensitive = 0x103;
inline constexpr std::uint32_t encrypt = 0x104;
inline constexpr std::uint32_t decrypt = 0x105;
inline constexpr std::uint32_t wrap = 0x106;
inline constexpr std::uint32_t unwrap = 0x107;
inline constexpr std::uint32_t sign = 0x108;
inline constexpr std::uint32_t sign_recover = 0x109;
inline constexpr std::uint32_t verify = 0x10A;
inline constexpr std::uint32_t verify_recover = 0x10B;
inline constexpr std::uint32_t derive = 0x10C;
inline constexpr std::uint32_t modulus = 0x120;
inline constexpr std::uint32_t modulus_bits = 0x121;
inline constexpr std::uint32_t public_exponent = 0x122;
inline constexpr std::uint32_t size = 0x161;
inline constexpr std::uint32_t extractable = 0x162;
inline constexpr std::uint32_t local = 0x163;
inline constexpr std::uint32_t never_extractable = 0x164;
inline constexpr std::uint32_t always_sensitive = 0x165;
inline constexpr std::uint32_t modifiable = 0x170;
inline constexpr std::uint32_t access = 0x171;
inline constexpr std::uint32_t destroyable = 0x172;
inline constexpr std::uint32_t check_value = 0x173;
inline constexpr std::uint32_t ec_params = 0x180;
inline constexpr std::uint32_t ec_point = 0x181;
inline constexpr std::uint32_t wrap_with_trusted = 0x210;
}  // namespace attr

// Object classes and key types as the HSM numbers them.
namespace key_class {
inline constexpr std::uint32_t public_key = 2;
inline constexpr std::uint32_t private_key = 3;
inline constexpr std::uint32_t secret_key = 4;
}  // namespace key_class
namespace key_type {
inline constexpr std::uint32_t rsa = 0;
inline constexpr std::uint32_t ec = 3;
inline constexpr std::uint32_t generic_secret = 16;
inline constexpr std::uint32_t des3 = 21;
inline constexpr std::uint32_t aes = 31;
inline constexpr std::uint32_t ml_dsa = 49;
}  // namespace key_type

// Handle bit of a session (ephemeral) key.
inline constexpr std::uint64_t session_key_bit = 0x20000;
// Key information, delete, tombstone and share carry only the handle's low 27 bits.
inline constexpr std::uint64_t short_handle_mask = 0x07FFFFFF;

// ML-DSA keys hold no EVP_PKEY: the private half keeps its security level byte and seed in
// `secret`, the public half the public key.
enum class KeyAlgorithm { rsa, rsa_pss, ec, ed25519, aes, des3, generic_secret, ml_dsa };

// Contexts of one key made ready for a use (a signature scheme with its parameters), kept
// between commands: making one looks the algorithm up in OpenSSL's shared tables, which costs
// more than a P-256 signature when many threads do it. A copy of a key starts without any.
class KeyContexts {
  public:
    KeyContexts() = default;
    KeyContexts(const KeyContexts&) {}
    KeyContexts& operator=(const KeyContexts&) { return *this; }
    ~KeyContexts();
    // A context kept for `use`, or null; the caller owns it until it gives it back.
    EVP_PKEY_CTX* take(std::uint32_t use) const;
    // Kept for the next command (freed when enough are kept already).
    void give_back(std::uint32_t use, EVP_PKEY_CTX* ctx) const;

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::uint32_t, EVP_PKEY_CTX*>> free_;
};

struct KeyObject {
    std::uint64_t handle = 0;
    std::uint64_t partner = 0;  // the other half of a key pair; 0 for secret keys
    std::uint32_t object_class = 0;
    KeyAlgorithm algorithm = KeyAlgorithm::aes;
    std::uint32_t owner = 0;                 // user id of the owner; 0: made by the simulator
    std::vector<std::uint16_t> shared_with;  // user ids the owner shared it with
    bool tombstoned = false;
    // Attribute values as the HSM returns them (numbers and booleans as decimal text).
    std::map<std::uint32_t, wire::Bytes> attributes;
    std::shared_ptr<EVP_PKEY> pkey;
    wire::Bytes secret;
    KeyContexts contexts;  // of `pkey`

    bool session_key() const { return (handle & session_key_bit) != 0; }
    std::uint32_t hsm_key_type() const;
    // A boolean attribute set to "1".
    bool allows(std::uint32_t attribute) const;
    std::optional<std::uint64_t> number(std::uint32_t attribute) const;
    const wire::Bytes* attribute(std::uint32_t id) const;
    // Whether `user` (a logged-in user's id) may use the key: owner, shared with, or everybody's
    // when the simulator made it.
    bool usable_by(std::uint32_t user) const;
};
using KeyPtr = std::shared_ptr<const KeyObject>;

class KeyStore {
  public:
    KeyPtr find(std::uint64_t handle) const;
    // False when the handle is taken.
    bool insert(KeyPtr key);
    void replace(KeyPtr key);
    bool erase(std::uint64_t handle);
    std::vector<KeyPtr> snapshot() const;  // in handle order
    std::size_t size() const;
    // Called after every change of a persistent key (not of session keys), outside the lock.
    void set_on_change(std::function<void()> f);

  private:
    void changed(std::uint64_t handle);

    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, KeyPtr> keys_;
    std::function<void()> on_change_;
};

// Key handles are drawn for the whole cluster, so that a key has the same handle on every HSM.
// Persistent handles never have the session bit; session handles always do.
class HandleSource {
  public:
    std::uint64_t next_persistent();
    std::uint64_t next_session();
    std::uint64_t peek() const { return next_.load(); }
    void restore(std::uint64_t next);

  private:
    std::atomic<std::uint64_t> next_{0x410101};
};

// The attribute value forms.
wire::Bytes number_text(std::uint64_t v);
wire::Bytes bool_text(bool v);

// The standard attributes of a key made from real material: class, type, size or modulus,
// EC parameters and point, the default rights for its class.
void fill_standard_attributes(KeyObject& key);

// A key pair for one of the key-file types (rsa1024, rsa2048, rsa3072, rsa4096, rsapss2048,
// ec-p224, ec-p256, ec-p384, ec-p521, ec-secp256k1, ed25519): private and public key objects with
// fresh handles.
struct KeyPairObjects {
    KeyPtr private_key;
    KeyPtr public_key;
};
std::expected<KeyPairObjects, std::string> generate_named_key_pair(OSSL_LIB_CTX* libctx,
                                                                   const std::string& type,
                                                                   const std::string& label,
                                                                   HandleSource& handles);
bool valid_key_file_type(const std::string& type);

// The private number that names an HSM key: the pattern EA FC FC EE (once for EC and Ed25519,
// twice for RSA), the handle little-endian, then whole patterns up to at most `length` bytes.
wire::Bytes key_reference(std::size_t length, std::uint64_t handle, bool rsa);

// Key material in and out of the state file and masked objects.
std::string private_key_pem(EVP_PKEY* key);
std::string public_key_pem(EVP_PKEY* key);
std::shared_ptr<EVP_PKEY> read_private_key_pem(OSSL_LIB_CTX* libctx, const std::string& pem);
std::shared_ptr<EVP_PKEY> read_public_key_pem(OSSL_LIB_CTX* libctx, const std::string& pem);
std::shared_ptr<EVP_PKEY> own_pkey(EVP_PKEY* key);

}  // namespace kestrion_hsm_sim
