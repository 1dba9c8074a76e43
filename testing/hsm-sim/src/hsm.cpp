/*
 * Keeps the state of one simulated HSM in memory and turns decoded requests into replies. An
 * application first registers through a plain message, gets sessions through open_e2e_session, and
 * has to authorize a session before handle_e2e lets other commands through on it. The login
 * belongs to the application, so its sessions share it and it goes when the last of them closes.
 * The public methods here lock mutex_ and call the private handlers with it held; since the mutex
 * is not recursive, a handler must not call back into such a method. Key commands run after the
 * lock is released, and cryptographic ones branch off before it is taken.
 */
#include "hsm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint16_t op_login = 0x0D;
constexpr std::uint16_t op_logout = 0x0E;
constexpr std::uint16_t op_create_user = 0x03;
constexpr std::uint16_t op_change_password = 0x09;
constexpr std::uint16_t op_app_initialize = 0x92;
constexpr std::uint16_t op_hsm_info = 0x94;
constexpr std::uint16_t op_delete_user = 0xA1;
constexpr std::uint16_t op_partition_info = 0xA2;
constexpr std::uint16_t op_authorize = 0xDD;
constexpr std::uint16_t op_list_users = 0xFD;
constexpr std::uint16_t op_set_policy = 0x71;
constexpr std::uint16_t op_list_policies = 0x72;
constexpr std::uint16_t op_get_m_value = 0xA3;
constexpr std::uint16_t op_set_m_value = 0xA4;
constexpr std::uint16_t op_get_token = 0xDA;
constexpr std::uint16_t op_approve_tokens = 0xDB;
constexpr std::uint16_t op_list_tokens = 0xDC;
constexpr std::uint16_t op_delete_tokens = 0xDE;
constexpr std::uint16_t op_token_timeouts = 0xE0;
constexpr std::uint16_t op_extract_masked_user = 0x81;
constexpr std::uint16_t op_insert_masked_user = 0x82;
// The random class and its one command.
constexpr std::uint16_t class_random = 2;
constexpr std::uint16_t op_generate_random = 0x05;
// The certificate class and its trust-anchor commands.
constexpr std::uint16_t class_certificate = 9;
// Opcodes are read within their class: 0x09 is also op_change_password, and handle_e2e tells the
// two apart by testing for the certificate class before it reaches its general switch.
constexpr std::uint16_t op_store_certificate = 0x02;
constexpr std::uint16_t op_get_certificate = 0x04;
constexpr std::uint16_t op_remove_certificate = 0x09;

constexpr std::uint32_t user_type_crypto_user = 1;
// The type create_user and delete_user demand of the logged-in user, and the one that may change
// passwords other than its own.
constexpr std::uint32_t user_type_crypto_officer = 2;

// Zero is a possible result, so a caller that gives zero a meaning of its own has to draw again,
// as the application set-up in handle_plain does.
std::uint32_t random_u32(OSSL_LIB_CTX* libctx) {
    std::uint8_t b[4];
    RAND_bytes_ex(libctx, b, sizeof b, 0);
    return get_be32(b);
}

// Fixed-size, NUL-terminated text field as the HSM writes them.
void put_text(std::uint8_t* p, std::size_t width, std::string_view text) {
    // Clearing the whole field first supplies both the padding and the final NUL. The copy stops
    // at width - 1, so a 16-byte field holds at most 15 characters; width must be at least 1, or
    // the subtraction wraps.
    std::memset(p, 0, width);
    std::memcpy(p, text.data(), std::min(text.size(), width - 1));
}

// The caller must have checked that d holds 31 bytes from name_off. A longer stated length is cut
// to 31, and the name ends at its first NUL, so "Bob" sent with length 3, or with length 4 and a
// NUL, gives "bob" both times.
std::string read_name(const Bytes& d, std::size_t len_off, std::size_t name_off) {
    std::uint32_t len = get_be32(&d[len_off]);
    if (len > 31) len = 31;
    std::string name(reinterpret_cast<const char*>(&d[name_off]), len);
    name.resize(std::strlen(name.c_str()));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return name;
}

