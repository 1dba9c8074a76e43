/*
 * Builds one symmetric key object from a type name: a table row gives its algorithm and length,
 * and the secret is the caller's value or fresh random bytes. The key is returned without entering
 * any key store; the caller inserts it.
 */
#include "secret_keys.hpp"

#include <openssl/rand.h>

#include <memory>
#include <string>

namespace kestrion_hsm_sim {

namespace {

struct SecretType {
    const char* name;
    KeyAlgorithm algorithm;
    std::size_t bytes;
};

constexpr SecretType secret_types[] = {
    {"aes128", KeyAlgorithm::aes, 16},
    {"aes192", KeyAlgorithm::aes, 24},
    {"aes256", KeyAlgorithm::aes, 32},
    {"des3", KeyAlgorithm::des3, 24},
    {"generic-secret", KeyAlgorithm::generic_secret, 32},
};

}  // namespace

std::expected<KeyPtr, std::string> generate_named_secret_key(
    OSSL_LIB_CTX* libctx, const std::string& type, const std::string& label, HandleSource& handles,
    const wire::Bytes* value, bool session) {
    const SecretType* t = nullptr;
    for (const auto& s : secret_types)
        if (type == s.name) t = &s;
    if (!t)
        return std::unexpected("unknown secret key type " + type +
                               " (aes128, aes192, aes256, des3, generic-secret)");
    // Checked before a handle is drawn, so a refused request uses none up. An aes192 key takes
    // exactly 24 bytes, and an empty but non-null value is refused too.
    if (value && value->size() != t->bytes)
        return std::unexpected("a " + type + " key takes " + std::to_string(t->bytes) + " bytes");
    auto key = std::make_shared<KeyObject>();
    key->handle = session ? handles.next_session() : handles.next_persistent();
    key->object_class = key_class::secret_key;
    key->algorithm = t->algorithm;
    key->secret.resize(t->bytes);
    // The assignment replaces the sized buffer, so only the length check above keeps the secret at
    // the type's length.
    if (value)
        key->secret = *value;
    else if (RAND_priv_bytes_ex(libctx, key->secret.data(), key->secret.size(), 0) != 1)
        return std::unexpected("no random bytes for the key");
    wire::Bytes l(label.begin(), label.end());
    // The stored label counts its terminating zero: "k1" becomes three bytes, and an empty label
    // one.
    l.push_back(0);
    key->attributes[attr::label] = std::move(l);
    fill_standard_attributes(*key);
    return key;
}

}  // namespace kestrion_hsm_sim
