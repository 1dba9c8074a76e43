// Administrative commands of one simulated HSM beyond users and logins: cluster policies, the
// mutual-TLS trust anchors (certificate class 9), quorum tokens and the quorum settings. They run
// under the HSM's state lock, called from Hsm::handle_e2e.
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "hsm.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint32_t user_type_crypto_officer = 2;
constexpr std::uint32_t trust_anchor_type = 128;
constexpr std::size_t trust_anchor_max = 6980;
constexpr std::size_t token_size = 80;
constexpr std::size_t approval_size = 289;
constexpr std::uint32_t service_count = 13;
constexpr std::uint16_t service_use_key = 5;
constexpr std::uint16_t service_manage_key = 6;

// Return codes of these commands.
constexpr std::uint32_t rc_invalid_policy = 0xB2;
constexpr std::uint32_t rc_invalid_policy_value = 0xB4;
constexpr std::uint32_t rc_result_size = 0xB7;
constexpr std::uint32_t rc_cert_verification_failed = 0xEC;
constexpr std::uint32_t rc_invalid_m_value = 0xD1;
constexpr std::uint32_t rc_invalid_mxn_service = 0xD2;
constexpr std::uint32_t rc_mxn_auth_failed = 0xD5;
constexpr std::uint32_t rc_ta_not_installed = 0xF8;
constexpr std::uint32_t rc_ta_already_installed = 0xF9;
constexpr std::uint32_t rc_quorum_token_exists = 0x22A;
// Per-approval results: the approver is unknown (or of another type), or approved already.
constexpr std::uint32_t approval_invalid = 45;
constexpr std::uint32_t approval_duplicate = 46;

std::string text_field(const std::uint8_t* p, std::size_t width) {
    std::string s(reinterpret_cast<const char*>(p), width);
    s.resize(std::strlen(s.c_str()));
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return s;
}

bool is_pem_certificate(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = cert != nullptr;
    X509_free(cert);
    return ok;
}

// The certificate commands' slot word (input 1, after the 4-byte input holding 8).
std::optional<std::uint32_t> trust_anchor_slot(const InnerRequest& r) {
    if (r.data.size() < 12 || r.param2 != trust_anchor_type) return std::nullopt;
    std::uint32_t slot = get_be32(&r.data[4]);
    if (slot < 1 || slot > 2) return std::nullopt;
    return slot;
}

}  // namespace

bool Hsm::officer_logged_in(const Session& s) {
    const Application* app = app_of(s);
    return app && app->user_type == user_type_crypto_officer;
}

bool Hsm::anyone_logged_in(const Session& s) {
    const Application* app = app_of(s);
    return app && app->user_type.has_value();
}

// ------------------------------------------------------------------ cluster policies

Hsm::Reply Hsm::set_policy(const Session& s, const Bytes& d) {
    if (d.size() < 72) return {rc::invalid_input, {}};
    if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
    std::uint32_t id = get_be32(&d[64]);
    std::uint32_t length = get_be32(&d[68]);
    if (d.size() < 72 + std::size_t{length}) return {rc::invalid_input, {}};
    auto it = policies_.find(id);
    if (it == policies_.end()) return {rc_invalid_policy, {}};
    if (length != 1 || d[72] > 1) return {rc_invalid_policy_value, {}};
    it->second = d[72] == 1;
    return {};
}

Hsm::Reply Hsm::list_policies() {
    // u16 count, u16 length of the records, 4 bytes not used, then 9-byte records; no response
    // header in front.
    Bytes out(8 + 9 * policies_.size(), 0);
    put_be16(&out[0], static_cast<std::uint16_t>(policies_.size()));
    put_be16(&out[2], static_cast<std::uint16_t>(9 * policies_.size()));
    std::size_t at = 8;
    for (const auto& [id, on] : policies_) {
        put_be32(&out[at], id);
        put_be32(&out[at + 4], 1);
        out[at + 8] = on ? 1 : 0;
        at += 9;
    }
    return {rc::ok, std::move(out), true};
}

