// Key-use quorum: a key whose use needs M >= 2 approvals signs only for a user holding a key-use
// token of that key approved by M users. The token stays until the client deletes it.
#include "hsm.hpp"

namespace kestrion_hsm_sim {

namespace {
constexpr std::uint16_t service_use_key = 5;
constexpr std::uint16_t service_manage_key = 6;
}  // namespace

void Hsm::set_key_use_quorum(std::uint64_t handle, std::uint8_t approvals) {
    std::lock_guard lock(mutex_);
    if (approvals < 2) {
        key_use_quorum_.erase(handle);
    } else {
        key_use_quorum_[handle] = approvals;
    }
}

void Hsm::set_key_manage_quorum(std::uint64_t handle, std::uint8_t approvals) {
    std::lock_guard lock(mutex_);
    if (approvals < 2) {
        key_manage_quorum_.erase(handle);
    } else {
        key_manage_quorum_[handle] = approvals;
    }
}

bool Hsm::key_manage_quorum_met(std::uint64_t handle, std::uint32_t user_id) const {
    std::lock_guard lock(mutex_);
    const auto quorum = key_manage_quorum_.find(handle);
    if (quorum == key_manage_quorum_.end()) return true;
    for (const auto& [name, user] : users_) {
        if (user.id != user_id) continue;
        for (const auto& token : tokens_) {
            if (token.service == service_manage_key && token.key_handle == handle &&
                token.owner == name && token.approvers.size() >= quorum->second)
                return true;
        }
    }
    return false;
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
