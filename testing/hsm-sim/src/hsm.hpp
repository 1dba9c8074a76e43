// The state and command handling of one simulated HSM: applications, end-to-end sessions,
// users and logins. Transport-free: the server feeds it decoded requests and sends what it
// returns, so its rules can be read (and extended by later commands) in one place.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cert_store.hpp"
#include "key_store.hpp"
#include "wire.hpp"

namespace kestrion_hsm_sim {

struct HsmIdentity {
    std::uint32_t index = 0;
    std::uint32_t node_id = 0;
    std::uint32_t zone_id = 0;
    std::array<std::uint8_t, 32> password_key{};  // the HSM's password-encryption key
    std::uint64_t pairing_value = 0;              // echoed by the cryptographic link
    std::string partition_name = "PARTITION_1";
    std::uint32_t partition_value_1 = 0;
    std::uint32_t partition_value_2 = 0;
    std::uint8_t fips_state = 0;
};

// What the HSM keeps of a password: a salted SHA-256 digest, never the password itself.
struct PasswordVerifier {
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 32> digest{};
};

struct SimUser {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::string name;
    PasswordVerifier verifier;
    std::uint32_t failures = 0;
    // Carried through masking; no command sets any of them yet.
    std::uint32_t flags = 0;
};

// One server key-cache message (types 4, 7 and 19) as it arrived, kept for the control socket.
struct KeyCacheRecord {
    std::uint8_t msg_type = 0;
    std::uint16_t opcode = 0;
    int link_kind = -1;  // 1 management, 0 cryptographic, -1 no end-to-end channel yet
    wire::Bytes payload;
};

// One persistent-key mitigation request (type 20) as it arrived, with the status it was answered
// with, kept for the control socket.
struct MitigationRecord {
    std::uint64_t key_handle = 0;     // payload bytes 0 to 7, little-endian
    std::uint64_t header_handle = 0;  // the header's 8-byte field at offset 24
    int link_kind = -1;
    std::uint32_t status = 0;
    wire::Bytes payload;
};

// Outcome of an end-to-end initialisation.
struct E2eOpen {
    std::uint32_t code = wire::rc::ok;
    std::uint32_t handle = 0;
};

class Hsm {
  public:
    Hsm(HsmIdentity identity, OSSL_LIB_CTX* libctx);

    const HsmIdentity& identity() const { return identity_; }

    // A plain message on a server link. No value: the message takes no reply (client report).
    std::optional<wire::Frame> handle_plain(const wire::Frame& request);

    // End-to-end initialisation (message 75) for an application value and link flag.
    E2eOpen open_e2e_session(std::uint32_t app_value, std::uint8_t link_flag);
    void close_session(std::uint32_t handle);

    // One decrypted end-to-end command on the link whose session is `link_session`; returns the
    // inner reply packet. `forced_code`, when set, answers the command with that code and the
    // bytes `forced_data` instead (a scripted answer).
    wire::Bytes handle_e2e(std::uint32_t link_session, const wire::InnerRequest& request,
                           std::optional<std::uint32_t> forced_code,
                           const wire::Bytes& forced_data = {});

    // A user created directly (start-up users and the control socket); `id` forces the user id.
    // The result is the id, or why the user could not be created.
    std::expected<std::uint32_t, std::string> add_user(const std::string& name, std::uint32_t type,
                                                       const std::string& password,
                                                       std::optional<std::uint32_t> id = {});
    bool remove_user(const std::string& name);
    // The approvals a signature with the key needs (0 or 1: none); set by the control socket.
    void set_key_use_quorum(std::uint64_t handle, std::uint8_t approvals);
    // The approvals a change of the key (sharing, an attribute) needs (0 or 1: none).
    void set_key_manage_quorum(std::uint64_t handle, std::uint8_t approvals);
    // Whether user `user_id` may change the key: no manage-key quorum on it, or a manage-key
    // token of that user for the key approved by as many users as the quorum asks.
    bool key_manage_quorum_met(std::uint64_t handle, std::uint32_t user_id) const;
    // Whether a user of that name (or, when given, that id) exists.
    bool has_user(const std::string& name, std::optional<std::uint32_t> id = {}) const;
    // The id of the user of that (lower-case) name, if there is one.
    std::optional<std::uint32_t> user_id(const std::string& name) const;
    // The key under which masked objects travel between the HSMs of one cluster.
    void set_masking_key(const std::array<std::uint8_t, 32>& key);

