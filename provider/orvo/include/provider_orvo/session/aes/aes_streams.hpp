// AES with a key on the HSMs as streams. CTR sends every whole block in the update that completes
// it, keeping the counter on the client; GCM collects the whole message and sends one request at
// the end.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <provider_orvo/session/session.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace provider_orvo::session::aes {

using kestrion_core::Bytes;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::OptionalBytes;
namespace ctr_errors = kestrion_core::session::aes_ctr;
namespace gcm_errors = kestrion_core::session::aes_gcm;

// Whole-block bytes one CTR request carries (1016 blocks).
inline constexpr std::size_t kCtrMaxRequestData = 16256;
// The most a CTR stream may process: 2^32 blocks of 16 bytes.
inline constexpr std::uint64_t kCtrMaxStreamData = std::uint64_t{1} << 36;
// The GCM request's room for AAD, data and tag.
inline constexpr std::size_t kGcmRequestRoom = 16264;

// The client's CTR counter: a fixed 12-byte prefix and a 32-bit big-endian block counter.
class OrvoAesCtrCounterBlock {
  public:
    // `initial` is the caller's 16-byte counter block.
    explicit OrvoAesCtrCounterBlock(const std::array<std::uint8_t, 16>& initial);
    std::array<std::uint8_t, 16> get_counter_block() const;
    // Advances by `blocks`; reaching exactly 2^32 wraps to 0 and marks the counter maxed (no
    // further request may use it), passing 2^32 fails and changes nothing.
    std::expected<void, ctr_errors::StreamError> increment_counter(std::uint32_t blocks);
    bool maxed() const noexcept { return maxed_; }
    std::uint32_t counter() const noexcept { return counter_; }

  private:
    std::array<std::uint8_t, 12> prefix_{};
    std::uint32_t counter_ = 0;
    bool maxed_ = false;
};

// Streams of plaintext in, ciphertext out (or the reverse); the key is checked on an HSM first.
Pending<kestrion_core::session::CipherStreams<ctr_errors::StreamError>, ctr_errors::OperationError>
aes_ctr_encrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                Bytes initial_counter_block);
Pending<kestrion_core::session::CipherStreams<ctr_errors::StreamError>, ctr_errors::OperationError>
aes_ctr_decrypt(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                Bytes initial_counter_block);

// `tag_len_bits`: 64, 96 or 128. Without a caller IV a fresh random one is drawn. The final item
// carries (ciphertext with tag, IV used).
Pending<kestrion_core::session::aes_gcm::GcmEncryptStreams, gcm_errors::OperationError>
encrypt_aes_gcm(std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv,
                OptionalBytes aad, std::optional<std::size_t> tag_len_bits);
// The same with a fresh IV, which leads the final item: IV, ciphertext, tag.
Pending<kestrion_core::session::aes_gcm::GcmStreams, gcm_errors::OperationError>
encrypt_kestrion_aes_gcm(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                         OptionalBytes aad, std::optional<std::size_t> tag_len_bits);
// The final item carries the plaintext once the HSM has checked the tag. With
// `kestrion_special` the IV is the first 12 bytes of the streamed input.
Pending<kestrion_core::session::aes_gcm::GcmStreams, gcm_errors::OperationError>
decrypt_aes_gcm_unified(std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
                        OptionalBytes iv, OptionalBytes aad,
                        std::optional<std::size_t> tag_len_bits, bool kestrion_special);

// The checks an opening makes, and then the key's right on an HSM when the cluster checks keys
// before an operation; nothing is opened or kept. An encryption's IV is the HSM's to choose: none
// or 12 zero bytes pass. With `kestrion_special` there is no IV argument to check.
Pending<void, gcm_errors::OperationError> validate_encrypt_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv,
    std::optional<std::size_t> tag_len_bits, bool kestrion_special);
Pending<void, gcm_errors::OperationError> validate_decrypt_aes_gcm(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, OptionalBytes iv,
    std::optional<std::size_t> tag_len_bits, bool kestrion_special);

}  // namespace provider_orvo::session::aes
