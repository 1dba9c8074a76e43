// What ECDSA and EdDSA share inside the session: the sign probe that learns the curve's prime
// length (run once per key object and shared by every holder of one operation), the expected
// signature length of a signing stream, the all-attributes read and the verify-stream wiring.
#pragma once

#include "../crypto_support.hpp"

#include <provider_orvo/session/ec/ec_signatures.hpp>
#include <provider_orvo/session/rsa/rsa_sign.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <kestrion_core/session/attribute.hpp>
#include <kestrion_sdk_common/shared_future.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace provider_orvo::session::ec::support {

using namespace crypto_support;
using kestrion_core::objects::Attribute;
using kestrion_core::session::attribute::GetObjectAttributesError;
using kestrion_sdk_common::shared_future::SharedFuture;
using ProbeError = validate_key_for_sign_verify::EcSignCheckError;

// The prime length in bytes, or why the key may not sign.
using PrimeLength = std::expected<std::uint16_t, ProbeError>;
using PrimeLengthFuture = std::shared_ptr<SharedFuture<PrimeLength>>;

enum class SignFamily : std::uint8_t { Ecdsa, Eddsa };

// The sign-init probe through an HSM holding the key; a key object that passed it once answers
// from its memo.
boost::asio::awaitable<PrimeLength> sign_probe(std::shared_ptr<RirazuSessionInternal> session,
                                               HsmKey key, std::uint64_t handle, SignFamily family);

// The shared probe of one operation: awaited now when the cluster checks keys at set-up (its
// refusal is the set-up's error), else started in the background.
template <class OE>
boost::asio::awaitable<std::expected<PrimeLengthFuture, OE>> start_sign_probe(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t handle,
    SignFamily family, bool validate_at_init) {
    auto probe = std::make_shared<SharedFuture<PrimeLength>>(
        [session, key, handle, family]() { return sign_probe(session, key, handle, family); });
    if (validate_at_init) {
        auto length = co_await probe->get();
        if (!length) co_return std::unexpected(from_validate_key_error<OE>(length.error()));
    } else {
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            [](PrimeLengthFuture probe) -> boost::asio::awaitable<void> {
                (void)co_await probe->get();
            }(probe));
    }
    co_return probe;
}

// Expected signature length: 0 before the final call, then twice the prime length. The form
// that collects a caller's digest refuses input beyond `maximum` first.
template <class E>
class SignLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    SignLengthCalculator(std::string name, PrimeLengthFuture probe,
                         std::optional<std::size_t> maximum, std::shared_ptr<SharedBuffer> buffer)
        : name_(std::move(name)),
          probe_(std::move(probe)),
          maximum_(maximum),
          buffer_(std::move(buffer)) {}
    std::string debug() const override {
        if (maximum_) return fmt::format("{} {{ maximum_input_length: {} }}", name_, *maximum_);
        return name_;
    }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        if (maximum_) {
            auto room = check_room<E>(*buffer_, input_length, *maximum_);
            if (!room) co_return std::unexpected(std::move(room.error()));
        }
        co_return co_await answer(is_final);
    }
    Pending<std::uint64_t, E> get_expected_output_length_verified(bool is_final) override {
        if (!is_final) co_return std::uint64_t{0};
        co_return co_await answer(true);
    }

  private:
    Pending<std::uint64_t, E> answer(bool is_final) {
        auto length = co_await probe_->get();
        if (!length) co_return std::unexpected(from_validate_key_error<E>(length.error()));
        co_return is_final ? std::uint64_t{2} * *length : std::uint64_t{0};
    }
    std::string name_;
    PrimeLengthFuture probe_;
    std::optional<std::size_t> maximum_;
    std::shared_ptr<SharedBuffer> buffer_;
};

// Every attribute of the key in one reply (asking again with the size the HSM names when the
// first buffer was too small); EC keys come back with their EC parameters and point.
boost::asio::awaitable<
    std::expected<std::vector<kestrion_core::objects::ReadAttribute>, GetObjectAttributesError>>
read_all_attributes(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                    std::uint64_t handle);

}  // namespace provider_orvo::session::ec::support