// Says nothing about length: add_user tests for 31 itself, and names from commands were already
// cut to 31 by read_name.
bool valid_user_name(const std::string& n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// These deleters let open_password leave by any of its early returns without leaking an OpenSSL
// object.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Starting from the request's header carries over the fields that are not rewritten here, so the
// sender can match the reply to its request.
Frame reply_to(const Frame& request, std::uint32_t status, Bytes payload) {
    Frame f;
    f.header = request.header;
    f.header.set_status(status);
    // Both lengths are 16 bits wide and must be read before the payload is moved away below; a
    // payload has to stay under 65536 bytes for them to be true.
    f.header.set_in_len(static_cast<std::uint16_t>(payload.size()));
    f.header.set_out_len(static_cast<std::uint16_t>(payload.size()));
    stamp_weights(f.header);
    f.payload = std::move(payload);
    return f;
}

}  // namespace

// Worked out, 40 becomes 81 (0x51) in the low byte and 30 becomes 61 (0x3D) in the high byte,
// giving 0x3D51; 20 becomes 0x29 in its own field.
void stamp_weights(Header& h) {
    // Management 40 %, symmetric 30 %, asymmetric 20 %: each value in bits 1-7, presence in bit 0.
    h.set_weights(static_cast<std::uint16_t>(((40u << 1) | 1u) | (((30u << 1) | 1u) << 8)));
    h.set_asymm_weight(static_cast<std::uint8_t>((20u << 1) | 1u));
}

// The library context is kept as a plain pointer and used again for later random draws and
// password decryption, so it must outlive this object.
Hsm::Hsm(HsmIdentity identity, OSSL_LIB_CTX* libctx)
    : identity_(std::move(identity)), libctx_(libctx) {
    // The first session counter falls between 0x100 and 0x100FF, so handles usually differ from
    // one run to the next.
    next_session_ = 0x100 + (random_u32(libctx_) & 0xFFFF);
    // The HSM's on/off policies; management logging starts on, the others off.
    for (std::uint32_t id : {0x201u, 0x202u, 0x203u, 0x204u, 0x205u, 0x206u, 0x207u, 0x20Au})
        policies_[id] = id == 0x201;
}

void Hsm::set_cert_store(std::shared_ptr<CertStore> store) {
    std::lock_guard lock(mutex_);
    cert_store_ = std::move(store);
}

// The name is stored as given, while read_name lowers the names in commands; pass a lower-case
// name if commands are to find the user.
std::expected<std::uint32_t, std::string> Hsm::add_user(const std::string& name, std::uint32_t type,
                                                        const std::string& password,
                                                        std::optional<std::uint32_t> id) {
    std::lock_guard lock(mutex_);
    if (!valid_user_name(name) || name.size() > 31) return std::unexpected("invalid user name");
    if (type < 1 || type > 6) return std::unexpected("user type must be 1 to 6");
    if (id && *id == 0) return std::unexpected("user id 0 is not a user");
    if (users_.contains(name)) return std::unexpected("user " + name + " exists");
    // The map is keyed by name, so a clash of ids shows up only by walking it. Without a forced id
    // the loop finds nothing.
    for (const auto& [n, u] : users_)
        if (id && u.id == *id)
            return std::unexpected("user id " + std::to_string(*id) + " is taken");
    // Taken after the last check, so a refused user uses up no id.
    std::uint32_t uid = take_user_id(id);
    users_[name] = SimUser{uid, type, name, make_verifier(password), 0, 0};
    return uid;
}

bool Hsm::remove_user(const std::string& name) {
    std::lock_guard lock(mutex_);
    return users_.erase(name) > 0;
}

// Either match is enough, and the name and the id may belong to two different users.
bool Hsm::has_user(const std::string& name, std::optional<std::uint32_t> id) const {
    std::lock_guard lock(mutex_);
    if (users_.contains(name)) return true;
    return id && std::any_of(users_.begin(), users_.end(),
                             [&id](const auto& entry) { return entry.second.id == *id; });
}

std::optional<std::uint32_t> Hsm::user_id(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto user = users_.find(name);
    if (user == users_.end()) return std::nullopt;
    return user->second.id;
}

// The caller holds the lock. With the counter at 5, forcing 9 returns 9 and moves the counter to
// 10, while forcing 3 returns 3 and leaves it at 5. Removing a user does not lower the counter.
std::uint32_t Hsm::take_user_id(std::optional<std::uint32_t> forced) {
    if (!forced) return next_user_id_++;
    // Fresh ids stay above every forced one, so they never collide with it.
    next_user_id_ = std::max(next_user_id_, *forced + 1);
    return *forced;
}

