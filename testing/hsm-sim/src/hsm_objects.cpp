// Objects that leave or enter a simulated HSM whole: masked users (extract 0x81, insert 0x82),
// random bytes (class 2, opcode 5), the server key-cache messages (types 4, 7, 19) and the
// persistent-key mitigation requests (type 20), which the simulator records so that tests can
// read back what arrived. Password verifiers live here too,
// since a masked user carries its verifier.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "hsm.hpp"
#include "masking.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint32_t rc_invalid_object = 0xA9;  // RET_INVALID_OBJECT
constexpr std::uint32_t rc_result_size = 0xB7;     // RET_RESULT_SIZE

constexpr std::size_t key_cache_record_size = 152;
constexpr std::size_t key_cache_kept = 4096;
constexpr std::size_t mitigation_record_size = 24;

// Masked user blob (masking.hpp): the 96-byte user record sealed, 120 bytes.
constexpr std::size_t user_record_size = 96;
constexpr std::size_t masked_user_size = user_record_size + masked_overhead;
constexpr std::uint32_t user_record_magic = 0x4B4D5531;  // "KMU1"
// Bound into the tag, so that a blob made for another kind of object does not open as a user.
constexpr std::uint8_t user_blob_context[] = {'k', 's', 'i', 'm', '-', 'u', 's', 'e', 'r'};

struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

std::optional<Bytes> open_user(OSSL_LIB_CTX* libctx, const std::array<std::uint8_t, 32>& key,
                               std::span<const std::uint8_t> blob) {
    if (blob.size() != masked_user_size) return {};
    auto record = open_masked(libctx, key, user_blob_context, blob);
    if (record && get_be32(record->data()) != user_record_magic) {
        OPENSSL_cleanse(record->data(), record->size());
        return {};
    }
    return record;
}

std::string record_name(const Bytes& record) {
    std::string name(reinterpret_cast<const char*>(&record[16]), 32);
    name.resize(std::strlen(name.c_str()));
    return name;
}

}  // namespace

// ------------------------------------------------------------------ password verifiers

PasswordVerifier Hsm::make_verifier(std::string_view password) const {
    PasswordVerifier v;
    RAND_bytes_ex(libctx_, v.salt.data(), v.salt.size(), 0);
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(libctx_, "SHA2-256", ""));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), v.salt.data(), v.salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), v.digest.data(), nullptr) != 1) {
        // A verifier no password matches: a fresh random digest.
        RAND_bytes_ex(libctx_, v.digest.data(), v.digest.size(), 0);
    }
    return v;
}

bool Hsm::verify_password(const PasswordVerifier& v, std::string_view password) const {
    PasswordVerifier probe = v;
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(libctx_, "SHA2-256", ""));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), v.salt.data(), v.salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), probe.digest.data(), nullptr) != 1)
        return false;
    return CRYPTO_memcmp(probe.digest.data(), v.digest.data(), v.digest.size()) == 0;
}

// ------------------------------------------------------------------ masked users

