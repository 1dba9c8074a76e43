// The simulator's persistent state in its cluster directory (DIR/hsm-state.json, mode 0600):
// the test CA, the cluster's masking key, the next key handle and every HSM's persistent keys,
// so that a cluster restarted on the same directory finds its keys (and their certificates
// still verify).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_store.hpp"

namespace kestrion_hsm_sim {

struct ClusterState {
    std::string ca_cert;
    std::string ca_key;
    std::optional<std::array<std::uint8_t, 32>> masking_key;
    std::uint64_t next_handle = 0;
    std::vector<std::vector<KeyPtr>> hsms;  // persistent keys, HSM by HSM
    // The start-up users' passwords and the HSMs' ports: an HSM keeps its users and its address
    // when it restarts, so a host that was using it reconnects and logs in again.
    std::string crypto_user_password;
    std::string officer_password;
    std::vector<std::uint16_t> ports;
};

std::string state_file_name();
// One key object in the state file's form (JSON text), for masked keys; nothing back when the
// text does not describe a key.
std::string key_text(const KeyObject& key);
KeyPtr key_from_text(OSSL_LIB_CTX* libctx, std::string_view text);
std::string serialize_state(const ClusterState& state);
// Nothing when there is no state file; an error text when there is one that cannot be read.
std::optional<ClusterState> load_state(OSSL_LIB_CTX* libctx, const std::filesystem::path& file,
                                       std::string& error);

}  // namespace kestrion_hsm_sim