void Hsm::set_masking_key(const std::array<std::uint8_t, 32>& key) {
    std::lock_guard lock(mutex_);
    masking_key_ = key;
}

// Login compares against the current value, so a change also affects users who already have
// failures. Zero refuses every existing user, because a count of 0 already reaches the limit.
void Hsm::set_max_login_failures(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    max_login_failures_ = n;
}

// No value and an empty list differ: the first is answered with the ConfigFileNotFound error, the
// second with Ok and an empty feature list.
void Hsm::set_client_data(std::optional<std::vector<std::string>> features) {
    std::lock_guard lock(mutex_);
    client_data_ = std::move(features);
}

void Hsm::set_cluster_nodes(std::vector<Node> nodes) {
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
}

Hsm::Counters Hsm::counters() const {
    std::lock_guard lock(mutex_);
    Counters c = counters_;
    // Taken from the live map at the time of the call, sessions not yet authorized included; the
    // other fields are running totals.
    c.sessions = sessions_.size();
    return c;
}

Hsm::Stats Hsm::stats() const {
    std::lock_guard lock(mutex_);
    // The initialisers follow the field order of Stats, with the login count starting at 0 for the
    // loop below.
    Stats s{opcode_counts_, message_counts_, 0, signature_count_};
    for (const auto& [h, session] : sessions_) {
        auto app = apps_.find(session.app_value);
        // Counts sessions, not logins: one logged-in application with three sessions adds 3.
        if (app != apps_.end() && app->second.user_type) ++s.logged_in_sessions;
    }
    return s;
}

// Leaves counters_ alone, so the totals returned by counters() run on across a reset.
void Hsm::reset_stats() {
    std::lock_guard lock(mutex_);
    opcode_counts_.clear();
    message_counts_.clear();
    signature_count_ = 0;
}

// A message is counted before it is checked, so refused ones appear in the statistics too. Message
// types without a case of their own fall out of the switch and are then tried as an application
// initialisation by opcode.
std::optional<Frame> Hsm::handle_plain(const Frame& request) {
    std::lock_guard lock(mutex_);
    ++counters_.plain;
    ++message_counts_[request.header.msg_type()];
    const Header& h = request.header;
    switch (h.msg_type()) {
        case msg::keep_alive:
            return reply_to(request, rc::ok, {});
        case msg::version: {
            if (request.payload.size() != 2) return reply_to(request, rc::invalid_input, {});
            // The server's own component version, deliberately not the client's 2.9.
            return reply_to(request, rc::ok, Bytes{3, 2});
        }
        case msg::client_report: {
            // No reply is ever sent; a report with the wrong magic is only not counted.
            if (request.payload.size() == 164 && get_le32(request.payload.data()) == 0x0F00D1E0)
                ++counters_.client_reports;
            return std::nullopt;
        }
        // The client needs two things from this reply: the key under which it encrypts passwords
        // for open_password, and the pairing value it has to send back in cryptographic_info. The
        // integers are little-endian, and the fields (16 + 4 + 4 + 32 + 8) fill the 64 bytes
        // exactly.
        case msg::management_info: {
            if (request.payload.size() != 48) return reply_to(request, rc::invalid_input, {});
            Bytes p(64, 0);
            put_text(&p[0], 16, identity_.partition_name);
            put_le32(&p[16], identity_.node_id);
            put_le32(&p[20], identity_.zone_id);
            std::memcpy(&p[24], identity_.password_key.data(), 32);
            put_le64(&p[56], identity_.pairing_value);
            return reply_to(request, rc::ok, std::move(p));
        }
        case msg::cryptographic_info: {
            // The size test has to stand first, as get_le64 reads eight bytes of the payload.
            if (request.payload.size() != 48 ||
                get_le64(request.payload.data()) != identity_.pairing_value)
                return reply_to(request, rc::invalid_input, {});
            return reply_to(request, rc::ok, {});
        }
        case msg::cluster_info_request:
            return cluster_info(request);
        case msg::extension:
            return extension(request);
        default:
            break;
    }
    if (h.opcode() == op_app_initialize && h.e2e_msg() == 0) {
        auto body = parse_vendor_body(request.payload);
        // The partition name occupies data bytes 16 to 31, hence the minimum of 32.
        if (!body || body->data.size() < 32) return reply_to(request, rc::invalid_input, {});
        // A name that fills all 16 bytes has no NUL of its own; copying it into a string first
        // gives strlen a terminator to stop at.
        std::string name(reinterpret_cast<const char*>(&body->data[16]), 16);
        name.resize(std::strlen(name.c_str()));
        if (name != identity_.partition_name) {
            // The frame itself succeeds and the refusal travels inside the vendor body.
            // partition_info uses the same code for a name that does not match.
            return reply_to(request, rc::ok, vendor_reply(0xC5, Bytes(4, 0)));
        }
        Application app;
        // Draws again until the application value is non-zero, differs from the binding value and
        // is not in use, since it becomes the key in apps_ and an existing application must not be
        // overwritten.
        do {
            app.app_value = random_u32(libctx_);
            app.binding_value = random_u32(libctx_);
        } while (app.app_value == 0 || app.app_value == app.binding_value ||
                 apps_.contains(app.app_value));
        apps_[app.app_value] = app;
        Bytes value(4);
        put_be32(value.data(), app.app_value);
        // The binding value goes out with this reply because the client must put it into each
        // password plaintext, where open_password compares it.
        return reply_to(request, rc::ok, vendor_reply(rc::ok, value, app.binding_value));
    }
    return reply_to(request, rc::invalid_command, {});
}