    // A server key-cache message (types 4, 7, 19) on a link of the given kind; recorded, and
    // answered unless it is the key-operation-done message, which takes no reply.
    std::optional<wire::Frame> handle_key_cache(const wire::Frame& request, int link_kind);
    std::vector<KeyCacheRecord> key_cache_records() const;
    // A persistent-key mitigation request: checked against its layout (a 24-byte record, the
    // handle little-endian then 16 zero bytes, the handle also in the header at offset 24) and
    // recorded. The status its answer carries: ok, or invalid input for another layout.
    std::uint32_t handle_mitigation_request(const wire::Frame& request, int link_kind);
    std::vector<MitigationRecord> mitigation_records() const;
    // The HSM demands the key's mitigation: it refuses the key's Triple-DES encryptions and
    // decryptions with TooManyRecords until the key is mitigated on it (a persistent-key
    // mitigation request for its handle, or its masked object inserted again under its handle).
    void demand_des3_mitigation(std::uint64_t handle);
    void clear_des3_demands();
    void set_max_login_failures(std::uint32_t n);
    // Allowed features answer: a list of names, or the "ConfigFileNotFound" error when empty.
    void set_client_data(std::optional<std::vector<std::string>> features);
    // Cluster facts this HSM reports (type 33): host names with zone and node ids.
    struct Node {
        std::string host;
        std::uint16_t port;
        std::uint32_t zone_id;
        std::uint32_t node_id;
        bool enabled;
    };
    void set_cluster_nodes(std::vector<Node> nodes);
    // The cluster's certificate store, answered through extension messages.
    void set_cert_store(std::shared_ptr<CertStore> store);
    // Where keys made by commands draw their handles: the cluster's one source, so that a key
    // keeps its handle on every HSM it is copied to.
    void set_handle_source(HandleSource* handles) { handles_ = handles; }

    // The HSM's keys (key_store.hpp); a key's handle is the same on every HSM that holds it.
    KeyStore& keys() { return keys_; }
    const KeyStore& keys() const { return keys_; }

    // Commands handled since start or the last reset: end-to-end commands by inner opcode,
    // plain messages by message type. Counted when the command reaches the HSM, also when a
    // fault then answers it.
    struct Stats {
        std::map<std::uint16_t, std::uint64_t> opcodes;
        std::map<std::uint8_t, std::uint64_t> messages;
        std::size_t logged_in_sessions = 0;
        // Signatures made (RSA, RSA-PSS, ECDSA, EdDSA), without the probes that make none.
        std::uint64_t signatures = 0;
    };
    Stats stats() const;
    void reset_stats();

    // Who sends a command: taken from the session under the HSM's lock, so that key and
    // cryptographic commands then run without it.
    struct Caller {
        std::uint32_t session = 0;
        std::optional<std::uint32_t> user_type;  // none: nobody logged in
        std::uint32_t user_id = 0;
    };
    // The checks every command that names a key makes, in this order: someone logged in (else
    // 0xA0), a handle at all (0: 0xA8), a key this user may see under that handle (else 0xD0),
    // and, when `right` is given (an attribute id such as attr::sign), that attribute set (else
    // 0x119). The key stays valid for as long as the pointer is held.
    std::expected<KeyPtr, std::uint32_t> key_for_use(const Caller& caller, std::uint64_t handle,
                                                     std::optional<std::uint32_t> right = {}) const;

    struct Counters {
        std::uint64_t plain = 0;
        std::uint64_t e2e = 0;
        std::uint64_t sessions = 0;
        std::uint64_t logins_ok = 0;
        std::uint64_t logins_failed = 0;
        std::uint64_t client_reports = 0;
    };
    Counters counters() const;

  private:
    struct Application {
        std::uint32_t app_value = 0;
        std::uint32_t binding_value = 0;  // mixed into password plaintexts
        std::optional<std::uint32_t> user_type;
        std::string user_name;
    };
    struct Session {
        std::uint32_t handle = 0;
        std::uint32_t app_value = 0;
        std::uint8_t link_flag = 0;
        bool authorized = false;
    };
    struct Reply {
        std::uint32_t code = wire::rc::ok;
        wire::Bytes data;
        // The data goes out as it is, without the 16-byte response header put in front (the
        // commands whose replies have no such header, or a header of their own).
        bool raw = false;
    };
    struct TrustAnchor {
        std::string certificate;
        std::uint32_t version = 0;
    };
    struct QuorumToken {
        std::uint16_t id = 0;
        std::uint16_t service = 0;
        std::uint64_t key_handle = 0;
        std::array<std::uint8_t, 16> bytes{};
        std::string owner;
        std::vector<std::string> approvers;
    };

