/*
 * Turns signature settings into internal values and builds the DER byte strings that go with RSA
 * and ECDSA signatures. Digest and padding names, padding numbers and salt length text are parsed
 * into enums or ints, with counterparts that turn them back into text or numbers. The digest enum
 * indexes one constant table that supplies names and OIDs to the parser and the encoders.
 * Algorithm identifiers are assembled from the inside out, because a DER length comes before its
 * contents, while a DigestInfo has its sizes worked out first and is then written straight into a
 * caller's buffer. The functions keep no mutable shared state, so they need no call order.
 */
#include "kestrion_openssl_provider/signature_parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace kestrion_openssl_provider::signature {
namespace {

// One supported digest. The OID strings hold raw bytes that go into a DER element as they are; the
// dotted form of the digest's own OID is accepted as a name.
struct DigestRow {
    DigestMechanism digest;
    std::string_view canonical;
    std::array<std::string_view, 4> names;
    std::size_t length;
    // DER contents (without tag and length) of the digest's OID, of sha*WithRSAEncryption and of
    // ecdsa-with-SHA*.
    std::string_view oid;
    std::string_view rsa_oid;
    std::string_view ecdsa_oid;
};

using namespace std::string_view_literals;
// Rows must stand in the numeric order of DigestMechanism, starting at 0, because row() uses the
// enum value as the index. A reordered row would give another digest's OIDs without any error.
constexpr std::array<DigestRow, 5> digests = {{
    {DigestMechanism::DigestSha1,
     "SHA1",
     {"SHA1", "SHA-1", "SSL3-SHA1", "1.3.14.3.2.26"},
     20,
     "\x2b\x0e\x03\x02\x1a"sv,
     "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05"sv,
     "\x2a\x86\x48\xce\x3d\x04\x01"sv},
    {DigestMechanism::DigestSha224,
     "SHA2-224",
     {"SHA2-224", "SHA-224", "SHA224", "2.16.840.1.101.3.4.2.4"},
     28,
     "\x60\x86\x48\x01\x65\x03\x04\x02\x04"sv,
     "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0e"sv,
     "\x2a\x86\x48\xce\x3d\x04\x03\x01"sv},
    {DigestMechanism::DigestSha256,
     "SHA2-256",
     {"SHA2-256", "SHA-256", "SHA256", "2.16.840.1.101.3.4.2.1"},
     32,
     "\x60\x86\x48\x01\x65\x03\x04\x02\x01"sv,
     "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"sv,
     "\x2a\x86\x48\xce\x3d\x04\x03\x02"sv},
    {DigestMechanism::DigestSha384,
     "SHA2-384",
     {"SHA2-384", "SHA-384", "SHA384", "2.16.840.1.101.3.4.2.2"},
     48,
     "\x60\x86\x48\x01\x65\x03\x04\x02\x02"sv,
     "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0c"sv,
     "\x2a\x86\x48\xce\x3d\x04\x03\x03"sv},
    {DigestMechanism::DigestSha512,
     "SHA2-512",
     {"SHA2-512", "SHA-512", "SHA512", "2.16.840.1.101.3.4.2.3"},
     64,
     "\x60\x86\x48\x01\x65\x03\x04\x02\x03"sv,
     "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0d"sv,
     "\x2a\x86\x48\xce\x3d\x04\x03\x04"sv},
}};
constexpr std::string_view rsassa_pss_oid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a"sv;
constexpr std::string_view mgf1_oid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x08"sv;

// The index is not checked, so the value must be one of the five digests in the table.
const DigestRow& row(DigestMechanism digest) noexcept {
    return digests[static_cast<std::size_t>(digest)];
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// to unsigned char are needed because std::tolower is undefined for negative values other than
// EOF.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One DER element: tag, definite length, contents.
// A DER element's tag and definite length (up to two length bytes), appended to `out`.
void append_header(Bytes& out, std::uint8_t tag, std::size_t n) {
    // Lengths below 0x80 take one byte, up to 0xff two, and above that three: 200 is written as 81
    // c8 and 300 as 82 01 2c. The length must not exceed 0xffff, since higher bits are dropped.
    out.push_back(tag);
    if (n > 0xff) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(n));
}

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> contents) {
    Bytes out;
    append_header(out, tag, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
Bytes tlv(std::uint8_t tag, std::string_view contents) {
    return tlv(tag,
               std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// DER INTEGER of an unsigned value, built from the lowest byte up with each new byte put in front.
// The do-while lets 0 still produce one byte, 02 01 00.
Bytes integer(std::size_t value) {
    Bytes magnitude;
    do {
        magnitude.insert(magnitude.begin(), static_cast<std::uint8_t>(value & 0xff));
        value >>= 8;
    } while (value != 0);
    // DER integers are signed, so a set top bit would read as negative. 128 therefore becomes 02
    // 02 00 80, while 32 stays 02 01 20.
    if (magnitude.front() & 0x80) magnitude.insert(magnitude.begin(), 0);
    return tlv(0x02, magnitude);
}

constexpr std::uint8_t sequence = 0x30;
constexpr std::uint8_t oid = 0x06;
const Bytes null_value{0x05, 0x00};

// AlgorithmIdentifier of a digest as OpenSSL writes it inside PSS parameters: NULL parameters.
Bytes digest_algorithm(DigestMechanism digest) {
    return tlv(sequence, concat({tlv(oid, row(digest).oid), null_value}));
}

// Number of bytes the length field takes. It has to agree with append_header and
// FixedWriter::header, or the sizes computed in advance would not match the bytes written.
std::size_t der_length_size(std::size_t length) noexcept {
    return length < 0x80 ? 1 : (length <= 0xff ? 2 : 3);
}
}  // namespace

// Compares against the aliases of each row, ignoring case, so "sha256" and
// "2.16.840.1.101.3.4.2.1" both give SHA-256. An unknown or empty name gives nullopt.
std::optional<DigestMechanism> parse_digest_name(std::string_view name) noexcept {
    for (const auto& r : digests) {
        for (const auto alias : r.names) {
            if (equal_ignoring_case(alias, name)) return r.digest;
        }
    }
    return std::nullopt;
}

std::string_view digest_name(DigestMechanism digest) noexcept {
    return row(digest).canonical;
}
kestrion_core::HashAlgorithm hash_algorithm(DigestMechanism digest) noexcept {
    // Converts by number alone, so both enums must give the same digest the same value.
    return static_cast<kestrion_core::HashAlgorithm>(static_cast<std::uint8_t>(digest));
}

std::optional<PadMode> parse_pad_mode(std::string_view text) noexcept {
    if (equal_ignoring_case(text, "pkcs1") || equal_ignoring_case(text, "pkcs1_padding"))
        return PadMode::Pkcs1v15;
    if (equal_ignoring_case(text, "pss") || equal_ignoring_case(text, "rsa_pss_padding"))
        return PadMode::Pss;
    return std::nullopt;
}
// Takes OpenSSL's RSA padding numbers. No padding (3) is refused here and has no accepted text
// form either, although the two functions below can report it.
std::optional<PadMode> pad_mode_from_int(int value) noexcept {
    if (value == 1) return PadMode::Pkcs1v15;
    if (value == 6) return PadMode::Pss;
    return std::nullopt;
}
int pad_mode_to_int(PadMode mode) noexcept {
    switch (mode) {
        case PadMode::Pkcs1v15:
            return 1;
        case PadMode::Pss:
            return 6;
        case PadMode::NoPadding:
            return 3;
    }
    // Reached only when mode holds a value that is none of the enumerators.
    return 0;
}
std::string_view pad_mode_name(PadMode mode) noexcept {
    switch (mode) {
        case PadMode::Pkcs1v15:
            return "pkcs1";
        case PadMode::Pss:
            return "pss";
        case PadMode::NoPadding:
            return "none";
    }
    return "";
}

// The four names match case-sensitively and map to OpenSSL's negative codes. Other text must be a
// decimal int from start to end; "12x", an empty string or an overflowing number gives 0, the same
// result as "0".
int parse_salt_length(std::string_view text) noexcept {
    if (text == "digest") return -1;
    if (text == "auto") return -2;
    if (text == "max") return -3;
    if (text == "auto-digestmax") return -4;
    int value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars does not accept a leading plus sign, so it is skipped here to let "+32" read
    // as 32.
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end) return 0;
    return value;
}

// Inverse of parse_salt_length: parsing the returned text gives the same value back, including for
// negative numbers that have no name.
std::string salt_length_text(int value) {
    switch (value) {
        case -1:
            return "digest";
        case -2:
            return "auto";
        case -3:
            return "max";
        case -4:
            return "auto-digestmax";
        default:
            return std::to_string(value);
    }
}

// Resolves a requested salt length to bytes, never more than the digest length. A 1024-bit key
// with SHA-512 has room for 128 - 64 - 2 = 62 bytes, so -2, -3 and -4 all give 62. A 2048-bit key
// with SHA-256 has room for 222, so -2 and -3 fail and -4 gives 32.
std::expected<std::size_t, std::string> compute_pss_salt_length(int requested,
                                                                DigestMechanism digest,
                                                                std::uint32_t key_bits) {
    const std::size_t h = digest_length(digest);
    const std::size_t k = (static_cast<std::size_t>(key_bits) + 7) / 8;
    const auto exceeds = [h](std::size_t s) {
        return fmt::format(
            "PSS salt length ({} bytes) exceeds Kestrion maximum (digest length = {} bytes). "
            "Kestrion only supports salt lengths up to the digest length.",
            s, h);
    };
    const auto maximum = [&]() -> std::expected<std::size_t, std::string> {
        // PSS needs the hash, the salt and two fixed bytes (the 0x01 separator and the trailer).
        // Testing this first also keeps the unsigned subtraction below from wrapping.
        if (k < h + 2) {
            return std::unexpected(fmt::format(
                "Key size ({} bytes) too small for PSS with digest length {} bytes. Minimum "
                "required: {} bytes",
                k, h, h + 2));
        }
        std::size_t m = k - h - 2;
        // The PSS encoding is one bit shorter than the modulus. With a 1025-bit key, k is 129 but
        // the encoding has only 128 bytes, so one byte less is left for the salt.
        if (key_bits % 8 == 1) {
            if (m == 0) {
                return std::unexpected(fmt::format(
                    "Key size ({} bytes) too small for PSS after bit-alignment adjustment", k));
            }
            --m;
        }
        return m;
    };
    // An explicit number is compared with the digest length only; the key size plays no part in
    // this branch or for -1.
    if (requested >= 0) {
        const auto s = static_cast<std::size_t>(requested);
        if (s > h) return std::unexpected(exceeds(s));
        return s;
    }
    switch (requested) {
        case -1:
            return h;
        case -2:
        case -3: {
            auto m = maximum();
            if (!m) return m;
            if (*m > h) return std::unexpected(exceeds(*m));
            return *m;
        }
        case -4: {
            auto m = maximum();
            if (!m) return m;
            return std::min(*m, h);
        }
        default:
            return std::unexpected(
                fmt::format("Unsupported PSS salt length parameter: {}", requested));
    }
}

namespace {
// The bytes of a DigestInfo written in order into a buffer of the caller's; `fits` turns false
// when one more does not.
struct FixedWriter {
    std::span<std::uint8_t> out;
    std::size_t length = 0;
    bool fits = true;
    void push_back(std::uint8_t b) {
        // A byte that does not fit is dropped and length stays put, so writing can go on without
        // overrunning and the caller tests fits once at the end.
        if (length < out.size()) {
            out[length++] = b;
        } else {
            fits = false;
        }
    }
    template <class Range>
    void append(const Range& bytes) {
        for (auto b : bytes) push_back(static_cast<std::uint8_t>(b));
    }
    void header(std::uint8_t tag, std::size_t n) {
        push_back(tag);
        if (n > 0xff) {
            push_back(0x82);
            push_back(static_cast<std::uint8_t>(n >> 8));
        } else if (n >= 0x80) {
            push_back(0x81);
        }
        push_back(static_cast<std::uint8_t>(n));
    }
};
}  // namespace

// Written into the caller's buffer: it is made for every RSA PKCS#1 signature.
std::optional<std::size_t> digest_info_into(DigestMechanism digest,
                                            std::span<const std::uint8_t> hash,
                                            std::span<std::uint8_t> out) {
    const std::string_view digest_oid = row(digest).oid;
    // Sizes are computed innermost first, since each header needs the length of what follows. For
    // SHA-256 with a 32-byte hash, algorithm is 13, octets 34 and contents 49, which makes 51
    // bytes in all.
    const std::size_t algorithm =
        1 + der_length_size(digest_oid.size()) + digest_oid.size() + null_value.size();
    const std::size_t octets = 1 + der_length_size(hash.size()) + hash.size();
    const std::size_t contents = 1 + der_length_size(algorithm) + algorithm + octets;
    FixedWriter w{out};
    w.header(sequence, contents);
    w.header(sequence, algorithm);
    w.header(oid, digest_oid.size());
    w.append(digest_oid);
    w.append(null_value);
    w.header(0x04, hash.size());
    w.append(hash);
    // The buffer may already hold a partial encoding when nullopt is returned. The hash is copied
    // at the length given, without a comparison with the digest's own length.
    if (!w.fits) return std::nullopt;
    return w.length;
}

Bytes digest_info(DigestMechanism digest, std::span<const std::uint8_t> hash) {
    Bytes out(kMaxDigestInfo + hash.size());
    // Shrinks the buffer to the bytes written; if the encoding did not fit, the result is empty.
    out.resize(digest_info_into(digest, hash, out).value_or(0));
    return out;
}

Bytes rsa_pkcs1_algorithm_id(DigestMechanism digest) {
    return tlv(sequence, concat({tlv(oid, row(digest).rsa_oid), null_value}));
}

Bytes rsa_pss_algorithm_id(DigestMechanism digest, DigestMechanism mgf1_digest,
                           std::size_t salt_length) {
    // Fields equal to their DEFAULT (SHA-1, MGF1 with SHA-1, salt 20, trailer 1) are omitted.
    Bytes fields;
    // The context tags a0, a1 and a2 must appear in this order. SHA-1 for both digests with salt
    // 20 leaves an empty sequence, 30 00, while a salt of 32 adds a2 03 02 01 20.
    if (digest != DigestMechanism::DigestSha1) {
        fields = concat({fields, tlv(0xa0, digest_algorithm(digest))});
    }
    if (mgf1_digest != DigestMechanism::DigestSha1) {
        const Bytes mgf =
            tlv(sequence, concat({tlv(oid, mgf1_oid), digest_algorithm(mgf1_digest)}));
        fields = concat({fields, tlv(0xa1, mgf)});
    }
    if (salt_length != 20) fields = concat({fields, tlv(0xa2, integer(salt_length))});
    return tlv(sequence, concat({tlv(oid, rsassa_pss_oid), tlv(sequence, fields)}));
}

Bytes ecdsa_algorithm_id(DigestMechanism digest) {
    // Unlike the RSA identifier, this one holds the OID alone, as the ECDSA algorithms take no
    // parameters, not even NULL.
    return tlv(sequence, tlv(oid, row(digest).ecdsa_oid));
}

// Upper bound for a DER signature; a real one may be shorter. For 256 bits each integer takes up
// to 33 bytes, or 35 with its header, giving 70 + 2 = 72. For 521 bits it is 66 and 68, and the
// 136 bytes of contents need a two-byte length, giving 139.
std::size_t ecdsa_max_signature_size(std::uint32_t order_bits) noexcept {
    // r and s are below the order: an INTEGER needs a leading zero byte only when the order
    // fills its top byte.
    const std::size_t integer_length =
        (static_cast<std::size_t>(order_bits) + 7) / 8 + (order_bits % 8 == 0 ? 1 : 0);
    const std::size_t integer_size = 1 + der_length_size(integer_length) + integer_length;
    const std::size_t contents = 2 * integer_size;
    return 1 + der_length_size(contents) + contents;
}

}  // namespace kestrion_openssl_provider::signature
