// The certificate store that the HSM servers of the cluster offer through extension messages.
// One store serves the whole cluster: the client sends each store operation to whichever HSM
// its balancer picks, so an object created through one HSM must be visible through every other.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kestrion_hsm_sim {

class CertStore {
  public:
    // Answers one store operation with the response body {"operation": ..., "result": ...};
    // bad input gets the "Error" body with the kind that names the problem.
    nlohmann::json handle(const std::string& operation, const nlohmann::json& parameters);

    // The most objects the store holds; one more is refused with "MaxObjectsReached".
    static constexpr std::size_t max_objects = 4096;
    // Page size of a search that names no maximum.
    static constexpr std::size_t default_page = 20;

  private:
    using Attributes = std::vector<std::pair<std::string, nlohmann::json>>;

    nlohmann::json create(const nlohmann::json& p);
    nlohmann::json destroy(const nlohmann::json& p);
    nlohmann::json find(const nlohmann::json& p);
    nlohmann::json get_values(const nlohmann::json& p);
    nlohmann::json get_all(const nlohmann::json& p);
    nlohmann::json set_values(const nlohmann::json& p);

    std::mutex mutex_;
    std::map<std::uint64_t, Attributes> objects_;
    // Every byte of an identifier differs, so a client that swaps byte order is caught.
    std::uint64_t next_id_ = 0x0102030405060701;
};

}  // namespace kestrion_hsm_sim
