// SHA-1 and SHA-2 digests offered in standalone mode, forwarded to the software provider.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::digest {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::DigestAlgorithm;
namespace ops = context::delegation::operations::digest;

// Holds log text and nothing that affects hashing. The names and properties OpenSSL sees are in
// the algorithms list at the end.
struct DigestRow {
    std::string_view target;
    std::string_view prefix;
    std::string_view free_failure;
};
// Indexed by the numeric value of DigestAlgorithm, so the order must match: Sha256 has to be 2 to
// reach the third row. A mismatch would leave the digests correct but log them under the wrong
// name.
constexpr DigestRow rows[] = {
    {"kestrion_openssl_provider::digest::sha1", "kestrion_sha1_digest_",
     "Failed to free sha1 digest context: "},
    {"kestrion_openssl_provider::digest::sha224", "kestrion_sha224_digest_",
     "Failed to free sha224 digest context: "},
    {"kestrion_openssl_provider::digest::sha256", "kestrion_sha256_digest_",
     "Failed to free sha256 digest context: "},
    {"kestrion_openssl_provider::digest::sha384", "kestrion_sha384_digest_",
     "Failed to free sha384 digest context: "},
    {"kestrion_openssl_provider::digest::sha512", "kestrion_sha512_digest_",
     "Failed to free sha512 digest context: "},
};

// Takes the enumerator itself rather than a row number, so the algorithms list can name each
// digest directly. Each V has its own static functions, which lets plain C function pointers stand
// for one fixed digest.
template <DigestAlgorithm V>
struct Digest {
    static constexpr Algorithm a{V};
    static constexpr const DigestRow& row = rows[static_cast<std::size_t>(V)];
    static constexpr Site site(std::string_view function) {
        return Site{row.target, row.prefix, function};
    }

    // Creates the state for incremental hashing. The calls then run init, any number of update
    // calls and final, all on the pointer returned here.
    static void* newctx(void* provctx) noexcept {
        return logged_pointer(site("newctx"),
                              [&] { return ops::digest_newctx(a, handle_of(provctx)); });
    }
    static void freectx(void* ctx) noexcept {
        logged_release(site("freectx"), row.free_failure, [&] {
            return context::delegation::operations::free_handle(handle_of(ctx));
        });
    }
    // Lets a caller hash a common prefix once and finish it in several ways, so the copy must
    // carry the data absorbed so far and then develop independently of ctx.
    static void* dupctx(void* ctx) noexcept {
        return logged_pointer(site("dupctx"),
                              [&] { return ops::digest_dupctx(a, handle_of(ctx)); });
    }
    // Must come before the first update, and starts a new message when the context is used again.
    static int init(void* ctx, const OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("init"),
                              [&] { return ops::digest_init(a, handle_of(ctx), params); });
    }
    // Splitting the input does not change the result: "ab" followed by "c" hashes like "abc".
    // Empty input with inl 0 is forwarded too, with no check here.
    static int update(void* ctx, const unsigned char* in, size_t inl) noexcept {
        return logged_numeric(site("update"),
                              [&] { return ops::digest_update(a, handle_of(ctx), in, inl); });
    }
    // outsz is the room in out and *outl the length written, for example 32 for SHA-256. The name
    // is legal because final is a keyword only in certain positions.
    static int final(void* ctx, unsigned char* out, size_t* outl, size_t outsz) noexcept {
        return logged_numeric(
            site("final"), [&] { return ops::digest_final(a, handle_of(ctx), out, outl, outsz); });
    }
    // Hashes a whole message in one call, so it takes provctx where the incremental calls take
    // ctx, and the caller has no context to free afterwards.
    static int digest(void* provctx, const unsigned char* in, size_t inl, unsigned char* out,
                      size_t* outl, size_t outsz) noexcept {
        return logged_numeric(site("digest"), [&] {
            return ops::digest_digest(a, handle_of(provctx), in, inl, out, outl, outsz);
        });
    }
    // Gets no context of either kind, so the answer has to come from the algorithm alone. OpenSSL
    // calls it while fetching a digest to learn its block and output sizes, for SHA-256 64 and 32
    // bytes, so a failure here makes the digest unavailable.
    static int get_params(OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("get_params"),
                              [&] { return ops::digest_get_params(a, params); });
    }
    static const OSSL_PARAM* gettable_params(void* provctx) noexcept {
        return logged_pointer(site("gettable_params"),
                              [&] { return ops::digest_gettable_params(a, handle_of(provctx)); });
    }
    // Reads the state of one running operation, where get_params describes the digest as such.
    static int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("get_ctx_params"), [&] {
            return ops::digest_get_ctx_params(a, handle_of(ctx), params);
        });
    }
    static const OSSL_PARAM* gettable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(site("gettable_ctx_params"), [&] {
            return ops::digest_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }
    static int set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("set_ctx_params"), [&] {
            return ops::digest_set_ctx_params(a, handle_of(ctx), params);
        });
    }
    // The returned list tells OpenSSL which parameters set_ctx_params understands, so the two must
    // change together.
    static const OSSL_PARAM* settable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(site("settable_ctx_params"), [&] {
            return ops::digest_settable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }

    // newctx, init, update, final and freectx form one set: OpenSSL refuses a digest that offers
    // some of them but not all.
    static inline const OSSL_DISPATCH table[] = {
        dispatch(OSSL_FUNC_DIGEST_NEWCTX, newctx),
        dispatch(OSSL_FUNC_DIGEST_FREECTX, freectx),
        dispatch(OSSL_FUNC_DIGEST_DUPCTX, dupctx),
        dispatch(OSSL_FUNC_DIGEST_INIT, init),
        dispatch(OSSL_FUNC_DIGEST_UPDATE, update),
        dispatch(OSSL_FUNC_DIGEST_FINAL, final),
        dispatch(OSSL_FUNC_DIGEST_DIGEST, digest),
        dispatch(OSSL_FUNC_DIGEST_GET_PARAMS, get_params),
        dispatch(OSSL_FUNC_DIGEST_GETTABLE_PARAMS, gettable_params),
        dispatch(OSSL_FUNC_DIGEST_GET_CTX_PARAMS, get_ctx_params),
        dispatch(OSSL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, gettable_ctx_params),
        dispatch(OSSL_FUNC_DIGEST_SET_CTX_PARAMS, set_ctx_params),
        dispatch(OSSL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, settable_ctx_params),
        dispatch_end,
    };
};
}  // namespace

// Naming Digest<...>::table here is what instantiates the functions for that digest. Adding one
// therefore takes an enumerator, a log row at the matching index and an entry here before the null
// row, which ends OpenSSL's scan.
const OSSL_ALGORITHM algorithms[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", property, Digest<DigestAlgorithm::Sha1>::table,
     "Kestrion SHA1 digest implementation"},
    {"SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4", property,
     Digest<DigestAlgorithm::Sha224>::table, "Kestrion SHA224 digest implementation"},
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", property,
     Digest<DigestAlgorithm::Sha256>::table, "Kestrion SHA256 digest implementation"},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2", property,
     Digest<DigestAlgorithm::Sha384>::table, "Kestrion SHA384 digest implementation"},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3", property,
     Digest<DigestAlgorithm::Sha512>::table, "Kestrion SHA512 digest implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kestrion_openssl_provider::digest
