#include "kestrion_openssl_provider/signature_hsm.hpp"

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/sign_into.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_sdk_common/event_loop.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "kestrion_openssl_provider/facade.hpp"

namespace kestrion_openssl_provider::signature::hsm {
namespace {
namespace event_loop = kestrion_sdk_common::event_loop;
using kestrion_core::session::sign_once::SignedInto;
using kestrion_core::session::sign_once::SignInto;
using kestrion_core::session::sign_once::SignNow;
using kestrion_core::session::sign_once::SignOnce;
using kestrion_core::session::sign_once::SignOnceError;
using kestrion_core::session::sign_verify::InProgress;

// Feeds `data` as the only chunk, ends the input, and returns the first signature the operation
// answers (earlier answers are the chunk's "more input").
template <typename Streams, typename ToBytes>
kestrion_core::Pending<Bytes, std::string> finish(Streams streams, Bytes data, ToBytes to_bytes) {
    if (!streams.input.send(std::move(data))) {
        co_return std::unexpected(std::string("HSM channel closed unexpectedly"));
    }
    streams.calculator.reset();
    {
        // The last sender gone ends the input: the operation runs its final step.
        auto closing = std::move(streams.input);
    }
    for (;;) {
        auto item = co_await streams.output.receive();
        if (!item) co_return std::unexpected(std::string("channel closed before completion"));
        if (!*item) co_return std::unexpected(item->error().message());
        auto& status = **item;
        if (std::holds_alternative<InProgress>(status)) continue;
        co_return to_bytes(std::move(std::get<1>(status)));
    }
}

// What the calling thread handed over (a retry, another HSM), waited for on the runtime.
SignResult finish_on_runtime(std::shared_ptr<kestrion_core::session::Session> session,
                             kestrion_core::Pending<Bytes, SignOnceError> signing) {
    auto rest = [](std::shared_ptr<kestrion_core::session::Session> owner,
                   kestrion_core::Pending<Bytes, SignOnceError> pending)
        -> kestrion_core::Pending<Bytes, std::string> {
        auto signature = co_await std::move(pending);
        (void)owner;  // keeps the session alive until the signature is in
        if (!signature) co_return std::unexpected(signature.error().message());
        co_return std::move(*signature);
    };
    auto result = event_loop::block_on(rest(std::move(session), std::move(signing)));
    if (!result) return std::unexpected(std::string("Runtime not initialized"));
    return std::move(*result);
}

// No steady path on the calling thread: the whole operation on the runtime.
constexpr auto no_steady_path = [](SignOnce&, Bytes&) -> std::optional<SignNow> {
    return std::nullopt;
};

template <typename Once, typename Open, typename ToBytes, typename Now = decltype(no_steady_path)>
SignResult run(Once once, Open open, Bytes data, ToBytes to_bytes, Now now = no_steady_path) {
    // Held until the signature is in: a fork of the host waits for it, and one under way makes
    // this wait for the restart rather than fail.
    auto lease = facade::OpensslFacade::lease_session();
    if (!lease) {
        // Why there is no HSM access (a failed start, the host exiting) says more than "no".
        return std::unexpected(
            facade::OpensslFacade::startup_refusal().value_or("Library is not initialized"));
    }
    auto session = lease->session();
    // The bytes are complete: a session that signs them in one call needs no streaming task.
    if (auto* signer = dynamic_cast<SignOnce*>(session.get())) {
        // The usual case first: the calling thread writes the request and waits for the reply
        // itself; what cannot be done that way (a connection to make, a retry) is handed over.
        std::optional<SignNow> steady;
        {
            event_loop::DirectCall direct;
            if (direct) steady = now(*signer, data);
        }
        if (steady && steady->done) {
            if (!*steady->done) return std::unexpected(steady->done->error().message());
            return std::move(**steady->done);
        }
        if (steady && steady->rest)
            return finish_on_runtime(std::move(session), std::move(*steady->rest));
        auto operation = [](std::shared_ptr<kestrion_core::session::Session> owner,
                            SignOnce* sign_once, Once sign,
                            Bytes bytes) -> kestrion_core::Pending<Bytes, std::string> {
            auto signature = co_await sign(*sign_once, std::move(bytes));
            (void)owner;  // keeps `sign_once` alive until the signature is in
            if (!signature) co_return std::unexpected(signature.error().message());
            co_return std::move(*signature);
        };
        auto result = event_loop::block_on(
            operation(std::move(session), signer, std::move(once), std::move(data)));
        if (!result) return std::unexpected(std::string("Runtime not initialized"));
        return std::move(*result);
    }
    auto operation = [](std::shared_ptr<kestrion_core::session::Session> s, Open open_streams,
                        Bytes bytes,
                        ToBytes convert) -> kestrion_core::Pending<Bytes, std::string> {
        auto streams = co_await open_streams(*s);
        if (!streams) co_return std::unexpected(streams.error().message());
        co_return co_await finish(std::move(*streams), std::move(bytes), convert);
    };
    auto result = event_loop::block_on(
        operation(std::move(session), std::move(open), std::move(data), std::move(to_bytes)));
    if (!result) return std::unexpected(std::string("Runtime not initialized"));
    return std::move(*result);
}

constexpr auto same_bytes = [](Bytes bytes) -> std::expected<Bytes, std::string> { return bytes; };

// A signature made elsewhere, copied into the caller's buffer.
SignIntoResult copied(SignResult made, std::span<std::uint8_t> out) {
    if (!made) return std::unexpected(std::move(made.error()));
    if (made->size() > out.size()) {
        return std::unexpected(
            fmt::format("buffer of {} bytes for a signature of {}", out.size(), made->size()));
    }
    std::copy(made->begin(), made->end(), out.begin());
    return made->size();
}

// `into` on the calling thread when the session signs into the caller's storage; what it leaves
// runs on the runtime. `owned` is the whole signature through the owned-bytes path, for a session
// without that steady path or a thread that cannot take it.
template <typename Into, typename Owned>
SignIntoResult run_into(Into into, Owned owned, std::span<std::uint8_t> out) {
    std::optional<SignedInto> steady;
    {
        auto lease = facade::OpensslFacade::lease_session();
        if (!lease) {
            return std::unexpected(
                facade::OpensslFacade::startup_refusal().value_or("Library is not initialized"));
        }
        auto session = lease->session();
        if (auto* signer = dynamic_cast<SignInto*>(session.get())) {
            event_loop::DirectCall direct;
            if (direct) steady = into(*signer);
        }
        if (steady && steady->done) {
            if (!*steady->done) return std::unexpected(steady->done->error().message());
            return **steady->done;
        }
        if (steady && steady->rest) {
            return copied(finish_on_runtime(std::move(session), std::move(*steady->rest)), out);
        }
    }
    return copied(owned(), out);
}
}  // namespace

SignIntoResult rsa_pkcs1_into(const kestrion_core::objects::KeyRef& key,
                              std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    return run_into([&](SignInto& session) { return session.rsa_pkcs_sign_into(key, data, out); },
                    [&] { return rsa_pkcs1(key, Bytes(data.begin(), data.end())); }, out);
}

SignIntoResult rsa_pss_into(const kestrion_core::objects::KeyRef& key, std::size_t salt_length,
                            kestrion_core::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                            std::span<std::uint8_t> out) {
    return run_into(
        [&](SignInto& session) {
            return session.rsa_pkcs_pss_sign_into(key, salt_length, hash, digest, out);
        },
        [&] { return rsa_pss(key, salt_length, hash, Bytes(digest.begin(), digest.end())); }, out);
}

SignIntoResult ecdsa_into(const kestrion_core::objects::KeyRef& key,
                          std::span<const std::uint8_t> digest, std::span<std::uint8_t> out) {
    return run_into([&](SignInto& session) { return session.ecdsa_sign_into(key, digest, out); },
                    [&] { return ecdsa(key, Bytes(digest.begin(), digest.end())); }, out);
}

SignResult rsa_pkcs1(kestrion_core::objects::KeyRef key, Bytes data) {
    return run([key](SignOnce& session,
                     Bytes bytes) { return session.rsa_pkcs_sign_once(key, std::move(bytes)); },
               [key](kestrion_core::session::Session& session) {
                   return session.rsa_pkcs_sign(key, std::nullopt, std::nullopt);
               },
               std::move(data), same_bytes,
               [key](SignOnce& session, Bytes& bytes) -> std::optional<SignNow> {
                   return session.rsa_pkcs_sign_now(key, std::move(bytes));
               });
}

SignResult rsa_pss(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                   kestrion_core::HashAlgorithm hash, Bytes digest) {
    return run(
        [key, salt_length, hash](SignOnce& session, Bytes bytes) {
            return session.rsa_pkcs_pss_sign_once(key, salt_length, hash, std::move(bytes));
        },
        [key, salt_length, hash](kestrion_core::session::Session& session) {
            return session.rsa_pkcs_pss_sign_with_no_digest(key, salt_length, hash, std::nullopt);
        },
        std::move(digest), same_bytes,
        [key, salt_length, hash](SignOnce& session, Bytes& bytes) -> std::optional<SignNow> {
            return session.rsa_pkcs_pss_sign_now(key, salt_length, hash, std::move(bytes));
        });
}

SignResult ecdsa(kestrion_core::objects::KeyRef key, Bytes digest) {
    return run(
        [key](SignOnce& session, Bytes bytes) {
            return session.ecdsa_sign_once(key, std::move(bytes));
        },
        [key](kestrion_core::session::Session& session) {
            return session.ecdsa_sign_with_no_digest(key, std::nullopt);
        },
        std::move(digest),
        [](std::unique_ptr<kestrion_core::session::ecdsa::sign_verify::EcdsaSignature> signature)
            -> std::expected<Bytes, std::string> {
            if (!signature) return std::unexpected(std::string("empty signature"));
            auto der = signature->into_concatenated_der_encoded_byte_array();
            if (!der) {
                return std::unexpected("Failed to encode signature. Err: " + der.error().message());
            }
            return std::move(*der);
        },
        [key](SignOnce& session, Bytes& bytes) -> std::optional<SignNow> {
            return session.ecdsa_sign_now(key, std::move(bytes));
        });
}

SignResult ed25519(kestrion_core::objects::KeyRef key, Bytes message) {
    return run(
        [key](SignOnce& session, Bytes bytes) {
            return session.ed25519_sign_once(key, std::move(bytes));
        },
        [key](kestrion_core::session::Session& session) {
            return session.eddsa_sign_pure(key, std::nullopt);
        },
        std::move(message),
        [](std::unique_ptr<kestrion_core::session::eddsa::sign_verify::EddsaSignature> signature)
            -> std::expected<Bytes, std::string> {
            if (!signature) return std::unexpected(std::string("empty signature"));
            auto raw = signature->into_concatenated_non_der_encoded_byte_array();
            if (!raw) {
                return std::unexpected("Failed to encode signature. Err: " + raw.error().message());
            }
            return std::move(*raw);
        },
        [key](SignOnce& session, Bytes& bytes) -> std::optional<SignNow> {
            return session.ed25519_sign_now(key, std::move(bytes));
        });
}

}  // namespace kestrion_openssl_provider::signature::hsm
