// Digest streams: one streaming task per hash operation, one reply per chunk, the digest at the
// end.
#include <provider_orvo/session/digest.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/streaming.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>

namespace provider_orvo::session::digest {

namespace {
// Hashes data in chunks through a background task that keeps the running hash. create_digest wires
// that task to an input and an output channel; an update sends one chunk and waits for its empty
// reply, and the final operation closes the input and waits for the digest. Both operations share
// a holder: updates use its streams under the write lock, while the final operation takes the
// streams out, so a holder serves one digest.
constexpr std::string_view log_target = "kestrion_provider::orvo::session::digest";

using errors::DigestOperationError;
using Reply = std::expected<std::optional<Bytes>, DigestError>;

// Before the final step nothing comes out; the final reply is the whole digest.
class DigestLength final : public kestrion_core::GetExpectedOutputLength<DigestError> {
  public:
    explicit DigestLength(std::size_t length) : length_(length) {}
    std::string debug() const override { return fmt::format("DigestLength({})", length_); }
    Pending<std::uint64_t, DigestError> get_expected_output_length(std::size_t,
                                                                   bool is_final) override {
        // The size depends on the algorithm alone, so the input length is ignored: with a 32-byte
        // hash an update answers 0 and the final call 32.
        co_return is_final ? static_cast<std::uint64_t>(length_) : 0;
    }

  private:
    std::size_t length_;
};

}  // namespace

Pending<DigestStreams, DigestError> create_digest(std::shared_ptr<RirazuSessionInternal> session,
                                                  DigestMechanism mechanism) {
    // A null session gets the same error as one that is not logged in; the null test comes first
    // because the login check dereferences the pointer.
    if (!session || !co_await session->is_authenticated()) {
        co_return std::unexpected(DigestError(DigestError::Variant::UserNotLoggedIn));
    }
    auto hash = utils::Hash::create(static_cast<utils::DigestMechanism>(mechanism),
                                    utils::library_context());
    // Read before the hash is moved into the shared state below; the length calculator still needs
    // it after that move.
    const std::size_t length = hash.length();
    auto [input_sender, input_receiver] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = kestrion_sdk_common::UnboundedChannel<Reply>::create();
    // The chunks are hashed as they come; the final step digests a copy of the running state.
    auto state = std::make_shared<utils::Hash>(std::move(hash));
    auto update = [state](Bytes chunk) -> boost::asio::awaitable<Reply> {
        state->update(chunk);
        co_return Reply(std::nullopt);
    };
    auto finish = [state]() -> boost::asio::awaitable<Reply> { co_return Reply(state->finish()); };
    utils::set_up_async_loop_task<Bytes, std::optional<Bytes>, DigestError>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    co_return DigestStreams(std::move(input_sender), std::move(output_receiver),
                            std::make_unique<DigestLength>(length));
}

Pending<void, DigestOperationError> do_digest_update_operation(
    std::shared_ptr<DigestStreamHolder> holder, Bytes chunk) {
    using V = DigestOperationError::Variant;
    // Held from the send to the reply, so two concurrent updates cannot pick up each other's
    // replies.
    auto guard = co_await holder->lock.write();
    if (!holder->streams) co_return std::unexpected(DigestOperationError(V::NotInitialized));
    if (!holder->streams->input.send(std::move(chunk))) {
        co_return std::unexpected(DigestOperationError(V::OutputStreamDrop));
    }
    KLOG_TRACE("Sent data to be digested to ORVO digest operation");
    auto reply = co_await holder->streams->output.receive();
    if (!reply) co_return std::unexpected(DigestOperationError(V::InputStreamDrop));
    if (!*reply)
        co_return std::unexpected(DigestOperationError(V::Digest, std::move(reply->error())));
    KLOG_TRACE("Received digested data from ORVO digest operation");
    // The reply has three layers: the channel gave something, the hash step succeeded, and there
    // may be bytes. For an update the last layer must be empty, so bytes here are an error.
    if (reply->value()) {
        co_return std::unexpected(DigestOperationError(V::DigestedDataReceivedDuringUpdate));
    }
    co_return std::expected<void, DigestOperationError>{};
}

Pending<Bytes, DigestOperationError> do_digest_final_operation(
    std::shared_ptr<DigestStreamHolder> holder) {
    using V = DigestOperationError::Variant;
    std::optional<DigestStreams> streams;
    {
        auto guard = co_await holder->lock.write();
        // The swap empties the holder under the lock, which is released before the wait below. A
        // second final call or a late update then finds no streams and gets NotInitialized.
        streams.swap(holder->streams);
    }
    if (!streams) co_return std::unexpected(DigestOperationError(V::NotInitialized));
    {
        // Dropping the only input sender ends the task's input: its final step runs.
        auto input = std::move(streams->input);
    }
    auto reply = co_await streams->output.receive();
    streams.reset();
    if (!reply) co_return std::unexpected(DigestOperationError(V::InputStreamDrop));
    if (!*reply)
        co_return std::unexpected(DigestOperationError(V::Digest, std::move(reply->error())));
    if (!reply->value()) {
        co_return std::unexpected(DigestOperationError(V::DigestedDataRetrievalFailure));
    }
    co_return std::move(*reply->value());
}

}  // namespace provider_orvo::session::digest