Frame Hsm::cluster_info(const Frame& request) {
    // The reply has this size however many nodes there are: 32 slots of 136 bytes make 4352,
    // followed by an 8-byte count. Nodes past the 32nd are left out, and unused slots stay zero.
    Bytes p(4360, 0);
    std::size_t n = std::min<std::size_t>(nodes_.size(), 32);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* e = &p[136 * i];
        put_text(e, 128, nodes_[i].host);
        put_le16(e + 128, static_cast<std::uint16_t>(nodes_[i].zone_id));
        put_le16(e + 130, static_cast<std::uint16_t>(nodes_[i].node_id));
    }
    put_le64(&p[4352], n);
    return reply_to(request, rc::ok, std::move(p));
}

// The payload is a little-endian version word, which must be 1, followed by JSON. Errors are
// reported in the JSON body while the frame status stays ok.
Frame Hsm::extension(const Frame& request) {
    using nlohmann::json;
    const Bytes& p = request.payload;
    json response;
    response["request_id"] = "";
    auto error_body = [](const char* kind) {
        return json{{"operation", "Error"}, {"result", {{"kind", kind}}}};
    };
    // The size is tested before the version word is read. A version other than 1 gives
    // InvalidVersion whatever the opcode; a short payload, or a wrong opcode with version 1, gives
    // MalformedInput.
    if (request.header.opcode() != 1 || p.size() < 4 || get_le32(p.data()) != 1) {
        response["body"] = error_body(p.size() >= 4 && get_le32(p.data()) != 1 ? "InvalidVersion"
                                                                               : "MalformedInput");
    } else {
        // The last argument turns exceptions off, so bad text comes back as a discarded value that
        // the next line catches.
        json doc = json::parse(p.begin() + 4, p.end(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("body")) {
            response["body"] = error_body("MalformedInput");
        } else {
            // An id that is missing or not a string leaves the empty one set at the start.
            if (doc.contains("request_id") && doc["request_id"].is_string())
                response["request_id"] = doc["request_id"];
            const json& body = doc["body"];
            // A missing or non-string operation becomes the empty string, which is kept from the
            // certificate store and ends as InvalidAction.
            std::string op =
                body.is_object() && body.contains("operation") && body["operation"].is_string()
                    ? body["operation"].get<std::string>()
                    : "";
            if (op == "GetClientData") {
                json result;
                if (client_data_)
                    result["Ok"] = json{{"allowed_features", *client_data_}};
                else
                    result["Err"] = "ConfigFileNotFound";
                response["body"] = json{{"operation", "GetClientData"}, {"result", result}};
            } else if (cert_store_ && !op.empty()) {
                // A named null value gives both arms of the conditional the same type, so no copy
                // is made. The contains test is required, because operator[] on a const object
                // must not be given an absent key.
                static const json no_parameters;
                response["body"] = cert_store_->handle(
                    op, body.contains("parameters") ? body["parameters"] : no_parameters);
            } else {
                response["body"] = error_body("InvalidAction");
            }
        }
    }
    std::string text = response.dump();
    return reply_to(request, rc::ok, Bytes(text.begin(), text.end()));
}

E2eOpen Hsm::open_e2e_session(std::uint32_t app_value, std::uint8_t link_flag) {
    std::lock_guard lock(mutex_);
    if (!apps_.contains(app_value) || link_flag > 1) return {rc::app_not_initialized, 0};
    // For index 0 and counter 0x123 the handle is 0x40000123; for index 1 it is 0x80000123. Index
    // 3 wraps to zero in the two device bits.
    std::uint32_t counter = (next_session_++) & handle_mask;
    // The two high bits name the issuing device; clients send the handle without them.
    std::uint32_t handle = (((identity_.index + 1) & 3u) << 30) | counter;
    // The key is the counter without the device bits, which is why lookups mask the handle first.
    // The session starts unauthorized.
    sessions_[counter] = Session{handle, app_value, link_flag, false};
    return {rc::ok, handle};
}

// An unknown handle is ignored, so closing a session twice does no harm.
void Hsm::close_session(std::uint32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle & handle_mask);
    if (it == sessions_.end()) return;
    // Copied out before the erase, which invalidates the iterator.
    std::uint32_t app = it->second.app_value;
    sessions_.erase(it);
    // An application ends with its last session (its login with it).
    for (const auto& [h, s] : sessions_)
        if (s.app_value == app) return;
    apps_.erase(app);
}

