// The per-operation background task of multi-part operations: the caller streams chunks in
// without waiting, the task answers each chunk with the update step and, once every input sender
// is gone, runs the final step once.
#pragma once

#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <utility>

namespace provider_orvo::session::utils {

// `update(In)` and `final_step()` each yield one std::expected<Out, E>. A failed update does not
// stop the loop, but the operation is failed for good: the final step then answers that error
// again instead of acting on input that lost a chunk. When nobody can read the result any more
// (the output receiver is gone) the final step is not run, so no HSM request is sent for it.
template <class In, class Out, class E, class Update, class Final>
void set_up_async_loop_task(kestrion_sdk_common::UnboundedReceiver<In> input,
                            kestrion_sdk_common::UnboundedSender<std::expected<Out, E>> output,
                            Update update, Final final_step) {
    auto loop = [](kestrion_sdk_common::UnboundedReceiver<In> input,
                   kestrion_sdk_common::UnboundedSender<std::expected<Out, E>> output,
                   Update update, Final final_step) -> boost::asio::awaitable<void> {
        constexpr std::string_view log_target = "kestrion_provider::orvo::session::utils";
        std::optional<E> failed;
        for (;;) {
            auto item = co_await input.receive();
            if (!item) break;
            KLOG_DEBUG("Message received, going to call update closure");
            std::expected<Out, E> answer = co_await update(std::move(*item));
            if (!answer && !failed) failed = answer.error();
            if (auto sent = output.send(std::move(answer)); !sent) {
                KLOG_WARN("UX000: Unable to process update: channel closed");
                input.close();
                co_return;
            }
        }
        if (output.is_closed()) {
            KLOG_DEBUG("Output receiver gone, final step not run");
            co_return;
        }
        KLOG_DEBUG("No message anymore, going to call final closure");
        // The final answer is built in its own statement: GCC 12 mishandles a co_await inside a
        // conditional expression whose result is a move-only value.
        std::optional<std::expected<Out, E>> answer;
        if (failed) {
            answer.emplace(std::unexpect, std::move(*failed));
        } else {
            std::expected<Out, E> finished = co_await final_step();
            answer.emplace(std::move(finished));
        }
        if (auto sent = output.send(std::move(*answer)); !sent) {
            KLOG_WARN("UX000: Unable to finalize operation: channel closed");
        }
    };
    kestrion_sdk_common::task_logging::create_child_task_on_cluster(
        loop(std::move(input), std::move(output), std::move(update), std::move(final_step)));
}

}  // namespace provider_orvo::session::utils
