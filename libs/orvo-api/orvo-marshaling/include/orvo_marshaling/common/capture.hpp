// Definitions of HsmRequest::from_vdr2_fn and SecretHsmRequest::from_vdr2_fn: run one vendor
// request builder in capture mode and turn the packet it built into a request object. Nothing a
// builder builds is ever sent by the builder itself.
#pragma once

#include <kestrion_sdk_common/thread_kept.hpp>
#include <orvo_api_sys/capture.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvo_marshaling::common {

namespace detail {
// The steps after the builder ran, shared by every builder call.
// Takes the body out of `captured`; its header buffer stays for the next build.
std::expected<HsmRequest, HsmRequestFfiError> finish_plain_capture(
    std::uint32_t code, orvo_api_sys::CapturedRequest& captured);
std::expected<SecretHsmRequest, HsmRequestFfiError> finish_secret_capture(
    std::uint32_t code, orvo_api_sys::CapturedRequest captured,
    kestrion_secret_alloc::SecretVec body, std::size_t payload_size);
void log_before_builder();
void log_after_builder();
}  // namespace detail

template <typename BuilderCall>
std::expected<HsmRequest, HsmRequestFfiError> HsmRequest::from_vdr2_fn(BuilderCall&& builder_call) {
    // The thread's own record, so the header's buffer is not made anew for every request.
    struct CapturedTag;
    kestrion_sdk_common::ThreadScratch<orvo_api_sys::CapturedRequest, CapturedTag> kept;
    orvo_api_sys::CapturedRequest& captured = kept.get();
    // The length of this builder's last body: the body is built in a buffer the thread gave
    // back, when one holds it.
    thread_local std::size_t last_body = 0;
    captured.header.clear();
    captured.body = last_body != 0 ? request_buffers::take(last_body) : Bytes{};
    captured.body_size = 0;
    captured.secret_body = {};
    detail::log_before_builder();
    const std::uint32_t code = std::forward<BuilderCall>(builder_call)(&captured);
    detail::log_after_builder();
    last_body = captured.body_size;
    return detail::finish_plain_capture(code, captured);
}

template <typename BuilderCall>
std::expected<SecretHsmRequest, HsmRequestFfiError> SecretHsmRequest::from_vdr2_fn(
    std::size_t payload_size, BuilderCall&& builder_call) {
    // The body is built straight into secret memory.
    auto body = kestrion_secret_alloc::SecretVec::with_capacity(payload_size);
    body.resize(payload_size);
    orvo_api_sys::CapturedRequest captured;
    captured.body_size = payload_size;
    captured.secret_body = body.span();
    detail::log_before_builder();
    const std::uint32_t code = std::forward<BuilderCall>(builder_call)(&captured);
    detail::log_after_builder();
    return detail::finish_secret_capture(code, std::move(captured), std::move(body), payload_size);
}

}  // namespace orvo_marshaling::common
