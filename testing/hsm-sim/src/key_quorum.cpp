// Key-use quorum: a key whose use needs M >= 2 approvals signs only for a user holding a key-use
// token of that key approved by M users. The token stays until the client deletes it.
#include "hsm.hpp"

namespace kestrion_hsm_sim {

namespace {
constexpr std::uint16_t service_use_key = 5;
}

void Hsm::set_key_use_quorum(std::uint64_t handle, std::uint8_t approvals) {
    std::lock_guard lock(mutex_);
    if (approvals < 2) {
        key_use_quorum_.erase(handle);
    } else {
        key_use_quorum_[handle] = approvals;
    }
}

std::set<std::uint64_t> Hsm::keys_awaiting_quorum(const std::string& user) const {
    std::set<std::uint64_t> pending;
    for (const auto& [handle, approvals] : key_use_quorum_) {
        bool approved = false;
        for (const auto& token : tokens_) {
            if (token.service == service_use_key && token.key_handle == handle &&
                token.owner == user && token.approvers.size() >= approvals)
                approved = true;
        }
        if (!approved) pending.insert(handle);
    }
    return pending;
}

}  // namespace kestrion_hsm_sim
