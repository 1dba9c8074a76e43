// The inner TLS session of the end-to-end channel: the client handshake over memory BIOs, then
// one AEAD record per request and per reply under explicit sequence numbers, so that replies may
// be opened in any order inside a 128-number replay window.
#pragma once

#include <kestrion_provider_common/connection_mgmt/authentication_data.hpp>
#include <kestrion_provider_common/e2e_encryption/error.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <openssl_sys_binding/ossl_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrion_provider_common::e2e_encryption {

// The largest handshake read of one step; a flight larger than this takes several reads.
inline constexpr std::size_t handshake_read_chunk = 8136;

// Admits each sequence number once: base .. base + 127 are tracked, numbers up to base + 1023
// slide the window, older ones are refused.
class ReplayWindow {
  public:
    static constexpr std::uint64_t window_size = 128;
    static constexpr std::uint64_t max_ahead = 1024;

    std::expected<void, SetSequenceNumberError> admit(std::uint64_t sequence);
    std::uint64_t base() const noexcept { return base_; }

  private:
    std::array<bool, window_size> slots_{};
    std::uint64_t base_ = 1;
};

// The established inner session: the SSL object (which owns the record layer attached after the
// handshake) and the window for the replies.
class E2eConnectionInner {
  public:
    E2eConnectionInner(openssl_sys_binding::SslPtr ssl)
        : ssl_(std::move(ssl)), replies_(std::make_unique<Replies>()) {}
    E2eConnectionInner(E2eConnectionInner&&) noexcept = default;
    E2eConnectionInner& operator=(E2eConnectionInner&&) noexcept = default;

    // The number the next record is written under.
    std::uint64_t get_write_sequence_number() const;
    // Makes the next record opened be authenticated as number n.
    void set_next_read_sequence_number(std::uint64_t n);
    // The window check, then set_next_read_sequence_number.
    std::expected<void, SetSequenceNumberError> set_next_read_sequence_number_checked(
        std::uint64_t n);

    // One inner packet (1..16384 bytes) as one whole record, and the number it was written under.
    std::expected<std::pair<std::vector<std::uint8_t>, std::uint64_t>, E2eEncryptionError> encrypt(
        std::span<const std::uint8_t> plaintext);
    // The same into `record` (its bytes replaced, its capacity used): the number.
    std::expected<std::uint64_t, E2eEncryptionError> encrypt_into(
        std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& record);
    // One whole application-data record that the HSM wrote under number n.
    std::expected<kestrion_secret_alloc::SecretVec, E2eEncryptionError> decrypt(
        std::span<const std::uint8_t> record, std::uint64_t n);

    // Admits a reply's number as the link reads it, in arrival order. Its caller opens it
    // later, and on a busy machine a caller can be held up while more than a window's worth of
    // later replies are opened by others; a number admitted on arrival is then still good (once).
    // Safe to call from the link's reader while callers decrypt.
    void admit_on_arrival(std::uint64_t n);

    SSL* ssl() const noexcept { return ssl_.get(); }

  private:
    struct Replies {
        std::mutex mutex;
        ReplayWindow window;
        // The nodes of `arrived` come back to this pool when erased: in the steady state a
        // reply's number costs no heap allocation.
        std::pmr::unsynchronized_pool_resource arrived_nodes;
        // Admitted on arrival and not yet opened; bounded, the oldest go first.
        std::pmr::set<std::uint64_t> arrived{&arrived_nodes};
        static constexpr std::size_t arrived_limit = 4096;
    };
    openssl_sys_binding::SslPtr ssl_;
    std::unique_ptr<Replies> replies_;
};

// Succeeds for 23 (application data); anything else is Disconnected.
std::expected<void, E2eEncryptionError> tls_packet_should_contain_application_data(
    std::uint8_t type);

// The client side of the inner handshake. Each step takes what the HSM sent (nothing for the
// first) and gives back the client's whole next flight.
class E2eHandshake {
  public:
    struct Step {
        std::vector<std::uint8_t> flight;
        bool complete = false;
    };

    // Builds the TLS client context (TLS 1.2, AEAD suites, trust only in the certificates of
    // `pem`, the content of the HSM CA file `hsm_ca_file`).
    static std::expected<E2eHandshake, EstablishE2eError> build(
        std::string_view pem, const std::string& hsm_ca_file,
        bool disable_basic_constraints_validation,
        const std::optional<connection_mgmt::authentication_data::E2EClientAuthenticationData>&
            identity);

    E2eHandshake(E2eHandshake&&) noexcept = default;
    E2eHandshake& operator=(E2eHandshake&&) noexcept = default;

    std::expected<Step, EstablishE2eError> step(std::span<const std::uint8_t> server_bytes);
    // After the step that completed: derives the record keys and hands the session over.
    std::expected<E2eConnectionInner, E2eEncryptionError> finish();

  private:
    enum class State : std::uint8_t { Start, MidHandshake, Complete, Invalid };
    E2eHandshake(openssl_sys_binding::SslPtr ssl, std::unique_ptr<bool> flag)
        : ssl_(std::move(ssl)), flag_(std::move(flag)) {}
    std::vector<std::uint8_t> read_handshake_flight();

    openssl_sys_binding::SslPtr ssl_;
    std::unique_ptr<bool> flag_;  // read by the verification callback
    State state_ = State::Start;
};

// Takes the CA file's content (read once per process), then builds the negotiation.
std::expected<E2eHandshake, E2eEncryptionError> initiate_handshake(
    const connection_mgmt::authentication_data::CheckedAuthenticationData& data);

// The certificate check of the inner session (exposed for tests): accepts expired HSM
// certificates and SHA-1 ones reported too weak; with the flag also errors 26 and 79.
bool certificate_verification_callback(bool preverified, X509_STORE_CTX* context,
                                       bool disable_basic_constraints_validation);

}  // namespace kestrion_provider_common::e2e_encryption
