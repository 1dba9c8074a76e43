// Which algorithms the provider offers per operation. A table is listed only once the functions
// behind it exist; until then the operation answers NULL and OpenSSL looks elsewhere.
#include <openssl/core_dispatch.h>

#include <cstdint>

#include "entry.hpp"
#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"
#include "keymgmt_dispatch.hpp"
#include "signature_dispatch.hpp"
#include "standalone/standalone_tables.hpp"

namespace kestrion_openssl_provider::query_operation {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider";

constexpr const char* provider_property = "provider=zirazevuriz_averezo_zuvidiva";

namespace km = key_management;
// The families whose key files may hold key references. With the provider preferred, OpenSSL
// also makes its software keys of these types here, so the same tables serve software keys.
constexpr OSSL_ALGORITHM keymgmt_normal[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", provider_property, km::rsa_keymgmt_functions,
     "Kestrion RSA implementation"},
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", provider_property, km::rsa_pss_keymgmt_functions,
     "Kestrion RSA-PSS implementation"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", provider_property, km::ec_keymgmt_functions,
     "Kestrion EC keymgmt implementation"},
    {"ED25519:1.3.101.112", provider_property, km::ed25519_keymgmt_functions,
     "Kestrion ED25519 keymgmt implementation"},
    {nullptr, nullptr, nullptr, nullptr}};

constexpr OSSL_ALGORITHM keymgmt_standalone[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", provider_property, km::rsa_keymgmt_functions,
     "Kestrion RSA implementation"},
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", provider_property, km::rsa_pss_keymgmt_functions,
     "Kestrion RSA-PSS implementation"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", provider_property, km::ec_keymgmt_functions,
     "Kestrion EC keymgmt implementation"},
    {"ED25519:1.3.101.112", provider_property, km::ed25519_keymgmt_functions,
     "Kestrion ED25519 keymgmt implementation"},
    {"X25519:1.3.101.110", provider_property, km::x25519_keymgmt_functions,
     "Kestrion X25519 keymgmt implementation"},
    {"X448:1.3.101.111", provider_property, km::x448_keymgmt_functions,
     "Kestrion X448 keymgmt implementation"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", provider_property, km::dh_keymgmt_functions,
     "Kestrion DH keymgmt implementation"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", provider_property, km::dhx_keymgmt_functions,
     "Kestrion DHX keymgmt implementation"},
    {"CMAC", provider_property, km::cmac_keymgmt_functions, "Kestrion CMAC keymgmt implementation"},
    {"HMAC", provider_property, km::hmac_keymgmt_functions, "Kestrion HMAC keymgmt implementation"},
    {nullptr, nullptr, nullptr, nullptr}};

namespace sig = signature;
constexpr OSSL_ALGORITHM signature_algorithms[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", provider_property, sig::rsa_signature_functions,
     "Kestrion RSA signature implementation"},
    {"ECDSA", provider_property, sig::ecdsa_signature_functions,
     "Kestrion ECDSA signature implementation"},
    {"ED25519:1.3.101.112", provider_property, sig::ed25519_signature_functions,
     "Kestrion ED25519 signature implementation"},
    {nullptr, nullptr, nullptr, nullptr}};

struct OperationRow {
    std::uint32_t id;
    std::string_view supported_line;
    const OSSL_ALGORITHM* normal;      // offered in normal mode
    const OSSL_ALGORITHM* standalone;  // offered when standalone_mode_for_tls is on
};

const OperationRow operations[] = {
    {OSSL_OP_DIGEST, "OSSL_OP_DIGEST supported", nullptr, digest::algorithms},
    {OSSL_OP_CIPHER, "OSSL_OP_CIPHER supported", nullptr, cipher::algorithms},
    {OSSL_OP_MAC, "OSSL_OP_MAC supported", nullptr, mac::algorithms},
    {OSSL_OP_KDF, "OSSL_OP_KDF supported", nullptr, kdf::algorithms},
    {OSSL_OP_RAND, "OSSL_OP_RAND supported", nullptr, rand::algorithms},
    {OSSL_OP_KEYMGMT, "OSSL_OP_KEYMGMT supported", keymgmt_normal, keymgmt_standalone},
    {OSSL_OP_KEYEXCH, "OSSL_OP_KEYEXCH supported", nullptr, key_exchange::algorithms},
    {OSSL_OP_SIGNATURE, "OSSL_OP_SIGNATURE supported", signature_algorithms, signature_algorithms},
    {OSSL_OP_ASYM_CIPHER, "OSSL_OP_ASYM_CIPHER supported", nullptr, asymmetric_ciphers::algorithms},
    {OSSL_OP_KEM, "OSSL_OP_KEM supported", nullptr, kem::algorithms},
    {OSSL_OP_DECODER, "OSSL_OP_DECODER supported", nullptr, decoder::algorithms},
    {OSSL_OP_STORE, "OSSL_OP_STORE supported", nullptr, store::algorithms},
};

// The EC KEM exists only where the linked software provider has one (OpenSSL 3.0 has none).
bool software_provider_lacks(std::uint32_t operation_id, void* provctx) {
    if (operation_id != OSSL_OP_KEM) return false;
    using namespace context::delegation;
    auto provider_context = operations::common::resolve<object_manager::KestrionProviderContext>(
        operations::common::handle_of(provctx));
    return !provider_context ||
           !(*provider_context)->default_provider().offers(algorithms::KemAlgorithm::Ec);
}

const OSSL_ALGORITHM* query(void* provctx, int operation_id, int* no_cache) {
    KLOG_INFO("Called kestrion_provider_query_operation");
    if (no_cache != nullptr) *no_cache = 1;
    const bool standalone = facade::OpensslFacade::enable_standalone_mode();
    const auto id = static_cast<std::uint32_t>(operation_id);
    for (const auto& row : operations) {
        if (row.id != id) continue;
        const OSSL_ALGORITHM* table = standalone ? row.standalone : row.normal;
        if (table == nullptr || (standalone && software_provider_lacks(id, provctx))) {
            // OpenSSL asks every provider at every fetch that its store cannot answer, and the
            // answers are not cached: in normal mode this is the everyday answer, no fault.
            KLOG_DEBUG("Operation ID {} unavailable.", id);
            return nullptr;
        }
        KLOG_INFO("{}", row.supported_line);
        return table;
    }
    // Encoders are OpenSSL's to offer: it asks for them whenever a key is written out.
    if (id == OSSL_OP_ENCODER) {
        KLOG_DEBUG("Unsupported operation ID: {}", id);
    } else {
        KLOG_WARN("Unsupported operation ID: {}", id);
    }
    return nullptr;
}
}  // namespace
}  // namespace kestrion_openssl_provider::query_operation

using namespace kestrion_openssl_provider;

extern "C" const OSSL_ALGORITHM* kestrion_provider_query_operation(void* provctx, int operation_id,
                                                                   int* no_cache) noexcept {
    return entry::pointer_entry<const OSSL_ALGORITHM>("kestrion_provider_query_operation", [&] {
        return query_operation::query(provctx, operation_id, no_cache);
    });
}