// ------------------------------------------------------------------ trust anchors

Hsm::Reply Hsm::store_trust_anchor(const Session& s, const InnerRequest& r) {
    auto slot = trust_anchor_slot(r);
    if (!slot) return {rc::invalid_input, {}};
    if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
    std::uint32_t version = get_be32(&r.data[8]);
    std::string certificate(r.data.begin() + 12, r.data.end());
    if (version == 0 || certificate.empty() || certificate.size() > trust_anchor_max)
        return {rc::invalid_input, {}};
    // The same anchor stored again is accepted (a client completing a partial registration);
    // another one needs the slot emptied first.
    if (const auto& held = trust_anchors_[*slot - 1]) {
        if (held->certificate == certificate && held->version == version) return {};
        return {rc_ta_already_installed, {}};
    }
    if (!is_pem_certificate(certificate)) return {rc_cert_verification_failed, {}};
    trust_anchors_[*slot - 1] = TrustAnchor{std::move(certificate), version};
    return {};
}

Hsm::Reply Hsm::read_trust_anchor(const InnerRequest& r) {
    auto slot = trust_anchor_slot(r);
    if (!slot) return {rc::invalid_input, {}};
    const auto& anchor = trust_anchors_[*slot - 1];
    if (!anchor) return {rc_ta_not_installed, {}};
    // u32 length, u32 version, the certificate text; no response header in front.
    Bytes out(8 + anchor->certificate.size());
    put_be32(&out[0], static_cast<std::uint32_t>(anchor->certificate.size()));
    put_be32(&out[4], anchor->version);
    std::memcpy(&out[8], anchor->certificate.data(), anchor->certificate.size());
    return {rc::ok, std::move(out), true};
}

Hsm::Reply Hsm::remove_trust_anchor(const Session& s, const InnerRequest& r) {
    auto slot = trust_anchor_slot(r);
    if (!slot) return {rc::invalid_input, {}};
    if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
    if (!trust_anchors_[*slot - 1]) return {rc_ta_not_installed, {}};
    trust_anchors_[*slot - 1].reset();
    return {};
}

// ------------------------------------------------------------------ quorum tokens

std::uint32_t Hsm::required_approvals(const QuorumToken& t) const {
    // A key-use token needs what its key's own quorum value asks, when the key has one.
    if (auto key = key_use_quorum_.find(t.key_handle);
        t.service == service_use_key && key != key_use_quorum_.end())
        return key->second;
    // A manage-key token likewise needs its key's manage-key quorum.
    if (auto key = key_manage_quorum_.find(t.key_handle);
        t.service == service_manage_key && key != key_manage_quorum_.end())
        return key->second;
    return t.service < service_count ? m_values_[t.service] : 0;
}

Bytes Hsm::token_record(const QuorumToken& t) const {
    Bytes rec(token_size, 0);
    put_be16(&rec[0], t.id);
    put_be16(&rec[2], t.service);
    put_be32(&rec[4], identity_.node_id);
    put_be64(&rec[8], t.key_handle);
    std::memcpy(&rec[16], t.bytes.data(), 16);
    std::memcpy(&rec[32], t.owner.data(), std::min<std::size_t>(t.owner.size(), 31));
    // Exactly one timeout is set: the approval timeout until the token is approved, then the
    // operation timeout.
    bool approved = t.approvers.size() >= required_approvals(t);
    put_be64(&rec[approved ? 72 : 64], token_timeouts_[approved ? 1 : 0]);
    return rec;
}

