// Credentials of the links of one cluster: the outer TLS identity and trust, and the end-to-end
// identity and CA file of the inner session. Keys are PEM texts held in secret strings.
#pragma once

#include <kestrion_secret_alloc/secret_string.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrion_provider_common::connection_mgmt::authentication_data {

// Carries the outer and inner credentials of a cluster's links in two bundles that differ in their
// CA list, optional in one and always present in the other. Each bundle is filled through new_,
// which moves its arguments into place. Duplicates are made with clone(), which copies
// certificates plainly and asks each secret string to clone itself.
struct ServerAuthenticationData {
    std::string certificate;
    kestrion_secret_alloc::SecretString private_key;
    ServerAuthenticationData clone() const { return {certificate, private_key.clone()}; }
};

// Has the same fields as the outer identity but is a separate type, so the compiler rejects
// swapping the two in a call to new_.
struct E2EClientAuthenticationData {
    std::string certificate;
    kestrion_secret_alloc::SecretString private_key;
    E2EClientAuthenticationData clone() const { return {certificate, private_key.clone()}; }
};

struct AuthenticationData {
    // An unset list stays distinct from a list that is set but empty.
    std::optional<std::vector<std::string>> ca_certificates;
    std::string hsm_ca_file;
    bool disable_basic_constraints_validation = false;
    std::optional<ServerAuthenticationData> server_identity;
    std::optional<E2EClientAuthenticationData> e2e_identity;

    static AuthenticationData new_(std::optional<std::vector<std::string>> ca_certificates,
                                   std::string hsm_ca_file, bool e2e_flag,
                                   std::optional<ServerAuthenticationData> server_identity,
                                   std::optional<E2EClientAuthenticationData> e2e_identity) {
        // The braces fill the fields by position, so e2e_flag lands in
        // disable_basic_constraints_validation. Field order and this list must be kept in step.
        return {std::move(ca_certificates), std::move(hsm_ca_file), e2e_flag,
                std::move(server_identity), std::move(e2e_identity)};
    }
};

struct CheckedAuthenticationData {
    // A list always exists here, but nothing in this type stops it from being empty.
    std::vector<std::string> ca_certificates;
    std::string hsm_ca_file;
    bool disable_basic_constraints_validation = false;
    std::optional<ServerAuthenticationData> server_identity;
    std::optional<E2EClientAuthenticationData> e2e_identity;

    static CheckedAuthenticationData new_(std::vector<std::string> ca_certificates,
                                          std::string hsm_ca_file, bool e2e_flag,
                                          std::optional<ServerAuthenticationData> server_identity,
                                          std::optional<E2EClientAuthenticationData> e2e_identity) {
        return {std::move(ca_certificates), std::move(hsm_ca_file), e2e_flag,
                std::move(server_identity), std::move(e2e_identity)};
    }
    CheckedAuthenticationData clone() const {
        // Both identities start unset and are then cloned only where present, so a missing
        // identity stays missing in the copy.
        CheckedAuthenticationData copy{ca_certificates, hsm_ca_file,
                                       disable_basic_constraints_validation, std::nullopt,
                                       std::nullopt};
        if (server_identity) copy.server_identity = server_identity->clone();
        if (e2e_identity) copy.e2e_identity = e2e_identity->clone();
        return copy;
    }
};

}  // namespace kestrion_provider_common::connection_mgmt::authentication_data
