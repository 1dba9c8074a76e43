// The cluster log context a task carries, so that every line it logs names its cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrion_sdk_common::log {

struct ClusterContext {
    std::optional<std::string> cluster_name;
    std::uint64_t id = 0;

    friend bool operator==(const ClusterContext&, const ClusterContext&) = default;
};

// The context of the task running on this thread right now, or nullptr.
const ClusterContext* current_cluster_context() noexcept;

// Installs a context for the code that runs while the scope lives (one resumption of a task).
class ClusterContextScope {
  public:
    explicit ClusterContextScope(const ClusterContext* context) noexcept;
    ~ClusterContextScope();
    ClusterContextScope(const ClusterContextScope&) = delete;
    ClusterContextScope& operator=(const ClusterContextScope&) = delete;

  private:
    const ClusterContext* previous_;
};

}  // namespace kestrion_sdk_common::log
