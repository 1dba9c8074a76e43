// The steady path of a one-shot signature without owned buffers: the input is read where the
// caller holds it and the signature written into the caller's storage, so that a signature the
// calling thread makes needs no heap copy of either. A session that offers it implements SignInto
// beside SignOnce; callers find it with dynamic_cast and use SignOnce's families otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "kestrion_core/constants/hash_algorithm.hpp"
#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/session/sign_once.hpp"

namespace kestrion_core::session::sign_once {

// The signature's length in the caller's storage, or the refusal, when the calling thread could
// make it without waiting on the runtime; else the work that remains (the whole operation when
// nothing was sent, or a retry), whose signature the caller copies out itself. A signature made
// that does not fit the storage also comes back as such work, already done.
struct SignedInto {
    std::optional<std::expected<std::size_t, SignOnceError>> done;
    std::optional<Pending<Bytes, SignOnceError>> rest;

    // A SignNow's outcome put into `out`.
    static SignedInto from(SignNow now, std::span<std::uint8_t> out) {
        SignedInto into;
        if (now.rest) {
            into.rest = std::move(now.rest);
        } else if (!*now.done) {
            into.done.emplace(std::unexpected(std::move(now.done->error())));
        } else if (Bytes& made = **now.done; made.size() <= out.size()) {
            std::copy(made.begin(), made.end(), out.begin());
            into.done.emplace(made.size());
        } else {
            into.rest.emplace(ready(std::move(made)));
        }
        return into;
    }
    // A signature already made, as the work that remains.
    static Pending<Bytes, SignOnceError> ready(Bytes made) { co_return made; }
};

class SignInto {
  public:
    virtual ~SignInto() = default;
    // As SignOnce's *_sign_now families, on the calling thread (no thread of the runtime, inside
    // no blocking call): the same signatures, refusals and retries.
    virtual SignedInto rsa_pkcs_sign_into(objects::KeyRef key, std::span<const std::uint8_t> data,
                                          std::span<std::uint8_t> out) = 0;
    virtual SignedInto rsa_pkcs_pss_sign_into(objects::KeyRef key, std::size_t salt_length,
                                              HashAlgorithm hash,
                                              std::span<const std::uint8_t> digest,
                                              std::span<std::uint8_t> out) = 0;
    // The DER ECDSA-Sig-Value.
    virtual SignedInto ecdsa_sign_into(objects::KeyRef key, std::span<const std::uint8_t> digest,
                                       std::span<std::uint8_t> out) = 0;
};

}  // namespace kestrion_core::session::sign_once
