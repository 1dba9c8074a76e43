/*
 * Describes a connection and lets code fetch that description later. A builder yields the
 * metadata, whose poison function marks the connection for closure, and a capture object runs a
 * stored retriever on demand. The retriever sits in a slot guarded by a mutex, and get returns
 * nothing until one has been set.
 */
#include "qelvo_vennic_runtime_api/connection.hpp"

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_runtime_api::client::connection {

using namespace qelvo_vennic_types;

void ConnectionMetadata::poison() const {
    VENNIC_LOG(Level::Info, "qelvo_vennic_runtime_api::client::connection",
               "Connection encountered an issue and should not be re-used. Marking it for closure",
               {{"see_for_more_info", "https://docs.kestrion.example/cloud-client/errors"}});
    (*poison_fn_)();
}

std::string ConnectionMetadata::debug() const {
    auto addr = [](const std::optional<std::string>& a) {
        return a ? "Some(" + *a + ")" : std::string("None");
    };
    return DebugStruct("VennicConnection")
        .field("is_proxied", is_proxied_ ? "true" : "false")
        .field("remote_addr", addr(remote_addr_))
        .field("local_addr", addr(local_addr_))
        .finish();
}

ConnectionMetadata ConnectionMetadata::Builder::build() {
    // Tests presence, not truth: an explicit false passes and an unset flag panics.
    if (!is_proxied_) panic("is_proxied should be set for ConnectionMetadata");
    // poison() dereferences this function without a check, so metadata must not be built without
    // it.
    if (!poison_fn_) panic("poison_fn should be set for ConnectionMetadata");
    ConnectionMetadata m;
    m.is_proxied_ = *is_proxied_;
    m.remote_addr_ = std::move(remote_addr_);
    m.local_addr_ = std::move(local_addr_);
    m.poison_fn_ = std::move(poison_fn_);
    return m;
}

void CaptureVennicConnection::set_connection_retriever(Retriever r) {
    std::lock_guard lock(slot_->mutex);
    slot_->retriever = std::move(r);
}

std::optional<ConnectionMetadata> CaptureVennicConnection::get() const {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->retriever) {
        VENNIC_LOG(Level::Debug, "qelvo_vennic_runtime_api::client::connection",
                   "no loader was set on the CaptureVennicConnection");
        return std::nullopt;
    }
    // Runs with the slot's mutex still held, so a slow retriever blocks set_connection_retriever
    // meanwhile.
    return slot_->retriever();
}

}  // namespace qelvo_vennic_runtime_api::client::connection
