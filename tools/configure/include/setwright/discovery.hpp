// Finding a cluster's HSM addresses from its identifier through the management service.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace setwright::discovery {

// Why a management-service call, or its answer, failed.
struct CommonApiErrorKind {
    enum class Kind {
        UserError,
        KestrionServiceError,
        DescribeClustersFailure,
        InternalError,
        ResponseError,
        InvalidEndpointUri,
        EndpointError,
        InvalidRequest,
        MissingHsms,
        OperationTimeout,
    };
    Kind kind;
    std::string text;

    std::string message() const;
};

struct DescribeClustersError {
    struct MultipleClusters {
        std::size_t count;
    };
    struct NoSuchCluster {
        std::string cluster_id;
        std::string region;
    };
    std::variant<CommonApiErrorKind, MultipleClusters, NoSuchCluster> error;

    std::string message() const;
    // As the retry notice shows it.
    std::string debug() const;
};

// The addresses of the cluster's active HSMs, each once, in no particular order, as the
// management service describes the cluster.
std::expected<std::vector<std::string>, DescribeClustersError> get_addresses_from_cluster(
    const std::string& cluster_id, const std::optional<std::string>& region,
    const std::optional<std::string>& endpoint);

}  // namespace setwright::discovery
