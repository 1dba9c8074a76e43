// The persistent-key mitigation trackers of a provider connection: per key handle, per HSM node,
// the signal that the HSM's mitigation answer wakes. Shared by the initiation, the waiting task
// and the out-of-band task of every HSM.
#pragma once

#include <kestrion_sdk_common/channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace provider_orvo::hsm_connection::mitigation_tracker {

using Signal = std::shared_ptr<kestrion_sdk_common::Notify>;

class PersistentKeyMitigationTracker {
  public:
    enum class Lookup : std::uint8_t { Found, NoHandle, NoNode };

    // Stores `signal` for (handle, node) unless one is there already; creates the handle's
    // node map when missing. True when stored.
    bool insert_if_absent(std::uint64_t handle, std::uint32_t node, Signal signal);
    // Wakes the waiter of (handle, node), if one is registered.
    Lookup notify(std::uint64_t handle, std::uint32_t node);
    // Removes (handle, node); the handle's map stays, also when it becomes empty.
    bool remove(std::uint64_t handle, std::uint32_t node);
    // Removes the handle with every node's signal (a deleted key); true when it was there.
    bool remove_handle(std::uint64_t handle);
    bool contains(std::uint64_t handle, std::uint32_t node) const;
    bool contains_handle(std::uint64_t handle) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint32_t, Signal>> map_;
};

}  // namespace provider_orvo::hsm_connection::mitigation_tracker