Hsm::Reply Hsm::get_token(const Session& s, const Bytes& d) {
    if (d.size() < 104) return {rc::invalid_input, {}};
    if (!anyone_logged_in(s)) return {rc::user_not_logged_in, {}};
    QuorumToken t;
    t.service = get_be16(&d[26]);
    t.key_handle = get_be64(&d[32]);
    t.owner = lower(text_field(&d[56], 32));
    if (t.service >= service_count) return {rc_invalid_mxn_service, {}};
    if (!users_.contains(t.owner)) return {rc::user_does_not_exist, {}};
    for (const auto& have : tokens_)
        if (have.owner == t.owner && have.service == t.service && have.key_handle == t.key_handle)
            return {rc_quorum_token_exists, {}};
    t.id = next_token_id_++;
    RAND_bytes_ex(libctx_, t.bytes.data(), t.bytes.size(), 0);
    tokens_.push_back(t);
    return {rc::ok, token_record(t)};
}

Hsm::Reply Hsm::approve_tokens(const Session& s, const Bytes& d) {
    if (d.size() < 112) return {rc::invalid_input, {}};
    std::size_t token_count = get_be16(&d[104]);
    std::size_t approval_count = get_be16(&d[106]);
    if (token_count == 0 || approval_count == 0 ||
        d.size() < 112 + token_size * token_count + approval_size * approval_count)
        return {rc::invalid_input, {}};
    if (!anyone_logged_in(s)) return {rc::user_not_logged_in, {}};
    // The token records of the whole cluster may come together: this HSM takes its own.
    QuorumToken* token = nullptr;
    for (std::size_t i = 0; i < token_count && !token; ++i) {
        const std::uint8_t* rec = &d[112 + token_size * i];
        if (get_be32(rec + 4) != identity_.node_id) continue;
        for (auto& t : tokens_)
            if (t.id == get_be16(rec) && std::memcmp(t.bytes.data(), rec + 16, 16) == 0) token = &t;
    }
    if (!token) return {rc::invalid_input, {}};
    // Approvers are checked by name and user type; their signatures are not verified.
    std::vector<std::uint32_t> results;
    const std::uint8_t* approvals = &d[112 + token_size * token_count];
    for (std::size_t i = 0; i < approval_count; ++i) {
        const std::uint8_t* a = approvals + approval_size * i;
        std::string name = lower(text_field(a + 1, 32));
        auto user = users_.find(name);
        if (user == users_.end() || user->second.type != a[0]) {
            results.push_back(approval_invalid);
        } else if (std::find(token->approvers.begin(), token->approvers.end(), name) !=
                   token->approvers.end()) {
            results.push_back(approval_duplicate);
        } else {
            token->approvers.push_back(name);
            results.push_back(rc::ok);
        }
    }
    std::uint32_t required = required_approvals(*token);
    auto current = static_cast<std::uint32_t>(token->approvers.size());
    Bytes body(8 + 4 * results.size());
    put_be32(&body[0], required);
    put_be32(&body[4], current);
    for (std::size_t i = 0; i < results.size(); ++i) put_be32(&body[8 + 4 * i], results[i]);
    // A quorum not reached yet is reported in the status while the body still answers.
    std::uint32_t status = current < required ? rc_mxn_auth_failed : rc::ok;
    return {status, headed_reply(rc::ok, static_cast<std::uint32_t>(body.size()), body), true};
}

Hsm::Reply Hsm::list_tokens(const InnerRequest& r) {
    const Bytes& d = r.data;
    if (d.size() < 24 || r.rlen < 20) return {rc::invalid_input, {}};
    std::size_t begin = get_be32(&d[20]);
    std::size_t room = r.rlen - 20u;
    Bytes entries;
    std::uint32_t count = 0;
    bool complete = true;
    for (std::size_t i = begin; i < tokens_.size(); ++i) {
        const QuorumToken& t = tokens_[i];
        Bytes e = token_record(t);
        e.resize(token_size + 4 + 32 * t.approvers.size(), 0);
        put_be16(&e[80], static_cast<std::uint16_t>(t.approvers.size()));
        put_be16(&e[82], static_cast<std::uint16_t>(required_approvals(t)));
        for (std::size_t k = 0; k < t.approvers.size(); ++k)
            std::memcpy(&e[84 + 32 * k], t.approvers[k].data(),
                        std::min<std::size_t>(t.approvers[k].size(), 31));
        if (entries.size() + e.size() > room) {
            complete = false;
            break;
        }
        entries.insert(entries.end(), e.begin(), e.end());
        ++count;
    }
    // The reply buffer too small for the rest: the entries that fit, under RET_RESULT_SIZE.
    std::uint32_t code = complete ? rc::ok : rc_result_size;
    Bytes body(4);
    put_be32(body.data(), count);
    body.insert(body.end(), entries.begin(), entries.end());
    return {code, headed_reply(code, static_cast<std::uint32_t>(body.size()), body), true};
}

