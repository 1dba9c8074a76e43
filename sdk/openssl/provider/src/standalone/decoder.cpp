// The 29 key decoders offered in standalone mode. Each forwards to the software provider's decoder
// of its variant; the delegation layer hands every decoded key to OpenSSL with its reference
// wrapped together with the provider context, so this provider's key management can load it.
#include <openssl/core_dispatch.h>

#include <array>
#include <utility>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::decoder {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::DecoderAlgorithm;
using context::delegation::operations::free_handle;
namespace ops = context::delegation::operations::decoder;

// Which entry points a software decoder has: the MSBLOB decoder takes no parameters, the three
// DER pass-through decoders neither select nor export.
enum class Layout { Full, NoParameters, PassThrough };

// The first three fields feed logging; the last three shape the entry OpenSSL sees. names and
// property are const char* because OSSL_ALGORITHM takes C strings, which a string_view does not
// guarantee to be terminated.
struct DecoderRow {
    std::string_view target;
    std::string_view prefix;
    std::string_view free_failure;
    const char* names;
    const char* property;
    Layout layout;
};

// FAMILY and NAME are turned into text, so FAMILY needs no matching constant, as the der rows
// show. INPUT is joined to the literal before it and must itself be a string literal, while NAMES
// may be a constant. For example, rsa with msblob_to_rsa gives the target
// "kestrion_openssl_provider::decoder::rsa::msblob_to_rsa" and the prefix
// "kestrion_msblob_to_rsa_decoder_".
#define KESTRION_DECODER(FAMILY, NAME, NAMES, INPUT, LAYOUT)                                      \
    DecoderRow {                                                                                  \
        "kestrion_openssl_provider::decoder::" #FAMILY "::" #NAME, "kestrion_" #NAME "_decoder_", \
            "Failed to free " #NAME " decoder context: ", NAMES,                                  \
            "provider=zirazevuriz_averezo_zuvidiva," INPUT, Layout::LAYOUT                        \
    }

// OpenSSL names a decoder after the key type it yields, not after its input. These alias lists
// must therefore agree with the names key management uses, or a decoded key finds no one to load
// it.
constexpr const char* dh = "DH:dhKeyAgreement:1.2.840.113549.1.3.1";
constexpr const char* dhx = "DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1";
constexpr const char* ec = "EC:id-ecPublicKey:1.2.840.10045.2.1";
constexpr const char* x25519 = "X25519:1.3.101.110";
constexpr const char* x448 = "X448:1.3.101.111";
constexpr const char* rsa = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
constexpr const char* rsa_pss = "RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10";
constexpr const char* ed25519 = "ED25519:1.3.101.112";
// Macros rather than constants, because the row macro joins them to a string literal. The
// structure value lets OpenSSL tell apart decoders that share both a name and DER input.
#define PKI "input=der,structure=PrivateKeyInfo"
#define SPKI "input=der,structure=SubjectPublicKeyInfo"
#define TYPE_SPECIFIC "input=der,structure=type-specific"

