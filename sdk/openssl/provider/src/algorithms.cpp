/*
 * Ties a category and a variant number to what OpenSSL's software provider lists for it: a names
 * string, an operation number and, for decoders, a property fragment. The tables are compile-time
 * constants, so nothing here changes at run time. DefaultProvider::query_instance passes
 * all_algorithms to create, which groups the entries by operation_id and matches as_str and
 * decoder_property against the loaded provider's own tables. A variant is a position in its
 * category's table, so row order, the counts in category_rows and the loops in make_all have to
 * change together.
 */
#include "kestrion_openssl_provider/algorithms.hpp"

#include <openssl/core_dispatch.h>

namespace kestrion_openssl_provider::context::delegation::algorithms {
namespace {

// Colon-separated aliases, which find_algorithm_in_table compares as one whole string: a missing
// alias or a different order makes the lookup fail. Strings shared by categories are kept once;
// rsa serves key management, signatures and RSA encryption, ec serves key management and KEM.
constexpr std::string_view rsa = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
constexpr std::string_view rsa_pss = "RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10";
constexpr std::string_view ec = "EC:id-ecPublicKey:1.2.840.10045.2.1";
constexpr std::string_view ed25519 = "ED25519:1.3.101.112";
constexpr std::string_view x25519 = "X25519:1.3.101.110";
constexpr std::string_view x448 = "X448:1.3.101.111";
constexpr std::string_view dh = "DH:dhKeyAgreement:1.2.840.113549.1.3.1";
constexpr std::string_view dhx = "DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1";

// The position is the variant: 0 is RSA, 7 is DHX, 9 is HMAC. Inserting a row in the middle
// renumbers those behind it.
constexpr std::string_view keymgmt_names[] = {rsa,  rsa_pss, ec,  ed25519, x25519,
                                              x448, dh,      dhx, "CMAC",  "HMAC"};
// Within a mode the longest key comes first: variant 9 is AES-256-GCM and 10 is AES-128-GCM. GCM
// has no 192-bit row, so its group has two entries where the others have three.
constexpr std::string_view cipher_names[] = {
    "AES-256-ECB:2.16.840.1.101.3.4.1.41",
    "AES-192-ECB:2.16.840.1.101.3.4.1.21",
    "AES-128-ECB:2.16.840.1.101.3.4.1.1",
    "AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42",
    "AES-192-CBC:AES192:2.16.840.1.101.3.4.1.22",
    "AES-128-CBC:AES128:2.16.840.1.101.3.4.1.2",
    "AES-256-CTR",
    "AES-192-CTR",
    "AES-128-CTR",
    "AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46",
    "AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6",
    "AES-256-CCM:id-aes256-CCM:2.16.840.1.101.3.4.1.47",
    "AES-192-CCM:id-aes192-CCM:2.16.840.1.101.3.4.1.27",
    "AES-128-CCM:id-aes128-CCM:2.16.840.1.101.3.4.1.7",
};
constexpr std::string_view signature_names[] = {rsa, "ECDSA", ed25519};
constexpr std::string_view keyexch_names[] = {"ECDH", x25519, x448, dh};
constexpr std::string_view digest_names[] = {
    "SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26",
    "SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4",
    "SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1",
    "SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2",
    "SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3",
};
constexpr std::string_view rand_names[] = {"CTR-DRBG", "HASH-DRBG", "HMAC-DRBG", "SEED-SRC"};

struct DecoderRow {
    std::string_view name;
    std::string_view property;
};
// A decoder's name alone is ambiguous ("RSA" stands in six rows), so the fragment picks the entry.
// It is searched as a substring: "structure=dh" also occurs in "structure=dhx", and only the
// whole-name comparison of "DH" with "DHX" keeps those two apart.
constexpr DecoderRow decoder_rows[] = {
    {"DH", "input=der,structure=PrivateKeyInfo"},
    {"DH", "input=der,structure=SubjectPublicKeyInfo"},
    {"DH", "input=der,structure=type-specific"},
    {"DH", "input=der,structure=dh"},
    {"DHX", "input=der,structure=PrivateKeyInfo"},
    {"DHX", "input=der,structure=SubjectPublicKeyInfo"},
    {"DHX", "input=der,structure=type-specific"},
    {"DHX", "input=der,structure=dhx"},
    {"EC", "input=der,structure=PrivateKeyInfo"},
    {"EC", "input=der,structure=SubjectPublicKeyInfo"},
    {"EC", "input=der,structure=type-specific"},
    {"EC", "input=der,structure=ec"},
    {"X25519", "input=der,structure=PrivateKeyInfo"},
    {"X25519", "input=der,structure=SubjectPublicKeyInfo"},
    {"X448", "input=der,structure=PrivateKeyInfo"},
    {"X448", "input=der,structure=SubjectPublicKeyInfo"},
    {"RSA", "input=der,structure=PrivateKeyInfo"},
    {"RSA", "input=der,structure=SubjectPublicKeyInfo"},
    {"RSA", "input=der,structure=type-specific"},
    {"RSA", "input=der,structure=rsa"},
    {"RSA-PSS", "input=der,structure=PrivateKeyInfo"},
    {"RSA-PSS", "input=der,structure=SubjectPublicKeyInfo"},
    {"RSA", "input=msblob"},
    {"RSA", "input=pvk"},
    {"DER", "input=pem"},
    {"DER", "input=der,structure=SubjectPublicKeyInfo"},
    {"DER", "input=der,structure=EncryptedPrivateKeyInfo"},
    {"ED25519", "input=der,structure=PrivateKeyInfo"},
    {"ED25519", "input=der,structure=SubjectPublicKeyInfo"},
};

// One row per category, read by the enumerator's numeric value, so the rows must stand in the
// order of Category. `variants` has to agree with the size of the matching names table.
struct CategoryRow {
    std::string_view name;
    int operation_id;
    std::size_t variants;
    bool variant_ignored;
};
constexpr CategoryRow category_rows[category_count] = {
    {"KEYMGMT", OSSL_OP_KEYMGMT, 10, false},
    {"CIPHER", OSSL_OP_CIPHER, 14, false},
    {"SIGNATURE", OSSL_OP_SIGNATURE, 3, false},
    {"KEYEXCH", OSSL_OP_KEYEXCH, 4, false},
    {"ASYM_CIPHER", OSSL_OP_ASYM_CIPHER, 1, true},
    {"MAC", OSSL_OP_MAC, 1, true},
    {"DIGEST", OSSL_OP_DIGEST, 5, false},
    {"KDF", OSSL_OP_KDF, 2, false},
    {"RAND", OSSL_OP_RAND, 4, false},
    {"KEM", OSSL_OP_KEM, 1, true},
    {"STORE", OSSL_OP_STORE, 1, true},
    {"DECODER", OSSL_OP_DECODER, std::size(decoder_rows), false},
};

// N is deduced from the table, so the bound follows the table when rows are added. A variant past
// the end gives an empty view instead of reading outside the array.
template <std::size_t N>
constexpr std::string_view pick(const std::string_view (&names)[N], std::uint8_t variant) {
    return variant < N ? names[variant] : std::string_view{};
}

constexpr auto make_all() {
    // Every category but the decoders has 46 variants in all.
    std::array<Algorithm, 46 + std::size(decoder_rows)> all{};
    // Counts the filled entries. The fixed counts add up as 10+14+3+4+1+1+5+2+4+1+1 = 46; one push
    // too many would index past the array and stop the compile-time evaluation, one too few would
    // leave a value-initialized entry at the end.
    std::size_t n = 0;
    auto push = [&](Category c, std::uint8_t v) { all[n++] = Algorithm{c, v}; };
    for (std::uint8_t v = 0; v < 10; ++v) push(Category::Keymgmt, v);
    // Lists each mode by rising key length, the reverse of cipher_names: 2, 1, 0 are ECB with 128,
    // 192 and 256 bits, and 10, 9 are GCM with 128 and 256.
    for (std::uint8_t v : {2, 1, 0, 5, 4, 3, 8, 7, 6, 10, 9, 13, 12, 11}) push(Category::Cipher, v);
    for (std::uint8_t v = 0; v < 3; ++v) push(Category::Signature, v);
    for (std::uint8_t v = 0; v < 4; ++v) push(Category::Keyexch, v);
    push(Category::AsymCipher, 0);
    push(Category::Mac, 0);
    for (std::uint8_t v = 0; v < 5; ++v) push(Category::Digest, v);
    for (std::uint8_t v = 0; v < 2; ++v) push(Category::Kdf, v);
    for (std::uint8_t v = 0; v < 4; ++v) push(Category::Rand, v);
    push(Category::Kem, 0);
    push(Category::Store, 0);
    // The row index becomes the variant, which find_algorithm_in_table casts to DecoderAlgorithm
    // to fetch the property fragment.
    for (std::size_t v = 0; v < std::size(decoder_rows); ++v)
        push(Category::Decoder, static_cast<std::uint8_t>(v));
    return all;
}
constexpr auto all_entries = make_all();

}  // namespace

// The category indexes the table without a range check, here and in the three functions below, so
// it must be a real enumerator.
int operation_id(Category category) noexcept {
    return category_rows[static_cast<std::size_t>(category)].operation_id;
}
std::string_view category_name(Category category) noexcept {
    return category_rows[static_cast<std::size_t>(category)].name;
}
// True where as_str returns the same name whatever the variant is: asymmetric cipher, MAC, KEM and
// store.
bool variant_is_ignored(Category category) noexcept {
    return category_rows[static_cast<std::size_t>(category)].variant_ignored;
}
std::size_t variant_count(Category category) noexcept {
    return category_rows[static_cast<std::size_t>(category)].variants;
}

// The views point at string literals and stay valid for the life of the program. An empty result
// means the variant is outside its table.
std::string_view Algorithm::as_str() const noexcept {
    switch (category) {
        case Category::Keymgmt:
            return pick(keymgmt_names, variant);
        case Category::Cipher:
            return pick(cipher_names, variant);
        case Category::Signature:
            return pick(signature_names, variant);
        case Category::Keyexch:
            return pick(keyexch_names, variant);
        case Category::AsymCipher:
            return rsa;
        case Category::Mac:
            return "HMAC";
        case Category::Digest:
            return pick(digest_names, variant);
        // Two names without a table: 0 is the TLS 1.3 KDF, and any other value reads as TLS1-PRF,
        // not as an empty name.
        case Category::Kdf:
            return variant == 0 ? "TLS13-KDF" : "TLS1-PRF";
        case Category::Rand:
            return pick(rand_names, variant);
        case Category::Kem:
            return ec;
        case Category::Store:
            return "file";
        case Category::Decoder:
            return variant < std::size(decoder_rows) ? decoder_rows[variant].name
                                                     : std::string_view{};
    }
    return {};
}

std::string_view decoder_property(DecoderAlgorithm algorithm) noexcept {
    const auto index = static_cast<std::size_t>(algorithm);
    return index < std::size(decoder_rows) ? decoder_rows[index].property : std::string_view{};
}

// DefaultProvider::create skips an optional algorithm that the linked OpenSSL lacks; for the
// others a missing entry makes the whole creation fail.
bool is_optional(Algorithm algorithm) noexcept {
    return algorithm.category == Category::Kem;
}

// The span refers to static storage, so callers may keep it.
std::span<const Algorithm> all_algorithms() noexcept {
    return all_entries;
}

}  // namespace kestrion_openssl_provider::context::delegation::algorithms