Hsm::Reply Hsm::delete_tokens(const Session& s, const Bytes& d) {
    if (d.size() < 24) return {rc::invalid_input, {}};
    std::uint32_t mode = get_be32(&d[8]);
    std::size_t length = get_le32(&d[16]);
    if (d.size() < 24 + length || length % token_size != 0) return {rc::invalid_input, {}};
    if (!anyone_logged_in(s)) return {rc::user_not_logged_in, {}};
    const Application* app = app_of(s);
    auto drop = [this](auto predicate) {
        std::erase_if(tokens_, predicate);
        return Reply{};
    };
    switch (mode) {
        case 2:  // every token of the HSM
            if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
            return drop([](const QuorumToken&) { return true; });
        case 4:  // the logged-in user's tokens
            return drop([app](const QuorumToken& t) { return t.owner == app->user_name; });
        case 0:  // the given records of this HSM (none given: nothing to do)
            return drop([this, &d, length](const QuorumToken& t) {
                for (std::size_t at = 24; at < 24 + length; at += token_size)
                    if (get_be32(&d[at + 4]) == identity_.node_id && get_be16(&d[at]) == t.id)
                        return true;
                return false;
            });
        case 8: {  // the tokens of the key named in the given record
            if (length < token_size) return {rc::invalid_input, {}};
            std::uint64_t key = get_be64(&d[24 + 8]);
            return drop([key](const QuorumToken& t) { return t.key_handle == key; });
        }
        default:
            return {rc::invalid_input, {}};
    }
}

// ------------------------------------------------------------------ quorum settings

Hsm::Reply Hsm::token_timeouts(const Session& s, const Bytes& d) {
    if (d.size() < 28) return {rc::invalid_input, {}};
    std::uint32_t operation = get_be32(&d[8]);
    if (operation == 3) {
        if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
        std::uint32_t flags = get_be32(&d[16]);
        std::uint32_t value = get_be32(&d[flags == 4 ? 20 : 24]);
        if ((flags != 4 && flags != 8) || value == 0 || value > 0x7FFFFFFF)
            return {rc::invalid_input, {}};
        token_timeouts_[flags == 4 ? 0 : 1] = value;
    } else if (operation != 1) {
        return {rc::invalid_input, {}};
    }
    Bytes out(8);
    put_be32(&out[0], token_timeouts_[0]);
    put_be32(&out[4], token_timeouts_[1]);
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::get_m_value(const Bytes& d) {
    if (d.size() < 20) return {rc::invalid_input, {}};
    std::uint32_t service = get_be32(&d[16]);
    if (service >= service_count) return {rc_invalid_mxn_service, {}};
    // The M value travels in the response header's total-size word, with no data after it.
    return {rc::ok, headed_reply(rc::ok, m_values_[service], {}), true};
}

Hsm::Reply Hsm::set_m_value(const Session& s, const Bytes& d) {
    if (d.size() < 20) return {rc::invalid_input, {}};
    if (!officer_logged_in(s)) return {rc::co_not_logged_in, {}};
    std::uint32_t m = get_be32(&d[0]);
    std::uint32_t service = get_be32(&d[16]);
    if (service >= service_count) return {rc_invalid_mxn_service, {}};
    // M approvals must be possible: no more than there are users to give them.
    if (m > 255 || m > users_.size()) return {rc_invalid_m_value, {}};
    m_values_[service] = static_cast<std::uint8_t>(m);
    return {};
}

}  // namespace kestrion_hsm_sim
