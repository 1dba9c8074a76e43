// The stand-in's test certificates: a CA (kept across restarts on the same directory, so that
// clients that trust it keep working) and a fresh server certificate for localhost and
// 127.0.0.1. Keys are P-256.
#pragma once

#include <expected>
#include <string>

namespace kestrion_cloud_stub {

struct Pki {
    std::string ca_cert;
    std::string ca_key;
    std::string server_cert;
    std::string server_key;
};

// A server certificate issued by the given CA (certificate and key PEM) when both are readable,
// else by a new CA.
std::expected<Pki, std::string> make_pki(const std::string& ca_cert_pem,
                                         const std::string& ca_key_pem);

}  // namespace kestrion_cloud_stub