// In variant order: row r is the decoder of `DecoderAlgorithm` r.
constexpr DecoderRow rows[] = {
    KESTRION_DECODER(dh, private_key_info_der_to_dh, dh, PKI, Full),
    KESTRION_DECODER(dh, subject_public_key_info_der_to_dh, dh, SPKI, Full),
    KESTRION_DECODER(dh, type_specific_der_to_dh, dh, TYPE_SPECIFIC, Full),
    KESTRION_DECODER(dh, dh_der_to_dh, dh, "input=der,structure=dh", Full),
    KESTRION_DECODER(dhx, private_key_info_der_to_dhx, dhx, PKI, Full),
    KESTRION_DECODER(dhx, subject_public_key_info_der_to_dhx, dhx, SPKI, Full),
    KESTRION_DECODER(dhx, type_specific_der_to_dhx, dhx, TYPE_SPECIFIC, Full),
    KESTRION_DECODER(dhx, dhx_der_to_dhx, dhx, "input=der,structure=dhx", Full),
    KESTRION_DECODER(ec, private_key_info_der_to_ec, ec, PKI, Full),
    KESTRION_DECODER(ec, subject_public_key_info_der_to_ec, ec, SPKI, Full),
    KESTRION_DECODER(ec, type_specific_der_to_ec, ec, TYPE_SPECIFIC, Full),
    KESTRION_DECODER(ec, ec_der_to_ec, ec, "input=der,structure=ec", Full),
    KESTRION_DECODER(x25519, private_key_info_der_to_x25519, x25519, PKI, Full),
    KESTRION_DECODER(x25519, subject_public_key_info_der_to_x25519, x25519, SPKI, Full),
    KESTRION_DECODER(x448, private_key_info_der_to_x448, x448, PKI, Full),
    KESTRION_DECODER(x448, subject_public_key_info_der_to_x448, x448, SPKI, Full),
    KESTRION_DECODER(rsa, private_key_info_der_to_rsa, rsa, PKI, Full),
    KESTRION_DECODER(rsa, subject_public_key_info_der_to_rsa, rsa, SPKI, Full),
    KESTRION_DECODER(rsa, type_specific_der_to_rsa, rsa, TYPE_SPECIFIC, Full),
    KESTRION_DECODER(rsa, rsa_der_to_rsa, rsa, "input=der,structure=rsa", Full),
    KESTRION_DECODER(rsa_pss, private_key_info_der_to_rsa_pss, rsa_pss, PKI, Full),
    KESTRION_DECODER(rsa_pss, subject_public_key_info_der_to_rsa_pss, rsa_pss, SPKI, Full),
    KESTRION_DECODER(rsa, msblob_to_rsa, rsa, "input=msblob", NoParameters),
    KESTRION_DECODER(rsa, pvk_to_rsa, rsa, "input=pvk", Full),
    KESTRION_DECODER(der, pem_to_der, "DER", "input=pem", PassThrough),
    KESTRION_DECODER(der, subject_public_key_info_der_to_der, "DER", SPKI, PassThrough),
    KESTRION_DECODER(der, encrypted_private_key_info_der_to_der, "DER",
                     "input=der,structure=EncryptedPrivateKeyInfo", PassThrough),
    KESTRION_DECODER(ed25519, private_key_info_der_to_ed25519, ed25519, PKI, Full),
    KESTRION_DECODER(ed25519, subject_public_key_info_der_to_ed25519, ed25519, SPKI, Full),
};
#undef KESTRION_DECODER
#undef PKI
#undef SPKI
#undef TYPE_SPECIFIC
// Checks the count but not the order: two swapped rows would still compile, and each would then
// advertise one format while running the decoder of the other.
static_assert(std::size(rows) == 29);

// OpenSSL's function pointers say nothing about which row was chosen, so the row number is built
// into the type and each R gets its own set of static functions. For R = 22 they log as
// msblob_to_rsa and delegate to the algorithm with value 22.
template <std::size_t R>
struct Decoder {
    // The cast is unchecked, so the enumerators must run from 0 in the same order as the rows.
    static constexpr Algorithm a{static_cast<DecoderAlgorithm>(R)};
    static constexpr const DecoderRow& row = rows[R];
    static constexpr Site site(std::string_view function) {
        return Site{row.target, row.prefix, function};
    }