Hsm::Reply Hsm::extract_masked_user(const Session& s, const Bytes& d, std::uint16_t rlen) {
    // 40-byte block: session at 12, object kind at 16 (1: a user), user id u64 BE at 24.
    if (d.size() < 40 || d[16] != 1) return {rc::invalid_input, {}};
    if (!anyone_logged_in(s)) return {rc::user_not_logged_in, {}};
    std::uint64_t id = get_be64(&d[24]);
    auto it = std::find_if(users_.begin(), users_.end(),
                           [id](const auto& entry) { return entry.second.id == id; });
    if (it == users_.end()) return {rc::user_does_not_exist, {}};
    if (rlen < 16 + 4 + masked_user_size) return {rc_result_size, {}};
    const SimUser& u = it->second;
    Bytes record(user_record_size, 0);
    put_be32(&record[0], user_record_magic);
    put_be32(&record[4], u.id);
    put_be32(&record[8], u.type);
    put_be32(&record[12], u.flags);
    std::memcpy(&record[16], u.name.data(), std::min<std::size_t>(u.name.size(), 31));
    std::memcpy(&record[48], u.verifier.salt.data(), 16);
    std::memcpy(&record[64], u.verifier.digest.data(), 32);
    auto blob = seal_masked(libctx_, masking_key_, user_blob_context, record);
    OPENSSL_cleanse(record.data(), record.size());
    if (!blob) return {rc::invalid_input, {}};
    // After the response header: the blob length u32 BE, then the blob.
    Bytes out(4);
    put_be32(out.data(), static_cast<std::uint32_t>(blob->size()));
    out.insert(out.end(), blob->begin(), blob->end());
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::insert_masked_user(const Session& s, const Bytes& d) {
    // 32-byte block: session at 12, force u32 BE at 16, object id u64 BE at 24; then the blob
    // length u32 BE and the blob.
    if (d.size() < 36) return {rc::invalid_input, {}};
    std::size_t length = get_be32(&d[32]);
    if (d.size() < 36 + length || length < 8 || (length - 8) % 16 != 0)
        return {rc::invalid_input, {}};
    if (!anyone_logged_in(s)) return {rc::user_not_logged_in, {}};
    bool force = get_be32(&d[16]) != 0;
    std::uint64_t forced_id = get_be64(&d[24]);
    if (force && (forced_id == 0 || forced_id > 0xFFFFFFFFu)) return {rc::invalid_input, {}};
    auto record = open_user(libctx_, masking_key_, std::span(d).subspan(36, length));
    if (!record) return {rc_invalid_object, {}};
    SimUser u;
    u.type = get_be32(&(*record)[8]);
    u.flags = get_be32(&(*record)[12]);
    u.name = record_name(*record);
    std::memcpy(u.verifier.salt.data(), &(*record)[48], 16);
    std::memcpy(u.verifier.digest.data(), &(*record)[64], 32);
    OPENSSL_cleanse(record->data(), record->size());
    std::optional<std::uint32_t> id;
    if (force) id = static_cast<std::uint32_t>(forced_id);
    // A user of that name, or one holding the forced id, is already here: RET_USER_EXIST.
    bool taken = users_.contains(u.name) ||
                 (id && std::any_of(users_.begin(), users_.end(),
                                    [&id](const auto& entry) { return entry.second.id == *id; }));
    if (taken) return {rc::user_exists, {}};
    if (users_.size() >= 1024) return {rc::max_users, {}};
    u.id = take_user_id(id);
    Bytes out(8);
    put_be64(out.data(), u.id);
    users_[u.name] = std::move(u);
    return {rc::ok, std::move(out)};
}

// ------------------------------------------------------------------ random

Hsm::Reply Hsm::generate_random(const InnerRequest& r) {
    // The reply is the random bytes alone, as many as the reply length asks for.
    if (r.rlen > inner_data_max) return {rc_result_size, {}};
    Bytes out(r.rlen);
    if (!out.empty() && RAND_bytes_ex(libctx_, out.data(), out.size(), 0) != 1)
        return {rc::invalid_input, {}};
    return {rc::ok, std::move(out), true};
}

// ------------------------------------------------------------------ server key cache

std::optional<Frame> Hsm::handle_key_cache(const Frame& request, int link_kind) {
    std::lock_guard lock(mutex_);
    const Header& h = request.header;
    ++message_counts_[h.msg_type()];
    key_cache_.push_back(KeyCacheRecord{h.msg_type(), h.opcode(), link_kind, request.payload});
    if (key_cache_.size() > key_cache_kept) key_cache_.pop_front();
    if (h.msg_type() == msg::key_op_done) return std::nullopt;
    // Additions and tombstones: a bare header; the client does not read a body.
    bool well_formed =
        (h.msg_type() == msg::key_cache_addition || h.msg_type() == msg::key_cache_tombstone) &&
        request.payload.size() == key_cache_record_size;
    Frame f;
    f.header = h;
    f.header.set_status(well_formed ? rc::ok : rc::invalid_input);
    f.header.set_in_len(0);
    f.header.set_out_len(0);
    stamp_weights(f.header);
    return f;
}

std::vector<KeyCacheRecord> Hsm::key_cache_records() const {
    std::lock_guard lock(mutex_);
    return {key_cache_.begin(), key_cache_.end()};
}

std::uint32_t Hsm::handle_mitigation_request(const Frame& request, int link_kind) {
    std::lock_guard lock(mutex_);
    ++message_counts_[request.header.msg_type()];
    const Bytes& p = request.payload;
    MitigationRecord record;
    record.link_kind = link_kind;
    record.payload = p;
    record.header_handle = get_le64(&request.header.b[24]);
    if (p.size() >= 8) record.key_handle = get_le64(p.data());
    const bool well_formed =
        p.size() == mitigation_record_size &&
        std::all_of(p.begin() + 8, p.end(), [](std::uint8_t b) { return b == 0; }) &&
        record.header_handle == record.key_handle;
    record.status = well_formed ? rc::ok : rc::invalid_input;
    if (well_formed) mitigated(record.key_handle);
    mitigations_.push_back(record);
    if (mitigations_.size() > key_cache_kept) mitigations_.pop_front();
    return record.status;
}

void Hsm::demand_des3_mitigation(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    des3_demands_.insert(handle);
}

void Hsm::clear_des3_demands() {
    std::lock_guard lock(mutex_);
    des3_demands_.clear();
}

void Hsm::mitigated(std::uint64_t handle) {
    des3_demands_.erase(handle);
}

std::vector<MitigationRecord> Hsm::mitigation_records() const {
    std::lock_guard lock(mutex_);
    return {mitigations_.begin(), mitigations_.end()};
}

}  // namespace kestrion_hsm_sim
