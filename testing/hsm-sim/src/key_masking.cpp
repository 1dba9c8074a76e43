// Masked keys: extract (0xF0) seals a key object under the cluster's masking key, insert (0xF1)
// opens such a blob on another HSM of the cluster and stores the key there under the handle it
// had, or under a forced one. This is how a new key reaches the other HSMs. Layouts are in
// PROTOCOL.md.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hsm.hpp"
#include "key_state.hpp"
#include "masking.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

// Masked key record: magic "KMK1", the key's text length u32 BE, the key in the state file's
// form, zero fill to whole 16-byte blocks.
constexpr std::uint32_t key_record_magic = 0x4B4D4B31;  // "KMK1"
constexpr std::uint8_t key_blob_context[] = {'k', 's', 'i', 'm', '-', 'k', 'e', 'y'};
constexpr std::size_t max_masked_object = 8192;

bool same_key(const KeyObject& a, const KeyObject& b) {
    if (a.object_class != b.object_class || a.algorithm != b.algorithm) return false;
    if (a.secret.size() != b.secret.size() ||
        CRYPTO_memcmp(a.secret.data(), b.secret.data(), a.secret.size()) != 0)
        return false;
    if (static_cast<bool>(a.pkey) != static_cast<bool>(b.pkey)) return false;
    return !a.pkey || EVP_PKEY_eq(a.pkey.get(), b.pkey.get()) == 1;
}

}  // namespace

Hsm::Reply Hsm::extract_masked_key(const Caller& c, const InnerRequest& r) {
    // 40-byte block: object selector byte at 16 (0: a key), form bit at 20, key at 24. Reply:
    // blob length u32 BE, the blob.
    const Bytes& d = r.data;
    if (d.size() < 40 || d[16] != 0) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    std::string text = key_text(**key);
    Bytes record(8 + text.size());
    put_be32(&record[0], key_record_magic);
    put_be32(&record[4], static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), record.begin() + 8);
    OPENSSL_cleanse(text.data(), text.size());
    record.resize((record.size() + 15) / 16 * 16, 0);
    auto blob = seal_masked(libctx_, masking_key_, key_blob_context, record);
    OPENSSL_cleanse(record.data(), record.size());
    if (!blob || blob->size() > max_masked_object) return {rc::invalid_input, {}};
    if (r.rlen < 20 + blob->size())
        return {rc::result_size,
                headed_reply(rc::result_size, static_cast<std::uint32_t>(4 + blob->size()), {}),
                true};
    Bytes out(4);
    put_be32(out.data(), static_cast<std::uint32_t>(blob->size()));
    out.insert(out.end(), blob->begin(), blob->end());
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::insert_masked_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block: force u32 BE at 16, target handle at 24; blob length u32 BE; the blob.
    // Reply: the key's handle u64 BE.
    (void)c;  // any logged-in user may insert (checked before)
    const Bytes& d = r.data;
    if (d.size() < 36) return {rc::invalid_input, {}};
    std::size_t length = get_be32(&d[32]);
    if (d.size() < 36 + length || length < masked_overhead || (length - 8) % 16 != 0 ||
        length > max_masked_object)
        return {rc::invalid_input, {}};
    bool force = get_be32(&d[16]) != 0;
    std::uint64_t target = get_be64(&d[24]);
    auto record =
        open_masked(libctx_, masking_key_, key_blob_context, std::span(d).subspan(36, length));
    if (!record) return {rc::invalid_object, {}};
    KeyPtr inserted;
    if (record->size() >= 8 && get_be32(record->data()) == key_record_magic &&
        get_be32(&(*record)[4]) <= record->size() - 8) {
        std::string_view text(reinterpret_cast<const char*>(record->data() + 8),
                              get_be32(&(*record)[4]));
        inserted = key_from_text(libctx_, text);
    }
    OPENSSL_cleanse(record->data(), record->size());
    if (!inserted) return {rc::invalid_object, {}};
    auto key = std::make_shared<KeyObject>(*inserted);
    key->tombstoned = false;
    if (force && target != 0) key->handle = target;
    std::uint64_t handle = key->handle;
    if (!keys_.insert(key)) {
        KeyPtr held = keys_.find(handle);
        // A tombstone marks a deletion on its way through the cluster: a copy from an HSM the
        // deletion has not reached yet must not bring the key back.
        if (held && held->tombstoned) return {rc::tombstoned, {}};
        // The same key again (a replication retried) is no change; another key under that
        // handle is never replaced.
        if (!held || !same_key(*held, *key)) return {rc::invalid_object_handle, {}};
    }
    {
        // A session key's mitigation: its copy back under its handle starts its records anew.
        std::lock_guard lock(mutex_);
        mitigated(handle);
    }
    Bytes out(8);
    put_be64(out.data(), handle);
    return {rc::ok, std::move(out)};
}

}  // namespace kestrion_hsm_sim