// The pointer stays good while other applications are added, but not past the erase in
// close_session, so it must not be kept after the lock is released.
Hsm::Application* Hsm::app_of(const Session& s) {
    auto it = apps_.find(s.app_value);
    return it == apps_.end() ? nullptr : &it->second;
}

Bytes Hsm::handle_e2e(std::uint32_t link_session, const InnerRequest& req,
                      std::optional<std::uint32_t> forced_code, const Bytes& forced_data) {
    // This has to come before the lock, because handle_crypto checks the session under the same
    // mutex itself.
    if (is_crypto_command(req)) return handle_crypto(link_session, req, forced_code, forced_data);
    std::unique_lock lock(mutex_);
    ++counters_.e2e;
    // The class is not part of the key, so commands of different classes with the same opcode
    // share one count.
    ++opcode_counts_[req.opcode];
    // Unless the reply is raw, its code is written twice: in the inner packet and in the vendor
    // header in front of the data.
    auto answer = [&req](const Reply& r) {
        if (r.raw) return build_inner_reply(req, r.code, r.data);
        return build_inner_reply(req, r.code, vendor_reply(r.code, r.data));
    };
    // A scripted answer is counted but skips the session checks and leaves the state untouched, so
    // it also works on a session that is unknown or not authorized.
    if (forced_code) return answer(Reply{*forced_code, forced_data});
    auto it = sessions_.find(link_session & handle_mask);
    // The session named inside the packet must be the one the link was opened with. Both are
    // masked, as clients leave out the device bits.
    if (it == sessions_.end() || (req.session & handle_mask) != (link_session & handle_mask))
        return answer(Reply{rc::session_handle_invalid, {}});
    Session& s = it->second;
    if (!s.authorized && req.opcode != op_authorize) return answer(Reply{rc::invalid_session, {}});
    const Bytes& d = req.data;
    if (req.cls == class_random)
        return answer(req.opcode == op_generate_random ? generate_random(req)
                                                       : Reply{rc::invalid_command, {}});
    if (req.cls == class_certificate) {
        switch (req.opcode) {
            case op_store_certificate:
                return answer(store_trust_anchor(s, req));
            case op_get_certificate:
                return answer(read_trust_anchor(req));
            case op_remove_certificate:
                return answer(remove_trust_anchor(s, req));
            default:
                return answer(Reply{rc::invalid_command, {}});
        }
    }
    if (req.cls == 0 && is_key_command(req)) {
        // Caller is a copy on purpose: once the lock is released, another thread may close the
        // session and leave s dangling.
        Caller caller = caller_of(s);
        lock.unlock();
        return answer(key_command(caller, req));
    }
    switch (req.opcode) {
        case op_authorize:
            return answer(authorize(s, d));
        case op_partition_info:
            return answer(partition_info(d));
        case op_hsm_info:
            return answer(hsm_info());
        case op_login:
            return answer(login(s, d));
        case op_logout:
            return answer(logout(s));
        case op_create_user:
            return answer(create_user(s, d));
        case op_delete_user:
            return answer(delete_user(s, d));
        case op_list_users:
            return answer(list_users(d));
        case op_change_password:
            return answer(change_password(s, d));
        case op_set_policy:
            return answer(set_policy(s, d));
        case op_list_policies:
            return answer(list_policies());
        case op_get_token:
            return answer(get_token(s, d));
        case op_approve_tokens:
            return answer(approve_tokens(s, d));
        case op_list_tokens:
            return answer(list_tokens(req));
        case op_delete_tokens:
            return answer(delete_tokens(s, d));
        case op_token_timeouts:
            return answer(token_timeouts(s, d));
        case op_get_m_value:
            return answer(get_m_value(d));
        case op_set_m_value:
            return answer(set_m_value(s, d));
        case op_extract_masked_user:
            return answer(extract_masked_user(s, d, req.rlen));
        case op_insert_masked_user:
            return answer(insert_masked_user(s, d));
        default:
            return answer(Reply{rc::invalid_command, {}});
    }
}

