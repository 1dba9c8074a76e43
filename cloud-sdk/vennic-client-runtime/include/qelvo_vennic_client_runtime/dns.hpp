#pragma once
// Host names to IP addresses with the operating system's resolver, off the async runtime's
// threads.

#include <string>

#include "qelvo_vennic_runtime_api/components.hpp"

namespace qelvo_vennic_runtime::client::dns {

class RuntimeDnsResolver final : public qelvo_vennic_runtime_api::client::ResolveDns {
  public:
    /// Nothing happens until the future is awaited; address literals are not looked up.
    qelvo_vennic_runtime_api::client::DnsFuture resolve_dns(std::string name) const override;
    std::string debug() const override { return "RuntimeDnsResolver"; }
};

}  // namespace qelvo_vennic_runtime::client::dns
