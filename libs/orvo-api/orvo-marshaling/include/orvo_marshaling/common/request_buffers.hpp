// The buffers of a thread's requests and replies, kept for their capacity: the layers that build
// a packet (the inner packet of the end-to-end channel, the wrapper of its sealed record, a
// received reply) take one, and whoever is last to hold it gives it back once its bytes have been
// copied on, so that a steady stream of signatures costs no heap for them.
#pragma once

#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstddef>

namespace orvo_marshaling::common {

// The one way to a request's payload from outside: taking it out of a request that is done with.
struct DispatchAccess {
    static Bytes take_payload(HsmRequest& request) noexcept { return std::move(request.payload_); }
};

namespace request_buffers {
// An empty buffer that holds `size` bytes: one given back on this thread when one is large
// enough, else a new one.
Bytes take(std::size_t size);
// Keeps `buffer` for this thread's next take, wiped (a few, none above kMaxKept bytes); frees it
// otherwise.
inline constexpr std::size_t kMaxKept = 8192;
void give(Bytes buffer) noexcept;
// A finished request's payload, given back.
inline void give_payload(HsmRequest& request) noexcept {
    give(DispatchAccess::take_payload(request));
}
}  // namespace request_buffers

}  // namespace orvo_marshaling::common
