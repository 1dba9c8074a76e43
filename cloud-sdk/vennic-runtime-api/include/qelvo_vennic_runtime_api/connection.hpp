#pragma once
// Rendezvous between the pipeline and the HTTP connector: the connector installs a retriever
// of its connection's metadata, so a connection that saw a transient error can be poisoned.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qelvo_vennic_runtime_api::client::connection {

class ConnectionMetadata {
  public:
    class Builder;
    bool is_proxied() const { return is_proxied_; }
    const std::optional<std::string>& remote_addr() const { return remote_addr_; }
    const std::optional<std::string>& local_addr() const { return local_addr_; }
    /// Marks the connection so the pool does not reuse it.
    void poison() const;
    std::string debug() const;

  private:
    ConnectionMetadata() = default;
    bool is_proxied_ = false;
    std::optional<std::string> remote_addr_;
    std::optional<std::string> local_addr_;
    std::shared_ptr<const std::function<void()>> poison_fn_;
};

class ConnectionMetadata::Builder {
  public:
    Builder& proxied(bool p) {
        is_proxied_ = p;
        return *this;
    }
    Builder& remote_addr(std::string a) {
        remote_addr_ = std::move(a);
        return *this;
    }
    Builder& local_addr(std::string a) {
        local_addr_ = std::move(a);
        return *this;
    }
    Builder& poison_fn(std::function<void()> f) {
        poison_fn_ = std::make_shared<const std::function<void()>>(std::move(f));
        return *this;
    }
    /// Panics without `is_proxied` or `poison_fn`, the connector's obligations.
    ConnectionMetadata build();

  private:
    std::optional<bool> is_proxied_;
    std::optional<std::string> remote_addr_;
    std::optional<std::string> local_addr_;
    std::shared_ptr<const std::function<void()>> poison_fn_;
};

/// A shared slot for the connector's metadata retriever.
class CaptureVennicConnection {
  public:
    using Retriever = std::function<std::optional<ConnectionMetadata>()>;
    CaptureVennicConnection() : slot_(std::make_shared<Slot>()) {}
    void set_connection_retriever(Retriever r);
    std::optional<ConnectionMetadata> get() const;
    std::string debug() const { return "CaptureVennicConnection"; }

  private:
    struct Slot {
        std::mutex mutex;
        Retriever retriever;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace qelvo_vennic_runtime_api::client::connection
