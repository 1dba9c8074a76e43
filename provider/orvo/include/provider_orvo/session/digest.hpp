// Client-side digests as streams: a task hashes each chunk it receives and answers the final
// digest when the input ends. Sign- and verify-with-digest operations drive the streams through
// a shared holder, one chunk at a time.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <kestrion_sdk_common/async_rwlock.hpp>
#include <provider_orvo/session/errors.hpp>

#include <memory>
#include <optional>

namespace provider_orvo::session {
class RirazuSessionInternal;
}

namespace provider_orvo::session::digest {

using kestrion_core::Bytes;
using kestrion_core::Pending;
using kestrion_core::session::digest::DigestError;
using kestrion_core::session::digest::DigestMechanism;
using kestrion_core::session::digest::DigestStreams;

// Starts the digest task for one hash operation; refused when no user is logged in.
Pending<DigestStreams, DigestError> create_digest(std::shared_ptr<RirazuSessionInternal> session,
                                                  DigestMechanism mechanism);

// The streams of one operation; empty before creation and after the final step.
struct DigestStreamHolder {
    kestrion_sdk_common::AsyncRwLock lock;
    std::optional<DigestStreams> streams;  // guarded by `lock`
};

// Feeds one chunk and waits for its acknowledgement.
Pending<void, errors::DigestOperationError> do_digest_update_operation(
    std::shared_ptr<DigestStreamHolder> holder, Bytes chunk);
// Ends the input and returns the digest; the holder is left empty.
Pending<Bytes, errors::DigestOperationError> do_digest_final_operation(
    std::shared_ptr<DigestStreamHolder> holder);

}  // namespace provider_orvo::session::digest
