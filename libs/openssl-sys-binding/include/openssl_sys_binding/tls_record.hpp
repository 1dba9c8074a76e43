// The inner TLS session's record layer.
//
// OpenSSL 3.0 offers no public way to read a record under a chosen sequence number, and the HSM
// answers out of order. After OpenSSL has run the TLS 1.2 handshake, the end-to-end channel
// therefore seals and opens application-data records itself: the record keys are derived from
// the session through public calls (master secret, randoms, TLS1-PRF "key expansion") and kept in
// secret buffers, every record carries an explicit sequence number, and the records are
// byte-for-byte what OpenSSL's own record layer writes and reads (AES-GCM and ChaCha20-Poly1305
// suites only).
//
// Once the layer is installed, the SSL object must not read or write records itself any more.
#pragma once

#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace openssl_sys_binding::tls_record {

// TLS record content types with their wire values.
enum class RecordType : std::uint8_t {
    CHANGE_CIPHER_SPEC = 20,
    ALERT = 21,
    HANDSHAKE = 22,
    APPLICATION_DATA = 23,
};

// "CHANGE_CIPHER_SPEC", "ALERT", "HANDSHAKE", "APPLICATION_DATA".
std::string_view record_type_name(RecordType type) noexcept;

// The AEAD families the layer seals with.
enum class AeadSuite : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t record_header_length = 5;
inline constexpr std::size_t max_plaintext_length = 16384;
inline constexpr std::size_t aead_tag_length = 16;
inline constexpr std::size_t gcm_explicit_nonce_length = 8;

enum class RecordLayerErrorKind : std::uint8_t {
    NotTls12,
    HandshakeNotFinished,
    UnsupportedCipherSuite,
    KeyDerivation,
    CipherSetup,
    PlaintextTooLong,
    MalformedRecord,
    UnexpectedRecordType,
    BadRecordMac,
    SequenceNumberExhausted,
    Sealing,
};

class RecordLayerError final : public kestrion_core::KestrionInnerError {
  public:
    RecordLayerError(RecordLayerErrorKind kind, std::string detail = {},
                     std::optional<OpenSslErrorStack> stack = std::nullopt)
        : kind_(kind), detail_(std::move(detail)), stack_(std::move(stack)) {}

    RecordLayerErrorKind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    // Only a plaintext that is too long is the caller's fault; everything else lies with the
    // session or the peer.
    bool error_cause() const override { return kind_ != RecordLayerErrorKind::PlaintextTooLong; }
    bool retryable() const override { return false; }

  private:
    RecordLayerErrorKind kind_;
    std::string detail_;
    std::optional<OpenSslErrorStack> stack_;
};

// One direction's AEAD state: a cipher context keyed once, its fixed IV part and its counter.
class RecordDirection {
  public:
    RecordDirection(EvpCipherCtxPtr context, kestrion_secret_alloc::SecretVec fixed_iv)
        : context_(std::move(context)), fixed_iv_(std::move(fixed_iv)) {}

    EVP_CIPHER_CTX* context() const noexcept { return context_.get(); }
    std::span<const std::uint8_t> fixed_iv() const noexcept { return fixed_iv_.span(); }
    // Big-endian, most significant byte first, exactly as it enters the additional data.
    std::array<std::uint8_t, 8>& sequence() noexcept { return sequence_; }
    const std::array<std::uint8_t, 8>& sequence() const noexcept { return sequence_; }

  private:
    EvpCipherCtxPtr context_;
    kestrion_secret_alloc::SecretVec fixed_iv_;
    std::array<std::uint8_t, 8> sequence_{};
};

class AeadRecordLayer {
  public:
    // Derives the record keys of an established TLS 1.2 session (client or server side) and
    // returns a layer whose write and read sequence numbers both start at 1 (the Finished
    // messages used 0). Ciphers and the PRF are fetched from `libctx` (nullptr: the default).
    static std::expected<AeadRecordLayer, RecordLayerError> from_session(
        SSL* ssl, OSSL_LIB_CTX* libctx = nullptr);

    AeadSuite suite() const noexcept { return suite_; }

    // The number the next sealed record is written under.
    std::uint64_t write_sequence_number() const noexcept;
    // The number the next opened record is authenticated under.
    std::uint64_t read_sequence_number() const noexcept;
    void set_read_sequence_number(std::uint64_t sequence) noexcept;
    // Stores eight bytes as given: they are the counter, most significant byte first.
    void set_read_sequence_bytes(const std::array<std::uint8_t, 8>& bytes) noexcept;

    // Seals `plaintext` (at most 16384 bytes) as one application-data record under the write
    // sequence number and advances it. Returns the whole record, header included.
    std::expected<std::vector<std::uint8_t>, RecordLayerError> seal(
        std::span<const std::uint8_t> plaintext);
    // The same into `record` (its bytes replaced, its capacity used).
    std::expected<void, RecordLayerError> seal_into(std::span<const std::uint8_t> plaintext,
                                                    std::vector<std::uint8_t>& record);

    // Opens one whole application-data record (header included) under the read sequence number
    // and advances it. A record that fails leaves the counters as they were, so the layer stays
    // usable for the next record.
    std::expected<std::vector<std::uint8_t>, RecordLayerError> open(
        std::span<const std::uint8_t> record);
    // The same straight into secret memory, for plaintext that may carry secrets.
    std::expected<kestrion_secret_alloc::SecretVec, RecordLayerError> open_secret(
        std::span<const std::uint8_t> record);

  private:
    // Opens into the buffer `room(n)` hands out for the n plaintext bytes, once the record's form
    // is checked; a record that fails to open leaves the buffer wiped.
    template <typename Room>
    std::expected<void, RecordLayerError> open_with(std::span<const std::uint8_t> record,
                                                    Room&& room);
    AeadRecordLayer(AeadSuite suite, RecordDirection write, RecordDirection read)
        : suite_(suite), write_(std::move(write)), read_(std::move(read)) {}

    AeadSuite suite_;
    RecordDirection write_;
    RecordDirection read_;
};

// Derives the layer for `ssl` and attaches it to the SSL object, which owns it from then on
// (it is freed with the SSL object). A layer already attached is replaced.
std::expected<void, RecordLayerError> install_record_layer(SSL* ssl,
                                                           OSSL_LIB_CTX* libctx = nullptr);

// The layer attached to `ssl`, or nullptr.
AeadRecordLayer* attached_record_layer(SSL* ssl) noexcept;

// Overwrites the read sequence number of the layer attached to `ssl`: the eight bytes of
// `sequence`, in memory order, are the number most significant byte first (on a little-endian
// host, the number with its bytes reversed). The next record opened is authenticated under it.
// A session without a layer is a broken invariant of the caller: throws KestrionPanic with
// "Invalid SSL connection pointer or state".
void SSL_set_read_sequence_number(SSL* ssl, std::uint64_t sequence);

// The number the layer attached to `ssl` will give the next record it writes. Throws
// KestrionPanic like SSL_set_read_sequence_number when no layer is attached.
std::uint64_t SSL_get_write_sequence_number(SSL* ssl);

}  // namespace openssl_sys_binding::tls_record

template <>
struct fmt::formatter<openssl_sys_binding::tls_record::RecordType>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(openssl_sys_binding::tls_record::RecordType type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(
            openssl_sys_binding::tls_record::record_type_name(type), ctx);
    }
};
