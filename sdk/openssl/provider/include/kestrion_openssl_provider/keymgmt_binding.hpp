// Binding imported private key material to an HSM key: the private number ("d" for RSA and
// RSA-PSS, "priv" for EC and Ed25519) carries a key reference; the session finds the key; the
// public key in the material must be the HSM key's own; the software key data then receives the
// public parts only, so the stand-in private number never reaches a software operation.
#pragma once

#include <openssl/core.h>
#include <openssl/params.h>

#include <kestrion_core/objects/key.hpp>
#include <kestrion_core/objects/object_types.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrion_openssl_provider/errors.hpp"
#include "kestrion_openssl_provider/keymgmt_key_data.hpp"

namespace kestrion_openssl_provider::key_management {

using context::delegation::algorithms::Algorithm;
using context::error::ProviderSideError;
using facade::objects::keymgmt_names;
using facade::objects::KeymgmtAlgorithm;
using object_manager::Handle;

// What differs between the bound families.
struct BoundFamily {
    KeymgmtAlgorithm algorithm;
    kestrion_core::objects::KeyType key_type;  // Ed25519 keys are EC keys on the HSMs
    std::string_view private_name;             // "d" or "priv"
    std::string_view word;  // "RSA", "RSA-PSS", "EC", "ED25519": the family in messages
    std::string_view log_target;
};

extern const BoundFamily rsa_family;
extern const BoundFamily rsa_pss_family;
extern const BoundFamily ec_family;
extern const BoundFamily ed25519_family;

// An error with a variant name, a display text and an optional payload debug form.
class KeyDataError final : public ProviderSideError {
  public:
    using ProviderSideError::ProviderSideError;
};

// A key reference read while the module had no HSM access: bound at the key's first use once
// the HSMs serve.
struct PendingBinding {
    const BoundFamily* family = nullptr;
    Handle key = 0;
    OSSL_PARAM* params = nullptr;  // the file's public parameters and the key reference
    std::mutex mutex;              // one binding at a time
    PendingBinding() = default;
    PendingBinding(const PendingBinding&) = delete;
    PendingBinding& operator=(const PendingBinding&) = delete;
    ~PendingBinding() { OSSL_PARAM_free(params); }
};

// Why the key cannot sign now, or nothing when it is bound. A key waiting for HSM access is
// bound here first, once the module has it.
std::optional<std::string> refusal_now(facade::objects::KeymgmtKeyDataInner& data);

// The private number as the key reference is written: the unsigned big-endian bytes of the
// integer `name`, without leading zeros (zero: empty), or an Ed25519 private key's raw bytes.
std::expected<std::vector<std::uint8_t>, KeyDataError> private_number(const BoundFamily& family,
                                                                      const OSSL_PARAM params[]);

// Names a bound key never hands out: private components of RSA and EC keys.
bool is_private_parameter(std::string_view name) noexcept;

// The full import of the bound key managements: mode checks, binding, the public
// key check, the software import, the key size. Logs each failure; returns OpenSSL's result.
int import_bound_family(const BoundFamily& family, Handle key, int selection,
                        const OSSL_PARAM params[]);

// `load` (standalone mode): the key the provider's own decoders read, bound as an import would
// bind it; the software key that held the stand-in private number is dropped. Null when the
// load is refused (logged).
std::expected<void*, context::error::DelegationError> load_bound_family(const BoundFamily& family,
                                                                        const void* reference,
                                                                        std::size_t reference_size);

// `has`: a bound key has its private half on the HSM; the rest is the software key data's.
int has_bound_family(const BoundFamily& family, Handle key, int selection);

// `set_params`: forwarded, except that a bound key's public or private key cannot change.
int set_params_bound_family(const BoundFamily& family, Handle key, const OSSL_PARAM params[]);

// `get_params`: a bound key refuses private components; everything else is answered by the
// software key data, which holds the public key.
int get_params_bound_family(const BoundFamily& family, Handle key, OSSL_PARAM params[]);

// `validate`: a bound key passes (its private half is on the HSM).
int validate_bound_family(const BoundFamily& family, Handle key, int selection, int check_type);

// `export`: a bound key exports its public key and parameters; the private half is refused.
int export_bound_family(const BoundFamily& family, Handle key, int selection,
                        OSSL_CALLBACK* callback, void* callback_argument);

// `import_types`: the software provider's.
const OSSL_PARAM* import_types_bound_family(const BoundFamily& family, int selection);

}  // namespace kestrion_openssl_provider::key_management
