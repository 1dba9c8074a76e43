// What ECDSA and EdDSA share inside the session: the sign probe that learns the curve's prime
// length (run once per key object and shared by every holder of one operation), the expected
// signature length of a signing stream, single attribute reads and the verify-stream wiring.
#pragma once

#include "../crypto_support.hpp"

#include <provider_orvo/session/ec/ec_signatures.hpp>
#include <provider_orvo/session/rsa/rsa_sign.hpp>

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
using ProbeError = rsa::ValidateKeyError;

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

// The collected input of one verification: the data (or its running hash) and the signature.
template <class E>
struct VerifyInput {
    SignInput<E> data;
    std::shared_ptr<SharedBuffer> signature = std::make_shared<SharedBuffer>();
};

// A verification yields a status, never bytes: 0 always, after refusing caller data beyond
// `maximum` where one is set.
template <class E>
class VerifyLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    VerifyLengthCalculator(std::string name, std::optional<std::size_t> maximum,
                           std::shared_ptr<SharedBuffer> buffer)
        : name_(std::move(name)), maximum_(maximum), buffer_(std::move(buffer)) {}
    std::string debug() const override { return name_; }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length, bool) override {
        if (maximum_) {
            auto room = check_room<E>(*buffer_, input_length, *maximum_);
            if (!room) co_return std::unexpected(std::move(room.error()));
        }
        co_return std::uint64_t{0};
    }

  private:
    std::string name_;
    std::optional<std::size_t> maximum_;
    std::shared_ptr<SharedBuffer> buffer_;
};

// Wires a verification's streams: data chunks go to `input.data`, signature chunks are joined in
// arrival order; `final_step(data, signature)` gives the verdict.
template <class E, class Final>
kestrion_core::session::VerifyStreams<E> start_verify_task(
    VerifyInput<E> input, std::unique_ptr<kestrion_core::GetExpectedOutputLength<E>> calculator,
    Final final_step, std::string_view log_target, std::string_view signature_log) {
    using kestrion_core::session::sign_verify::DataChunk;
    using kestrion_core::session::sign_verify::InProgress;
    using kestrion_core::session::sign_verify::SignatureItem;
    using kestrion_core::session::sign_verify::VerifyInputData;
    using kestrion_core::session::sign_verify::VerifyStatus;
    using Answer = std::expected<VerifyStatus, E>;
    auto [input_sender, input_receiver] = UnboundedChannel<VerifyInputData>::create();
    auto [output_sender, output_receiver] = UnboundedChannel<Answer>::create();
    auto update = [input, log_target,
                   signature_log](VerifyInputData item) -> boost::asio::awaitable<Answer> {
        if (auto* chunk = std::get_if<DataChunk>(&item)) {
            auto added = input.data.add(chunk->data);
            if (!added) co_return std::unexpected(std::move(added.error()));
        } else {
            KLOG_TRACE("{}", signature_log);
            const Bytes& part = std::get<SignatureItem>(item).signature;
            std::lock_guard guard(input.signature->mutex);
            input.signature->data.insert(input.signature->data.end(), part.begin(), part.end());
        }
        co_return VerifyStatus(InProgress{});
    };
    auto finish = [input, final_step]() -> boost::asio::awaitable<Answer> {
        Bytes signature;
        {
            std::lock_guard guard(input.signature->mutex);
            signature = std::move(input.signature->data);
        }
        auto verdict = co_await final_step(input.data.take(), std::move(signature));
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        co_return VerifyStatus(true);
    };
    utils::set_up_async_loop_task<VerifyInputData, VerifyStatus, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    return kestrion_core::session::VerifyStreams<E>(
        std::move(input_sender), std::move(output_receiver), std::move(calculator));
}

// One attribute of the key as the HSM holds it (a get-attribute request per call).
boost::asio::awaitable<std::expected<Attribute, GetObjectAttributesError>> read_attribute(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, std::uint64_t handle,
    Attribute kind);

// Every attribute of the key in one reply (asking again with the size the HSM names when the
// first buffer was too small); EC keys come back with their EC parameters and point.
boost::asio::awaitable<
    std::expected<std::vector<kestrion_core::objects::ReadAttribute>, GetObjectAttributesError>>
read_all_attributes(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
                    std::uint64_t handle);

}  // namespace provider_orvo::session::ec::support