// A session may authorize itself by naming its own handle. Once authorized, it may do the same for
// another session of its application; an unknown target, one of another application, or a sender
// not yet authorized all get the same code.
Hsm::Reply Hsm::authorize(Session& s, const Bytes& d) {
    if (d.size() < 24) return {rc::invalid_input, {}};
    std::uint32_t target = get_be32(&d[20]) & handle_mask;
    if (target == (s.handle & handle_mask)) {
        s.authorized = true;
        return {};
    }
    auto it = sessions_.find(target);
    if (!s.authorized || it == sessions_.end() || it->second.app_value != s.app_value)
        return {rc::session_handle_invalid, {}};
    it->second.authorized = true;
    return {};
}

Hsm::Reply Hsm::partition_info(const Bytes& d) {
    if (d.size() < 36) return {rc::invalid_input, {}};
    std::string name(reinterpret_cast<const char*>(&d[20]), 16);
    name.resize(std::strlen(name.c_str()));
    // The comparison uses the first 15 characters, which is as much as put_text can place in the
    // 16-byte name field of the reply.
    if (name != identity_.partition_name.substr(0, 15)) return {0xC5, {}};
    Bytes rec(248, 0);
    put_text(&rec[0], 16, identity_.partition_name);
    put_be32(&rec[20], identity_.partition_value_1);
    put_be32(&rec[24], identity_.partition_value_2);
    rec[48] = identity_.fips_state;
    return {rc::ok, std::move(rec)};
}

Hsm::Reply Hsm::hsm_info() {
    // 748-byte payload: offsets below are payload offsets, the data starts after the 16-byte
    // response header.
    Bytes p(748, 0);
    auto at = [&p](std::size_t payload_offset) { return &p[payload_offset]; };
    put_text(at(20), 50, "KSIM-" + std::to_string(identity_.node_id));
    put_text(at(70), 32, "KSIM3");
    put_text(at(102), 32, "3.2.1");
    for (std::size_t i = 0; i < 24; ++i) put_be32(at(136 + 4 * i), static_cast<std::uint32_t>(i));
    *at(232) = 3;
    *at(233) = 2;
    *at(234) = 5;
    *at(235) = 17;
    for (std::size_t i = 0; i < 16; ++i) *at(236 + i) = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < 6; ++i) put_be32(at(252 + 4 * i), static_cast<std::uint32_t>(i));
    put_text(at(276), 16, "5.17.0");
    put_text(at(292), 64, "kestrion simulated-hsm");
    put_text(at(356), 64, "simulator");
    put_text(at(472), 128, "Kestrion HSM simulator");
    put_text(at(600), 64, "loopback");
    put_text(at(667), 64, "sim");
    // The first 16 bytes are dropped because handle_e2e puts the response header there, so payload
    // offset 20 becomes data offset 4 and 732 bytes remain.
    return {rc::ok, Bytes(p.begin() + 16, p.end())};
}

