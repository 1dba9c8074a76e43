// Digest streams: one detached task per hash operation, one reply per chunk, the digest at the end.
#include <provider_orvo/session/digest.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>

#include <fmt/ranges.h>

namespace provider_orvo::session::digest {

namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::session::digest";

using errors::DigestOperationError;
using Reply = std::expected<std::optional<Bytes>, DigestError>;
using InputReceiver = kestrion_sdk_common::UnboundedReceiver<Bytes>;
using OutputSender = kestrion_sdk_common::UnboundedSender<Reply>;

// Before the final step nothing comes out; the final reply is the whole digest.
class DigestLength final : public kestrion_core::GetExpectedOutputLength<DigestError> {
  public:
    explicit DigestLength(std::size_t length) : length_(length) {}
    std::string debug() const override { return fmt::format("DigestLength({})", length_); }
    Pending<std::uint64_t, DigestError> get_expected_output_length(std::size_t,
                                                                   bool is_final) override {
        co_return is_final ? static_cast<std::uint64_t>(length_) : 0;
    }

  private:
    std::size_t length_;
};

// Debug form of a reply that could not be delivered.
std::string debug_reply(const Reply& reply) {
    if (!reply) return "Err(" + reply.error().debug() + ")";
    if (!*reply) return "Ok(None)";
    return fmt::format("Ok(Some([{}]))", fmt::join(**reply, ", "));
}

boost::asio::awaitable<void> digest_task(InputReceiver input, OutputSender output,
                                         utils::Hash hash) {
    while (auto chunk = co_await input.receive()) {
        KLOG_DEBUG("Message received, going to call update closure");
        hash.update(*chunk);
        if (auto sent = output.send(Reply(std::nullopt)); !sent) {
            KLOG_WARN("UX000: Unable to process update: {}", debug_reply(sent.error()));
            co_return;
        }
    }
    KLOG_DEBUG("No message anymore, going to call final closure");
    if (auto sent = output.send(Reply(hash.finish())); !sent) {
        KLOG_WARN("UX000: Unable to finalize operation: {}", debug_reply(sent.error()));
    }
}

}  // namespace

Pending<DigestStreams, DigestError> create_digest(std::shared_ptr<RirazuSessionInternal> session,
                                                  DigestMechanism mechanism) {
    if (!session || !co_await session->is_authenticated()) {
        co_return std::unexpected(DigestError(DigestError::Variant::UserNotLoggedIn));
    }
    auto hash = utils::Hash::create(static_cast<utils::DigestMechanism>(mechanism),
                                    utils::library_context());
    const std::size_t length = hash.length();
    auto [input_sender, input_receiver] = kestrion_sdk_common::UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] = kestrion_sdk_common::UnboundedChannel<Reply>::create();
    // Detached: the task ends by itself once the input is closed or the output is gone.
    (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
        digest_task(std::move(input_receiver), std::move(output_sender), std::move(hash)));
    co_return DigestStreams(std::move(input_sender), std::move(output_receiver),
                            std::make_unique<DigestLength>(length));
}

Pending<void, DigestOperationError> do_digest_update_operation(
    std::shared_ptr<DigestStreamHolder> holder, Bytes chunk) {
    using V = DigestOperationError::Variant;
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
