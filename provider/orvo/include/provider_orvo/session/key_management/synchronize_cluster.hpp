// Making a key known to the rest of the cluster: a persistent key is inserted as its masked
// object into every HSM that lacks it, recorded in the key cache of every HSM server that holds
// it, and those HSMs join its node set; an ephemeral key is tracked by the session and its HSM
// server is told that the key operation is over. Synchronisation never fails towards its
// caller: problems are logged, and the caller applies the availability rule afterwards.
#pragma once

#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/server_key_cache.hpp>
#include <provider_orvo/session/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace provider_orvo::session::key_management::synchronize_cluster {

using masked_object::InsertMaskedObject;
using masked_object::MaskedObject;
using server_key_cache::UpdateServerKeyCache;

// One HSM connection as seen for one key.
struct AvailabilityTracker {
    std::optional<std::uint32_t> node_id;  // absent when the connection does not know it
    ConnectionPtr hsm_connection;
    bool available = false;  // the HSM is known to hold the key
};

class SynchronizeKey {
  public:
    virtual ~SynchronizeKey() = default;
    // `key_operation` 0 to 3 selects the command the HSM servers are told created the key.
    virtual boost::asio::awaitable<void> try_synchronize_key_to_cluster(
        HsmKey key, std::uint8_t key_operation) const = 0;
    // Both halves at the same time, each with key operation 0.
    boost::asio::awaitable<void> try_synchronize_key_pair_to_cluster(HsmKey private_key,
                                                                     HsmKey public_key) const;
};

class ProviderKeySynchronizer final : public SynchronizeKey {
  public:
    // The masked-object inserter and the key cache updater default to the real ones.
    explicit ProviderKeySynchronizer(std::weak_ptr<RirazuSessionInternal> session,
                                     std::shared_ptr<const InsertMaskedObject> inserter = nullptr,
                                     std::shared_ptr<const UpdateServerKeyCache> cache = nullptr);

    boost::asio::awaitable<void> try_synchronize_key_to_cluster(
        HsmKey key, std::uint8_t key_operation) const override;

  private:
    std::weak_ptr<RirazuSessionInternal> session_;
    std::shared_ptr<const InsertMaskedObject> inserter_;
    std::shared_ptr<const UpdateServerKeyCache> cache_;
};

// The persistent-key steps over the given connections, with `masked_object` as the key's copy
// (nothing is inserted without one). Every HSM that took the key, or already held it, joins the
// key's node set; an HSM that refused it is logged with the reason and left out.
boost::asio::awaitable<void> try_synchronize_persistent_key_to_cluster(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    std::optional<MaskedObject> masked_object, std::uint8_t key_operation,
    std::shared_ptr<const InsertMaskedObject> inserter,
    std::shared_ptr<const UpdateServerKeyCache> cache);

enum class ReplicationOutcome : std::uint8_t {
    Done,             // copied where the HSMs took it; failures logged
    KeyBeingDeleted,  // an HSM holds the key tombstoned: a deletion is under way
};

// Copies a persistent key that the cluster already uses into the HSMs of `missing`, which
// answered that they lack it; `connections` are the session's. The masked object is the key's
// own, else taken from an HSM of its node set. The caller runs it as a task of its own (at most
// one per handle at a time); a failure is logged, and the next use of the key, whose
// availability refresh finds the HSM still lacking it, tries again, unless the outcome says the
// key is being deleted: then no copy may follow.
boost::asio::awaitable<ReplicationOutcome> replicate_key_to_missing_hsms(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    std::vector<ConnectionPtr> missing);

}  // namespace provider_orvo::session::key_management::synchronize_cluster