// The input is a 16-byte IV followed by AES-256-CBC blocks; the plaintext is the password, the
// session handle, the binding value (both big-endian) and padding. A 7-character password makes 7
// + 8 + 1 = 16 plaintext bytes, so 32 with the IV, the shortest input accepted. Every failure
// returns no value, without saying which check failed.
std::optional<std::string> Hsm::open_password(const Session& s, std::span<const std::uint8_t> ct) {
    const Application* app = app_of(s);
    if (!app || ct.size() < 32 || ct.size() % 16 != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(libctx_, "AES-256-CBC", ""));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher.get(), identity_.password_key.data(), ct.data(),
                            nullptr) != 1)
        return std::nullopt;
    // OpenSSL's own padding check is switched off because the code below checks the padding
    // itself, together with the room needed for the two trailing values.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> plain(ct.size());
    int n = 0, m = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ct.data() + 16,
                          static_cast<int>(ct.size() - 16)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &m) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    std::size_t len = static_cast<std::size_t>(n + m);
    std::uint8_t pad = len ? plain[len - 1] : 0;
    // At least 8 bytes must remain before the padding, or the offsets body - 8 and body - 4 would
    // run below zero. Exactly 8 means an empty password, which is a valid result and not a
    // failure.
    bool ok = pad >= 1 && pad <= 16 && len >= std::size_t{pad} + 8;
    for (std::size_t i = 0; ok && i < pad; ++i) ok = plain[len - 1 - i] == pad;
    std::optional<std::string> result;
    if (ok) {
        std::size_t body = len - pad;
        std::uint32_t handle = get_be32(&plain[body - 8]);
        std::uint32_t binding = get_be32(&plain[body - 4]);
        // Ties the ciphertext to this session and application: one made for another is refused
        // even when it decrypts with correct padding.
        if ((handle & handle_mask) == (s.handle & handle_mask) && binding == app->binding_value)
            result.emplace(reinterpret_cast<const char*>(plain.data()), body - 8);
    }
    // Wipes the buffer whether or not the checks passed. The returned string is a second copy,
    // which the caller has to wipe.
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

Hsm::Reply Hsm::login(Session& s, const Bytes& d) {
    if (d.size() < 65) return {rc::invalid_input, {}};
    Application* app = app_of(s);
    if (!app) return {rc::app_not_initialized, {}};
    std::uint32_t type = get_be32(&d[20]);
    std::string name = read_name(d, 24, 28);
    std::uint32_t pw_len = get_be32(&d[60]);
    // The length is widened before the addition; in 32 bits a value near the maximum would wrap
    // and pass the test.
    if (pw_len == 0 || 64 + std::size_t{pw_len} > d.size()) return {rc::invalid_input, {}};
    // An application holds one login at a time. The code depends on the user type alone, so a
    // different user of the same type also gets user_already_logged_in.
    if (app->user_type) {
        ++counters_.logins_failed;
        return {*app->user_type == type ? rc::user_already_logged_in : rc::another_user_logged_in,
                {}};
    }
    auto it = users_.find(name);
    if (it == users_.end()) {
        ++counters_.logins_failed;
        return {rc::user_does_not_exist, {}};
    }
    SimUser& user = it->second;
    if (user.type != type) {
        ++counters_.logins_failed;
        return {rc::user_type_invalid, {}};
    }
    // Checked before the password is opened, so a locked user is refused even with the right one,
    // until change_password clears the count.
    if (user.failures >= max_login_failures_) {
        ++counters_.logins_failed;
        return {rc::login_fail_count, {}};
    }
    // A ciphertext that does not open counts as a failed login, but not against the user, whose
    // failure count rises only on a wrong password.
    auto password = open_password(s, std::span(d).subspan(64, pw_len));
    if (!password) {
        ++counters_.logins_failed;
        return {rc::invalid_auth_input, {}};
    }
    bool match = verify_password(user.verifier, *password);
    OPENSSL_cleanse(password->data(), password->size());
    if (!match) {
        ++counters_.logins_failed;
        ++user.failures;
        // With the limit at 5, the first four wrong passwords return login_failure and the fifth
        // returns login_fail_count.
        return {user.failures >= max_login_failures_ ? rc::login_fail_count : rc::login_failure,
                {}};
    }
    // A success clears the count, so failures lock a user only when no successful login comes
    // between them.
    user.failures = 0;
    app->user_type = type;
    app->user_name = name;
    ++counters_.logins_ok;
    return {};
}

// Ends the login for every session of the application, not just the one that sent the command.
Hsm::Reply Hsm::logout(Session& s) {
    Application* app = app_of(s);
    if (!app || !app->user_type) return {rc::user_not_logged_in, {}};
    app->user_type.reset();
    app->user_name.clear();
    return {};
}

