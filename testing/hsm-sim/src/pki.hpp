// Test certificates of a simulated cluster: a CA for the outer TLS links (server certificate
// for the name "Kestrion", client certificate), and a separate CA for the HSMs' end-to-end
// certificate. Keys are P-256, generated fresh at every start in the simulator's own library
// context; only the test CA is kept across restarts on the same directory, for the
// certificates it issued to keys.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kestrion_hsm_sim {

struct Pki {
    std::string ca_cert;
    std::string ca_key;
    std::string server_cert;
    std::string server_key;
    std::string client_cert;
    std::string client_key;
    std::string hsm_ca_cert;
    std::string hsm_cert;
    std::string hsm_key;
};

// A fresh set; the test CA is the one given (certificate and key PEM) when both are readable.
// The server certificate is valid for the name "Kestrion" and for each of `server_addresses`.
std::expected<Pki, std::string> make_pki(OSSL_LIB_CTX* libctx, const std::string& ca_cert_pem = {},
                                         const std::string& ca_key_pem = {},
                                         const std::vector<std::string>& server_addresses = {});

// A certificate for `key` issued by the test CA: CN=name, SAN DNS:localhost and IP:127.0.0.1.
std::expected<std::string, std::string> issue_key_certificate(OSSL_LIB_CTX* libctx, const Pki& pki,
                                                              const std::string& name,
                                                              EVP_PKEY* key);

}  // namespace kestrion_hsm_sim