    Reply authorize(Session& s, const wire::Bytes& d);
    // Key commands (key_commands.cpp), run without the HSM's state lock.
    static bool is_key_command(const wire::InnerRequest& r);
    Caller caller_of(const Session& s) const;
    Reply key_command(const Caller& c, const wire::InnerRequest& r);
    Reply find_keys(const Caller& c, const wire::InnerRequest& r);
    Reply find_all_keys(const Caller& c, const wire::InnerRequest& r);
    Reply get_attribute(const Caller& c, const wire::InnerRequest& r);
    Reply delete_key(const Caller& c, const wire::InnerRequest& r);
    // The key a delete or tombstone block names, when this caller may destroy it.
    std::expected<KeyPtr, std::uint32_t> key_to_destroy(const Caller& c,
                                                        const wire::Bytes& d) const;
    // Key objects as a whole (key_object_commands.cpp): information, public-key export, all
    // attributes, tombstone, key hash; masked keys (key_masking.cpp).
    Reply key_info(const Caller& c, const wire::InnerRequest& r);
    Reply export_public_key(const Caller& c, const wire::InnerRequest& r);
    Reply get_all_attributes(const Caller& c, const wire::InnerRequest& r);
    Reply tombstone_key(const Caller& c, const wire::InnerRequest& r);
    Reply key_hash(const Caller& c, const wire::InnerRequest& r);
    Reply extract_masked_key(const Caller& c, const wire::InnerRequest& r);
    Reply insert_masked_key(const Caller& c, const wire::InnerRequest& r);
    // Keys made and changed by commands (key_creation_commands.cpp): attribute change,
    // sharing, symmetric and key pair generation, public key creation.
    Reply set_attribute(const Caller& c, const wire::InnerRequest& r);
    Reply make_token(const KeyPtr& key, wire::Bytes value);
    Reply share_key(const Caller& c, const wire::InnerRequest& r);
    Reply generate_secret_key(const Caller& c, const wire::InnerRequest& r);
    Reply generate_key_pair(const Caller& c, const wire::InnerRequest& r);
    Reply create_public_key(const Caller& c, const wire::InnerRequest& r);
    // A new key's handle (session keys carry the session bit) and its storing; the reply of
    // a command that made one key.
    std::uint64_t new_handle(bool token);
    Reply store_new_key(std::shared_ptr<KeyObject> key);
    // Key wrap and unwrap (key_wrap_commands.cpp): a key under another key, buffers under the
    // import key, wrapped bytes into a new key.
    Reply wrap_key(const Caller& c, const wire::InnerRequest& r);
    Reply wrap_key_rsa(const Caller& c, const wire::InnerRequest& r, std::uint32_t mechanism,
                       std::uint64_t wrapping, const KeyObject& target);
    Reply wrap_buffer(const Caller& c, const wire::InnerRequest& r);
    Reply unwrap_key(const Caller& c, const wire::InnerRequest& r);
    // Key derivation (key_derivation_commands.cpp): ECDH with X9.63, SP 800-108.
    Reply derive_key(const Caller& c, const wire::InnerRequest& r);
    // The AES-256 value of the import key (handle 4), the same on every HSM of the cluster.
    wire::Bytes import_key_value() const;
    Reply partition_info(const wire::Bytes& d);
    Reply hsm_info();
    Reply login(Session& s, const wire::Bytes& d);
    Reply logout(Session& s);
    Reply create_user(Session& s, const wire::Bytes& d);
    Reply delete_user(Session& s, const wire::Bytes& d);
    Reply list_users(const wire::Bytes& d);
    Reply change_password(Session& s, const wire::Bytes& d);
    // Masked users and random bytes (hsm_objects.cpp).
    Reply extract_masked_user(const Session& s, const wire::Bytes& d, std::uint16_t rlen);
    Reply insert_masked_user(const Session& s, const wire::Bytes& d);
    Reply generate_random(const wire::InnerRequest& r);
    // Signing, verification, encryption and MACs (hsm_crypto.cpp): the session and the login
    // are checked under the state lock, the cryptography runs outside it.
    static bool is_crypto_command(const wire::InnerRequest& request);
    wire::Bytes handle_crypto(std::uint32_t link_session, const wire::InnerRequest& request,
                              std::optional<std::uint32_t> forced_code,
                              const wire::Bytes& forced_data);
    PasswordVerifier make_verifier(std::string_view password) const;
    bool verify_password(const PasswordVerifier& v, std::string_view password) const;
    std::uint32_t take_user_id(std::optional<std::uint32_t> forced);
    // Cluster policies, trust anchors and quorum (hsm_admin.cpp).
    Reply set_policy(const Session& s, const wire::Bytes& d);
    Reply list_policies();
    Reply store_trust_anchor(const Session& s, const wire::InnerRequest& r);
    Reply read_trust_anchor(const wire::InnerRequest& r);
    Reply remove_trust_anchor(const Session& s, const wire::InnerRequest& r);
    Reply get_token(const Session& s, const wire::Bytes& d);
    Reply approve_tokens(const Session& s, const wire::Bytes& d);
    Reply list_tokens(const wire::InnerRequest& r);
    Reply delete_tokens(const Session& s, const wire::Bytes& d);
    Reply token_timeouts(const Session& s, const wire::Bytes& d);
    Reply get_m_value(const wire::Bytes& d);
    Reply set_m_value(const Session& s, const wire::Bytes& d);
    // Key-use quorum (key_quorum.cpp): the keys whose signatures wait for an approved key-use
    // token of `user`; called under the state lock.
    std::set<std::uint64_t> keys_awaiting_quorum(const std::string& user) const;
    bool officer_logged_in(const Session& s);
    bool anyone_logged_in(const Session& s);
    wire::Bytes token_record(const QuorumToken& t) const;
    std::uint32_t required_approvals(const QuorumToken& t) const;

