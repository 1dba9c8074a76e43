// Names one HSM: where its server is reached and the identifiers the cluster knows it by.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrion_provider_common::connection_mgmt::hsm_info {

// Copies share the identifier cells: an identifier learnt through one copy is seen by all. The
// cells are held only for one load or store, so a plain mutex serves instead of an async lock.
class HsmInfo {
  public:
    HsmInfo(std::string address, std::uint16_t port, std::optional<std::uint32_t> zone_id,
            std::optional<std::uint32_t> node_id, bool enable);

    const std::string& address() const noexcept { return address_; }
    std::uint16_t port() const noexcept { return port_; }
    bool enable() const noexcept { return enable_; }

    std::optional<std::uint32_t> node_id() const;
    void update_node_id(std::uint32_t node_id);
    std::optional<std::uint32_t> zone_id() const;
    void update_zone_id(std::uint32_t zone_id);

    // HSM { IP: "10.0.0.1", Port: 2223 }
    std::string debug() const;

    // Address and port only; identifiers and the enable flag take no part.
    friend bool operator==(const HsmInfo& a, const HsmInfo& b) noexcept {
        return a.address_ == b.address_ && a.port_ == b.port_;
    }

  private:
    struct Cell {
        mutable std::mutex mutex;
        std::optional<std::uint32_t> value;
    };
    std::string address_;
    std::shared_ptr<Cell> zone_id_;
    std::shared_ptr<Cell> node_id_;
    std::uint16_t port_;
    bool enable_;
};

class HsmInfoCreationError final : public kestrion_core::KestrionInnerError {
  public:
    explicit HsmInfoCreationError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }
    std::string debug() const override { return "HsmInfoCreationError(" + text_ + ")"; }
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }

  private:
    std::string text_;
};

}  // namespace kestrion_provider_common::connection_mgmt::hsm_info

template <>
struct std::hash<kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo> {
    std::size_t operator()(
        const kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo& info) const noexcept {
        std::size_t h = std::hash<std::string>{}(info.address());
        return h ^ (std::hash<std::uint16_t>{}(info.port()) + 0x9e3779b97f4a7c15ULL + (h << 6) +
                    (h >> 2));
    }
};