Hsm::Reply Hsm::create_user(Session& s, const Bytes& d) {
    if (d.size() < 64) return {rc::invalid_input, {}};
    Application* app = app_of(s);
    // Comparing the optional directly also covers the case of nobody logged in, since an empty
    // optional is unequal to any value.
    if (!app || app->user_type != user_type_crypto_officer) return {rc::co_not_logged_in, {}};
    std::uint32_t type = get_be32(&d[20]);
    std::string name = read_name(d, 24, 28);
    std::uint32_t pw_len = get_be32(&d[60]);
    if (!valid_user_name(name) || 64 + std::size_t{pw_len} > d.size())
        return {rc::invalid_input, {}};
    if (type < 1 || type > 6) return {rc::user_type_invalid, {}};
    if (users_.contains(name)) return {rc::user_exists, {}};
    if (users_.size() >= 1024) return {rc::max_users, {}};
    std::string password;
    // Unlike login and change_password, a length of zero is accepted here and makes the verifier
    // from an empty password.
    if (pw_len) {
        auto opened = open_password(s, std::span(d).subspan(64, pw_len));
        if (!opened) return {rc::invalid_auth_input, {}};
        password = std::move(*opened);
    }
    users_[name] = SimUser{take_user_id({}), type, name, make_verifier(password), 0, 0};
    OPENSSL_cleanse(password.data(), password.size());
    return {};
}

Hsm::Reply Hsm::delete_user(Session& s, const Bytes& d) {
    if (d.size() < 64) return {rc::invalid_input, {}};
    Application* app = app_of(s);
    if (!app || app->user_type != user_type_crypto_officer) return {rc::co_not_logged_in, {}};
    std::string name = read_name(d, 24, 28);
    if (!users_.erase(name)) return {rc::user_does_not_exist, {}};
    return {};
}

// The client pages by passing the last id it received, starting from 0. With 250 users numbered 1
// to 250 and 200 wanted, the first reply states 250 and carries 200; asking again after id 200
// states 50 and carries 50.
Hsm::Reply Hsm::list_users(const Bytes& d) {
    if (d.size() < 28) return {rc::invalid_input, {}};
    std::uint32_t last_id = get_be32(&d[20]);
    std::uint32_t wanted = std::min<std::uint32_t>(get_be32(&d[24]), 200);
    std::vector<const SimUser*> after;
    for (const auto& [name, u] : users_)
        if (u.id > last_id) after.push_back(&u);
    // The map is in name order, while paging by last id needs ascending ids; otherwise users would
    // be skipped between pages.
    std::sort(after.begin(), after.end(),
              [](const SimUser* a, const SimUser* b) { return a->id < b->id; });
    std::size_t n = std::min<std::size_t>(after.size(), wanted);
    // The count field is the number of users from this position on, so the page holding all of
    // them is the last one.
    Bytes out(8 + 44 * n, 0);
    put_be32(&out[0], static_cast<std::uint32_t>(after.size()));
    put_be32(&out[4], static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* r = &out[8 + 44 * i];
        put_be32(r, after[i]->id);
        put_be32(r + 4, after[i]->type);
        put_text(r + 8, 32, after[i]->name);
        put_be32(r + 40, std::min<std::uint32_t>(after[i]->failures, handle_mask));
    }
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::change_password(Session& s, const Bytes& d) {
    if (d.size() < 64) return {rc::invalid_input, {}};
    Application* app = app_of(s);
    if (!app || !app->user_type) return {rc::user_not_logged_in, {}};
    std::uint32_t flags = get_be32(&d[8]);
    std::string name = read_name(d, 24, 28);
    auto it = users_.find(name);
    if (it == users_.end()) return {rc::user_does_not_exist, {}};
    // An officer may change anyone's password, other users just their own. An unknown name has
    // already been reported by then, whoever asks.
    if (*app->user_type != user_type_crypto_officer && app->user_name != name)
        return {rc::co_not_logged_in, {}};
    if (flags & 0x10) return {};  // quorum key registration: accepted, nothing to keep yet
    std::uint32_t pw_len = get_be32(&d[60]);
    if (pw_len == 0 || 64 + std::size_t{pw_len} > d.size()) return {rc::invalid_input, {}};
    // The ciphertext is bound to the sender's session and application, also when an officer sets
    // another user's password.
    auto opened = open_password(s, std::span(d).subspan(64, pw_len));
    if (!opened) return {rc::invalid_auth_input, {}};
    it->second.verifier = make_verifier(*opened);
    OPENSSL_cleanse(opened->data(), opened->size());
    // This also unlocks a user who had reached the failure limit.
    it->second.failures = 0;
    return {};
}

}  // namespace kestrion_hsm_sim
