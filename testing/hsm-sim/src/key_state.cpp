/*
 * Turns key objects and whole cluster states into JSON text and back. key_json and key_from_json
 * are the two halves of one format, so a field changed in one must change in the other; key_text
 * and serialize_state write through the first, key_from_text and load_state read through the
 * second. Byte strings travel as lowercase hex and OpenSSL keys as PEM. The readers give nothing
 * back for bad input: exceptions thrown on the way are caught in key_from_text and load_state, not
 * in the helpers.
 */
#include "key_state.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kestrion_hsm_sim {

using nlohmann::json;

namespace {

std::string to_hex(const wire::Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * b.size());
    for (std::uint8_t v : b) {
        // High digit first: 0xEA gives 14 and then 10, so "ea".
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

std::optional<wire::Bytes> from_hex(const std::string& s) {
    // Two digits make one byte, so an odd length is refused. An empty string is valid and gives no
    // bytes.
    if (s.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Only the lowercase digits that to_hex writes are accepted; "EA" is refused.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    wire::Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// The position of a name is the numeric value of its KeyAlgorithm, in both directions. A new
// algorithm must take the same place here as in the enum, and reordering would change what stored
// keys mean.
constexpr const char* algorithm_names[] = {"rsa",  "rsa-pss",        "ec",    "ed25519", "aes",
                                           "des3", "generic-secret", "ml-dsa"};

json key_json(const KeyObject& k) {
    json attrs = json::object();
    // JSON member names are strings, so the attribute number is written in decimal. Hex lets a
    // value hold any byte, which a UTF-8 JSON string could not.
    for (const auto& [id, v] : k.attributes) attrs[std::to_string(id)] = to_hex(v);
    json out{
        {"handle", k.handle},         {"partner", k.partner},
        {"class", k.object_class},    {"algorithm", algorithm_names[static_cast<int>(k.algorithm)]},
        {"owner", k.owner},           {"shared_with", k.shared_with},
        {"tombstoned", k.tombstoned}, {"attributes", attrs}};
    // The object class decides which half is written, so a public key object never carries private
    // PEM.
    if (k.pkey) {
        if (k.object_class == key_class::private_key)
            out["private_key"] = private_key_pem(k.pkey.get());
        else
            out["public_key"] = public_key_pem(k.pkey.get());
    }
    // An Ed25519 private key has both its PEM and this seed.
    if (!k.secret.empty()) out["secret"] = to_hex(k.secret);
    return out;
}

// Returns null for an unknown algorithm, bad hex or unreadable PEM, and throws for a missing field
// or a wrong JSON type. Callers must handle both. Attributes are taken as stored; no defaults are
// filled in.
KeyPtr key_from_json(OSSL_LIB_CTX* libctx, const json& j) {
    auto k = std::make_shared<KeyObject>();
    k->handle = j.at("handle").get<std::uint64_t>();
    k->partner = j.at("partner").get<std::uint64_t>();
    k->object_class = j.at("class").get<std::uint32_t>();
    std::string algorithm = j.at("algorithm").get<std::string>();
    bool known = false;
    for (int i = 0; i < static_cast<int>(std::size(algorithm_names)); ++i)
        if (algorithm == algorithm_names[i]) {
            k->algorithm = static_cast<KeyAlgorithm>(i);
            known = true;
        }
    if (!known) return nullptr;
    k->owner = j.at("owner").get<std::uint32_t>();
    k->shared_with = j.at("shared_with").get<std::vector<std::uint16_t>>();
    k->tombstoned = j.at("tombstoned").get<bool>();
    for (const auto& [id, v] : j.at("attributes").items()) {
        auto bytes = from_hex(v.get<std::string>());
        if (!bytes) return nullptr;
        // std::stoul throws when the member name does not begin with a number.
        k->attributes[static_cast<std::uint32_t>(std::stoul(id))] = std::move(*bytes);
    }
    if (j.contains("private_key")) {
        k->pkey = read_private_key_pem(libctx, j["private_key"].get<std::string>());
        if (!k->pkey) return nullptr;
    } else if (j.contains("public_key")) {
        k->pkey = read_public_key_pem(libctx, j["public_key"].get<std::string>());
        if (!k->pkey) return nullptr;
    }
    if (j.contains("secret")) {
        auto bytes = from_hex(j["secret"].get<std::string>());
        if (!bytes) return nullptr;
        k->secret = std::move(*bytes);
    }
    return k;
}

}  // namespace

std::string key_text(const KeyObject& key) {
    return key_json(key).dump();
}

KeyPtr key_from_text(OSSL_LIB_CTX* libctx, std::string_view text) {
    // With exceptions off, a syntax error gives a discarded value instead of a throw. The try
    // block below is still needed for missing or mistyped fields.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return nullptr;
    try {
        return key_from_json(libctx, j);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string state_file_name() {
    return "hsm-state.json";
}

std::string serialize_state(const ClusterState& state) {
    json hsms = json::array();
    for (const auto& keys : state.hsms) {
        json list = json::array();
        // Session keys are left out, but the HSM's list is added even when empty, so that
        // positions still match the HSMs.
        for (const auto& k : keys)
            if (!k->session_key()) list.push_back(key_json(*k));
        hsms.push_back(std::move(list));
    }
    json out{{"version", 1},           {"ca_cert", state.ca_cert},
             {"ca_key", state.ca_key}, {"next_handle", state.next_handle},
             {"hsms", hsms},           {"ports", state.ports}};
    if (!state.crypto_user_password.empty())
        out["crypto_user_password"] = state.crypto_user_password;
    if (!state.officer_password.empty()) out["officer_password"] = state.officer_password;
    if (state.masking_key)
        out["masking_key"] =
            to_hex(wire::Bytes(state.masking_key->begin(), state.masking_key->end()));
    return out.dump();
}

std::optional<ClusterState> load_state(OSSL_LIB_CTX* libctx, const std::filesystem::path& file,
                                       std::string& error) {
    std::ifstream in(file, std::ios::binary);
    // A file that does not open leaves the error text untouched, which is how the caller tells
    // this case from a damaged file.
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    ClusterState state;
    try {
        json j = json::parse(text.str());
        if (j.at("version").get<int>() != 1) throw std::runtime_error("unknown version");
        state.ca_cert = j.at("ca_cert").get<std::string>();
        state.ca_key = j.at("ca_key").get<std::string>();
        state.next_handle = j.at("next_handle").get<std::uint64_t>();
        if (j.contains("masking_key")) {
            auto key = from_hex(j["masking_key"].get<std::string>());
            // The array takes exactly 32 bytes, written as 64 hex digits; the check must come
            // before the copy.
            if (!key || key->size() != 32) throw std::runtime_error("bad masking key");
            state.masking_key.emplace();
            std::copy(key->begin(), key->end(), state.masking_key->begin());
        }
        // These three may be absent and then stay empty.
        state.crypto_user_password = j.value("crypto_user_password", std::string());
        state.officer_password = j.value("officer_password", std::string());
        state.ports = j.value("ports", std::vector<std::uint16_t>());
        for (const auto& list : j.at("hsms")) {
            std::vector<KeyPtr> keys;
            for (const auto& k : list) {
                auto key = key_from_json(libctx, k);
                // One bad key rejects the whole state, so a cluster does not start with some of
                // its keys silently gone.
                if (!key) throw std::runtime_error("unreadable key");
                keys.push_back(std::move(key));
            }
            state.hsms.push_back(std::move(keys));
        }
    } catch (const std::exception& e) {
        error = file.string() + ": " + e.what();
        return std::nullopt;
    }
    return state;
}

}  // namespace kestrion_hsm_sim
