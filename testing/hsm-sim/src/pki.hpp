// Test certificates of a simulated cluster: a CA for the outer TLS links (server certificate
// for the name "Kestrion", client certificate), and a separate CA for the HSMs' end-to-end
// certificate. Keys are P-256, generated fresh at every start in the simulator's own library
// context.
#pragma once

#include <openssl/types.h>

#include <expected>
#include <string>

namespace kestrion_hsm_sim {

struct Pki {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
    std::string client_cert;
    std::string client_key;
    std::string hsm_ca_cert;
    std::string hsm_cert;
    std::string hsm_key;
};

std::expected<Pki, std::string> make_pki(OSSL_LIB_CTX* libctx);

}  // namespace kestrion_hsm_sim