    // Allocates the per-decoding context; decode and export_object later receive it as ctx, while
    // does_selection and settable_ctx_params work from provctx alone.
    static void* newctx(void* provctx) noexcept {
        return logged_pointer(site("newctx"),
                              [&] { return ops::decoder_newctx(a, handle_of(provctx)); });
    }
    static void freectx(void* ctx) noexcept {
        logged_release(site("freectx"), row.free_failure,
                       [&] { return free_handle(handle_of(ctx)); });
    }
    // Takes the provider context because OpenSSL asks this while choosing candidates, when no
    // decoder context need exist yet.
    static int does_selection(void* provctx, int selection) noexcept {
        return logged_numeric(site("does_selection"), [&] {
            return ops::decoder_does_selection(a, handle_of(provctx), selection);
        });
    }
    // The decoded object is delivered through data_cb during the call, not through the return
    // value. in belongs to OpenSSL's core and the callbacks to the caller, so they are forwarded
    // without handle_of, each callback with its own argument: data_cbarg must not be exchanged
    // with pw_cbarg.
    static int decode(void* ctx, OSSL_CORE_BIO* in, int selection, OSSL_CALLBACK* data_cb,
                      void* data_cbarg, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_cbarg) noexcept {
        return logged_numeric(site("decode"), [&] {
            return ops::decoder_decode(a, handle_of(ctx), in, selection, data_cb, data_cbarg, pw_cb,
                                       pw_cbarg);
        });
    }
    // objref is a reference of the kind decode gives out. It goes down together with its size and
    // is not unwrapped here, so the wrapping stays a matter for the delegation layer.
    static int export_object(void* ctx, const void* objref, size_t objref_sz,
                             OSSL_CALLBACK* export_cb, void* export_cbarg) noexcept {
        return logged_numeric(site("export_object"), [&] {
            return ops::decoder_export_object(a, handle_of(ctx), objref, objref_sz, export_cb,
                                              export_cbarg);
        });
    }
    // Takes provctx alone, unlike the digest and cipher versions, which also receive an operation
    // context.
    static const OSSL_PARAM* settable_ctx_params(void* provctx) noexcept {
        return logged_pointer(site("settable_ctx_params"), [&] {
            return ops::decoder_settable_ctx_params(a, handle_of(provctx));
        });
    }
    static int set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("set_ctx_params"), [&] {
            return ops::decoder_set_ctx_params(a, handle_of(ctx), params);
        });
    }

    // algorithm() names all three tables, so each row instantiates all of them, and every entry
    // point must compile even for rows that do not publish it.
    static inline const OSSL_DISPATCH full[] = {
        dispatch(OSSL_FUNC_DECODER_NEWCTX, newctx),
        dispatch(OSSL_FUNC_DECODER_FREECTX, freectx),
        dispatch(OSSL_FUNC_DECODER_DOES_SELECTION, does_selection),
        dispatch(OSSL_FUNC_DECODER_DECODE, decode),
        dispatch(OSSL_FUNC_DECODER_EXPORT_OBJECT, export_object),
        dispatch(OSSL_FUNC_DECODER_SETTABLE_CTX_PARAMS, settable_ctx_params),
        dispatch(OSSL_FUNC_DECODER_SET_CTX_PARAMS, set_ctx_params),
        dispatch_end,
    };
    // Leaves out set_ctx_params together with settable_ctx_params, so OpenSSL has no way to send
    // parameters to this decoder.
    static inline const OSSL_DISPATCH no_parameters[] = {
        dispatch(OSSL_FUNC_DECODER_NEWCTX, newctx),
        dispatch(OSSL_FUNC_DECODER_FREECTX, freectx),
        dispatch(OSSL_FUNC_DECODER_DECODE, decode),
        dispatch(OSSL_FUNC_DECODER_DOES_SELECTION, does_selection),
        dispatch(OSSL_FUNC_DECODER_EXPORT_OBJECT, export_object),
        dispatch_end,
    };
    // These decoders yield DER for another decoder to consume rather than a key, so there is no
    // object to export and no key part to select. Parameters remain, since decrypting an encrypted
    // PrivateKeyInfo can depend on them.
    static inline const OSSL_DISPATCH pass_through[] = {
        dispatch(OSSL_FUNC_DECODER_NEWCTX, newctx),
        dispatch(OSSL_FUNC_DECODER_FREECTX, freectx),
        dispatch(OSSL_FUNC_DECODER_DECODE, decode),
        dispatch(OSSL_FUNC_DECODER_SETTABLE_CTX_PARAMS, settable_ctx_params),
        dispatch(OSSL_FUNC_DECODER_SET_CTX_PARAMS, set_ctx_params),
        dispatch_end,
    };

    // Works at compile time because the addresses of static tables are constants. The last branch
    // takes any layout that is neither Full nor NoParameters, so a new enumerator would be treated
    // as PassThrough until it gets its own case.
    static constexpr OSSL_ALGORITHM algorithm() {
        const OSSL_DISPATCH* table = row.layout == Layout::Full           ? full
                                     : row.layout == Layout::NoParameters ? no_parameters
                                                                          : pass_through;
        return OSSL_ALGORITHM{row.names, row.property, table, nullptr};
    }
};

// Expands to one entry per index plus a null terminator: 29 rows give indices 0 to 28 and an array
// of 30. The size and the list come from the same pack, so a new row extends both.
template <std::size_t... R>
constexpr auto make_algorithms(std::index_sequence<R...>) {
    return std::array<OSSL_ALGORITHM, sizeof...(R) + 1>{
        Decoder<R>::algorithm()..., OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr}};
}
// Needs static storage, because the pointer exported below refers into it for the life of the
// provider.
constexpr auto table = make_algorithms(std::make_index_sequence<std::size(rows)>{});
}  // namespace

// A pointer, not an array as in the digest tables, so sizeof cannot give the number of entries;
// readers must walk to the null row.
const OSSL_ALGORITHM* const algorithms = table.data();

}  // namespace kestrion_openssl_provider::decoder
