// Picks one HSM connection for a request: every candidate is weighed by how few requests it has
// in flight against the others and by its recent ratio of successes to errors; the heaviest wins,
// ties at random.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace provider_orvo::hsm_connection::hsm_connection_impl {
class HsmConnection;
}

namespace provider_orvo::connection::weighting {

using hsm_connection::hsm_connection_impl::HsmConnection;

class GetConnectionWeight {
  public:
    virtual ~GetConnectionWeight() = default;
    virtual std::string debug() const = 0;
    virtual boost::asio::awaitable<std::uint64_t> get_connection_weight(
        std::shared_ptr<HsmConnection> connection, std::uint64_t total_pending_requests,
        std::uint64_t pending_requests) = 0;
    // The same weight when it can be told without waiting; nothing otherwise.
    virtual std::optional<std::uint64_t> get_connection_weight_now(
        const std::shared_ptr<HsmConnection>& /*connection*/,
        std::uint64_t /*total_pending_requests*/, std::uint64_t /*pending_requests*/) {
        return std::nullopt;
    }
};

class DefaultWeightProvider final : public GetConnectionWeight {
  public:
    DefaultWeightProvider(std::uint64_t max_weight_factor, std::uint64_t min_weight_factor)
        : max_weight_factor_(max_weight_factor), min_weight_factor_(min_weight_factor) {}

    std::string debug() const override;
    boost::asio::awaitable<std::uint64_t> get_connection_weight(
        std::shared_ptr<HsmConnection> connection, std::uint64_t total_pending_requests,
        std::uint64_t pending_requests) override;
    std::optional<std::uint64_t> get_connection_weight_now(
        const std::shared_ptr<HsmConnection>& connection, std::uint64_t total_pending_requests,
        std::uint64_t pending_requests) override;

    // The share of the list's pending requests that are not this candidate's, scaled to the
    // maximum factor; a count above the total gives 0.
    std::uint64_t pending_factor(std::uint64_t total_pending_requests,
                                 std::uint64_t pending_requests) const noexcept;
    // Successes among the recent data points, scaled; no data points gives the maximum.
    std::uint64_t success_ratio_factor(std::uint64_t success_count,
                                       std::uint64_t error_count) const noexcept;

  private:
    std::uint64_t max_weight_factor_;
    std::uint64_t min_weight_factor_;
};

}  // namespace provider_orvo::connection::weighting

namespace provider_orvo::connection::load_balancer {

using hsm_connection::hsm_connection_impl::HsmConnection;

class NonOperationSpecificLB {
  public:
    virtual ~NonOperationSpecificLB() = default;
    virtual boost::asio::awaitable<std::shared_ptr<HsmConnection>> get_connection(
        std::vector<std::shared_ptr<HsmConnection>> candidates) = 0;
    // The same pick when every state and metric it weighs can be read without waiting; nothing
    // otherwise (the caller then takes the waiting path).
    virtual std::optional<std::shared_ptr<HsmConnection>> get_connection_now(
        const std::vector<std::shared_ptr<HsmConnection>>& /*candidates*/) {
        return std::nullopt;
    }
    virtual std::string debug() const = 0;
};

class DefaultLoadBalancer final : public NonOperationSpecificLB {
  public:
    static std::unique_ptr<DefaultLoadBalancer> new_();
    DefaultLoadBalancer(std::unique_ptr<weighting::GetConnectionWeight> weight_provider,
                        std::chrono::seconds data_freshness_window);

    boost::asio::awaitable<std::shared_ptr<HsmConnection>> get_connection(
        std::vector<std::shared_ptr<HsmConnection>> candidates) override;
    std::optional<std::shared_ptr<HsmConnection>> get_connection_now(
        const std::vector<std::shared_ptr<HsmConnection>>& candidates) override;
    std::string debug() const override;

  private:
    // The points' cut-off of a pick made now, if points expire yet.
    std::optional<std::chrono::steady_clock::time_point> metrics_cutoff(
        std::chrono::steady_clock::time_point now);
    // True once the system has been up for longer than the freshness window.
    bool expiry_on();

    std::unique_ptr<weighting::GetConnectionWeight> weight_provider_;
    std::chrono::seconds data_freshness_window_;
    std::atomic<bool> expiry_on_{false};
};

// The index of the heaviest weight; among equal heaviest ones each is equally likely (the list is
// shuffled and a later equal weight replaces the kept one). None for an empty list.
std::optional<std::size_t> pick_heaviest(std::span<const std::uint64_t> weights,
                                         std::mt19937_64& generator);
// The same, but only among the healthy candidates when there is one: a healthy connection with
// weight 0 (all pending requests, only errors) still beats one whose user is not logged in.
std::optional<std::size_t> pick_heaviest_preferring_healthy(std::span<const std::uint64_t> weights,
                                                            const std::vector<bool>& healthy,
                                                            std::mt19937_64& generator);

// Whole seconds since boot.
std::uint64_t system_uptime_seconds();

}  // namespace provider_orvo::connection::load_balancer