    wire::Frame extension(const wire::Frame& request);
    wire::Frame cluster_info(const wire::Frame& request);

    // Decrypts a password ciphertext bound to `session` and its application.
    std::optional<std::string> open_password(const Session& s, std::span<const std::uint8_t> ct);
    Application* app_of(const Session& s);

    HsmIdentity identity_;
    OSSL_LIB_CTX* libctx_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Application> apps_;
    std::unordered_map<std::uint32_t, Session> sessions_;  // keyed by masked handle
    std::map<std::string, SimUser> users_;
    std::uint32_t next_user_id_ = 1;
    std::uint32_t next_session_ = 0;
    std::uint32_t max_login_failures_ = 5;
    std::optional<std::vector<std::string>> client_data_;
    std::vector<Node> nodes_;
    Counters counters_;
    std::shared_ptr<CertStore> cert_store_;
    std::map<std::uint32_t, bool> policies_;  // HSM policy identifier -> on
    std::array<std::optional<TrustAnchor>, 2> trust_anchors_;
    std::vector<QuorumToken> tokens_;  // in token number order
    std::uint16_t next_token_id_ = 1;
    // Token timeouts in seconds: the first slot (flag 4) runs while a token waits for its
    // approvals, the second (flag 8) once it is approved.
    std::array<std::uint32_t, 2> token_timeouts_{3600, 600};
    std::array<std::uint8_t, 13> m_values_{};
    // Approvals a key's use needs, by key handle (the key's UseKeyQuorumValue).
    std::map<std::uint64_t, std::uint8_t> key_use_quorum_;
    // Approvals a change of a key needs, by key handle (the key's ManageKeyQuorumValue).
    std::map<std::uint64_t, std::uint8_t> key_manage_quorum_;
    std::array<std::uint8_t, 32> masking_key_{};
    std::deque<KeyCacheRecord> key_cache_;      // the latest messages, oldest first
    std::deque<MitigationRecord> mitigations_;  // likewise
    std::set<std::uint64_t> des3_demands_;      // Triple-DES keys refused until mitigated
    void mitigated(std::uint64_t handle);       // under mutex_
    std::map<std::uint16_t, std::uint64_t> opcode_counts_;
    std::map<std::uint8_t, std::uint64_t> message_counts_;
    std::uint64_t signature_count_ = 0;
    KeyStore keys_;
    HandleSource* handles_ = nullptr;
};

// Replies are stamped with the HSM's load weights like a real server does.
void stamp_weights(wire::Header& h);

}  // namespace kestrion_hsm_sim
