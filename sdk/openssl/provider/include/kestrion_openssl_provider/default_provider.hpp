// The module's private instance of OpenSSL's software provider: its own library context with
// "default" loaded, so that nothing the module does itself can recurse into the module through a
// host that prefers it.
#pragma once

#include <openssl/core.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrion_openssl_provider/algorithms.hpp"
#include "kestrion_openssl_provider/errors.hpp"

namespace kestrion_openssl_provider::context::delegation::default_provider {

using algorithms::Algorithm;
using error::DelegationError;
using VoidFunction = void (*)(void);

class DefaultProvider {
  public:
    // Looks up the software provider's dispatch table of every listed algorithm once. Entries
    // that are optional and missing in the linked OpenSSL are skipped.
    static std::expected<std::unique_ptr<DefaultProvider>, DelegationError> create(
        std::span<const Algorithm> algorithms);
    // The instance that serves the queries OpenSSL makes without any provider context (digest
    // and cipher get_params, key management operation names and import/export types): built
    // over the whole catalogue on first use, then kept for the life of the process. A failed
    // build is retried on the next query.
    static std::expected<const DefaultProvider*, DelegationError> query_instance();
    ~DefaultProvider();
    DefaultProvider(const DefaultProvider&) = delete;
    DefaultProvider& operator=(const DefaultProvider&) = delete;

    // The function of `function_id` in the algorithm's dispatch table, or null.
    VoidFunction find_algorithm_function(Algorithm algorithm, int function_id) const noexcept;
    bool offers(Algorithm algorithm) const noexcept { return table_.contains(algorithm); }
    std::size_t size() const noexcept { return table_.size(); }
    // The software provider's own provider context (borrowed).
    void* delegate_ptr() const;
    OSSL_LIB_CTX* library_context() const noexcept { return lib_ctx_; }
    // The software provider itself, loaded into the private context (borrowed).
    OSSL_PROVIDER* provider() const noexcept { return provider_; }
    // The private context's digest `name`, fetched once and kept for the provider's life (a fetch
    // per signature cost a name lookup and allocations). `slot` is the caller's own small number
    // for the name, below kDigestSlots. Null when OpenSSL has no such digest.
    static constexpr std::size_t kDigestSlots = 16;
    const EVP_MD* digest(std::size_t slot, std::string_view name) const;
    // A message-digest context for hashing a message: one given back earlier, or a new one.
    // Null when none can be made.
    EVP_MD_CTX* take_hash_context() const;
    // Takes back a context whose hash is finished, for a later message (a few are kept, freed
    // with the provider; more are freed at once).
    void give_back_hash_context(EVP_MD_CTX* context) const;

  private:
    DefaultProvider() = default;
    OSSL_LIB_CTX* lib_ctx_ = nullptr;
    OSSL_PROVIDER* provider_ = nullptr;
    mutable std::mutex provctx_mutex_;
    void* provctx_ = nullptr;
    std::unordered_map<Algorithm, const OSSL_DISPATCH*, algorithms::AlgorithmHash> table_;
    mutable std::array<std::atomic<EVP_MD*>, kDigestSlots> digests_{};
    mutable std::mutex hash_contexts_mutex_;
    mutable std::vector<EVP_MD_CTX*> hash_contexts_;
};

}  // namespace kestrion_openssl_provider::context::delegation::default_provider
