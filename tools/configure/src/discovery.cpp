#include <setwright/discovery.hpp>

namespace setwright::discovery {

std::string CommonApiErrorKind::message() const {
    switch (kind) {
        case Kind::InvalidEndpointUri:
            return "Endpoint " + text +
                   " is an invalid URI. Please supply a valid endpoint argument to the script.";
        case Kind::EndpointError:
            return "Invalid endpoint or region: " + text;
        case Kind::MissingHsms:
            return "There must be at least one non-deleted hsm in the cluster.";
        case Kind::OperationTimeout:
            return "Kestrion API call timed out.";
        default:
            return text;
    }
}

std::string DescribeClustersError::message() const {
    if (const auto* api = std::get_if<CommonApiErrorKind>(&error)) {
        return "'" + api->message() + "'";
    }
    if (const auto* multiple = std::get_if<MultipleClusters>(&error)) {
        return "Expected only one cluster but received " + std::to_string(multiple->count) + ".";
    }
    const auto& missing = std::get<NoSuchCluster>(error);
    return "Unable to find '" + missing.cluster_id + "' in '" + missing.region +
           "'. Verify the cluster id and the region.";
}

std::expected<std::vector<std::string>, DescribeClustersError> get_addresses_from_cluster(
    const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) {
    return std::unexpected(DescribeClustersError{CommonApiErrorKind{
        CommonApiErrorKind::Kind::UserError,
        "Cluster discovery is not available in this build: give the HSM addresses with -a"}});
}

}  // namespace setwright::discovery
