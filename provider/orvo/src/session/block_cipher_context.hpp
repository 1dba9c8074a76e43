// The client-side multi-part context of the block-cipher families (AES and Triple-DES, ECB and
// CBC): the caller's data waits on the client until whole blocks can go, goes out in chunks of
// at most one request's worth, each chunk carries the chaining value the previous one left, and
// PKCS#7 padding is added before the last encryption request and removed after the last
// decryption request. The HSM only ever sees whole blocks. Internal to the session's sources.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <provider_orvo/session/utils.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace provider_orvo::session::block_cipher {

using kestrion_core::Bytes;
using kestrion_core::CommonDataError;
using kestrion_core::Pending;

// The fixed facts of one family and direction.
struct Mode {
    std::size_t block = 16;
    std::size_t max_chunk = 0;  // a multiple of `block`
    bool chained = false;       // CBC: every request carries the previous request's last block
    bool encrypt = true;
    bool pkcs7 = false;
    // A decryption whose padding does not check out reports DataInvalid whatever the fault;
    // otherwise the strip's own data error.
    bool padding_fault_invalid = true;
    std::string_view log_target;
    std::string_view name;  // "AES-ECB", "DES3-CBC", ...
};

// One request: the chunk and the chaining value it starts from (empty in ECB).
template <class E>
using SendChunk = std::function<boost::asio::awaitable<std::expected<Bytes, E>>(Bytes, Bytes)>;

template <class E>
E data_error(CommonDataError::Variant variant) {
    return E(CommonDataError(variant));
}

// The output length an update or final step with `input` more bytes gives (exact, except an
// upper bound for a padded decryption's final step).
template <class E>
std::expected<std::size_t, E> expected_length(const Mode& mode, std::size_t buffered,
                                              std::size_t input, bool is_final) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    if (input > max - buffered)
        return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
    const std::size_t total = buffered + input;
    const std::size_t b = mode.block;
    const std::size_t down = total / b * b;
    if (mode.encrypt) {
        if (!is_final) return down;
        if (!mode.pkcs7) {
            if (total % b != 0)
                return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
            return total;
        }
        if (down > max - b)
            return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
        return down + b;
    }
    if (!is_final) {
        if (!mode.pkcs7) return down;
        return total < b ? 0 : (total - b) / b * b;
    }
    if (total % b != 0)
        return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
    return total;
}

template <class E>
class BlockCipherContext final : public kestrion_core::session::MultipartContext<E> {
  public:
    BlockCipherContext(Mode mode, Bytes iv, SendChunk<E> send)
        : state_(std::make_shared<State>(State{mode, {}, std::move(iv), std::move(send)})) {}

    Pending<Bytes, E> update(Bytes data) override { return do_update(state_, std::move(data)); }
    Pending<Bytes, E> finalize() override { return do_finalize(state_, Bytes{}); }
    Pending<Bytes, E> finalize_with_data(Bytes data) override {
        return do_finalize(state_, std::move(data));
    }
    Pending<std::size_t, E> expected_update_length(std::size_t input_length) override {
        return answer(expected_length<E>(state_->mode, state_->buffer.size(), input_length, false));
    }
    Pending<std::size_t, E> expected_final_length(std::size_t input_length) override {
        return answer(expected_length<E>(state_->mode, state_->buffer.size(), input_length, true));
    }

  private:
    struct State {
        Mode mode;
        Bytes buffer;  // accepted, not yet sent
        Bytes iv;      // chaining value of the next request (CBC)
        SendChunk<E> send;
        // Set by the first failed call: the chunk that failed is gone, so whatever follows could
        // only be output that silently lacks it. Every later call answers this error again.
        std::optional<E> failed;
    };

    static std::expected<Bytes, E> fail(const std::shared_ptr<State>& s, E error) {
        if (!s->failed) s->failed = error;
        return std::unexpected(std::move(error));
    }

    static Pending<std::size_t, E> answer(std::expected<std::size_t, E> length) {
        co_return length;
    }

    // One chunk from the front of the buffer; in CBC the next chaining value is the last
    // ciphertext block, which a decryption saves before sending.
    static boost::asio::awaitable<std::expected<Bytes, E>> send_chunk(std::shared_ptr<State> s,
                                                                      std::size_t n) {
        Bytes chunk(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        Bytes next_iv;
        if (s->mode.chained && !s->mode.encrypt && n >= s->mode.block)
            next_iv.assign(chunk.end() - static_cast<std::ptrdiff_t>(s->mode.block), chunk.end());
        auto out = co_await s->send(std::move(chunk), s->iv);
        if (!out) co_return out;
        if (out->size() != n) {
            // Whole blocks in, as many bytes out: any other answer leaves no chaining value and
            // no way to tell which bytes are which.
            const std::string_view log_target = s->mode.log_target;
            KLOG_ERROR("{} answer of {} bytes for a request of {} bytes", s->mode.name, out->size(),
                       n);
            co_return std::unexpected(E(kestrion_core::CommonDeviceError(
                kestrion_core::CommonDeviceError::Variant::DeviceError)));
        }
        if (s->mode.chained) {
            if (s->mode.encrypt) {
                s->iv.assign(out->end() - static_cast<std::ptrdiff_t>(s->mode.block), out->end());
            } else if (!next_iv.empty()) {
                s->iv = std::move(next_iv);
            }
        }
        co_return out;
    }

    // Sends whole chunks while the buffer holds at least the threshold; a padded decryption
    // keeps its last block back for the final step. A failed chunk fails the call and drops
    // what the call had produced.
    static boost::asio::awaitable<std::expected<Bytes, E>> send_buffer(std::shared_ptr<State> s,
                                                                       bool is_final) {
        const Mode& m = s->mode;
        const std::size_t minimum = (!m.encrypt && m.pkcs7) ? 2 * m.block : m.block;
        Bytes output;
        for (;;) {
            const std::size_t threshold = is_final ? m.max_chunk : minimum;
            if (s->buffer.size() < threshold || s->buffer.size() < minimum) break;
            std::size_t n = s->buffer.size();
            if (!m.encrypt && m.pkcs7) n = n < m.block ? 0 : n - m.block;
            n = std::min(n, m.max_chunk) / m.block * m.block;
            if (n == 0) break;
            auto out = co_await send_chunk(s, n);
            if (!out) co_return std::unexpected(std::move(out.error()));
            output.insert(output.end(), out->begin(), out->end());
        }
        co_return output;
    }

    static Pending<Bytes, E> do_update(std::shared_ptr<State> s, Bytes data) {
        const std::string_view log_target = s->mode.log_target;
        KLOG_TRACE("{} update closure for {} called", s->mode.encrypt ? "Encrypt" : "Decrypt",
                   s->mode.name);
        if (s->failed) co_return std::unexpected(*s->failed);
        s->buffer.insert(s->buffer.end(), data.begin(), data.end());
        auto sent = co_await send_buffer(s, false);
        if (!sent) co_return fail(s, std::move(sent.error()));
        co_return sent;
    }

    static Pending<Bytes, E> do_finalize(std::shared_ptr<State> s, Bytes data) {
        if (s->failed) co_return std::unexpected(*s->failed);
        s->buffer.insert(s->buffer.end(), data.begin(), data.end());
        auto done = co_await finish(s);
        if (!done) co_return fail(s, std::move(done.error()));
        co_return done;
    }

    static boost::asio::awaitable<std::expected<Bytes, E>> finish(std::shared_ptr<State> s) {
        const Mode& m = s->mode;
        const std::string_view log_target = m.log_target;
        KLOG_TRACE("{} final closure for {} called", m.encrypt ? "Encrypt" : "Decrypt", m.name);
        // Checked before anything is sent: an operation that cannot end well sends nothing more.
        if ((!m.encrypt || !m.pkcs7) && s->buffer.size() % m.block != 0) {
            KLOG_ERROR(
                "Expected {} in final to be multiple {} bytes for {}, received {} of size: {}",
                m.encrypt ? "plaintext" : "ciphertext", m.block, m.name,
                m.encrypt ? "plaintext" : "ciphertext", s->buffer.size());
            co_return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
        }
        auto sent = co_await send_buffer(s, true);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        Bytes output = std::move(*sent);
        if (m.encrypt && m.pkcs7) {
            auto padded = utils::add_pkcs7_padding(std::move(s->buffer), m.block);
            s->buffer.clear();
            if (!padded) {
                KLOG_ERROR("Failed to add padding to plaintext");
                if constexpr (requires { E::Variant::ArgumentsBad; })
                    co_return std::unexpected(E(E::Variant::ArgumentsBad));
                co_return std::unexpected(data_error<E>(CommonDataError::Variant::DataLenRange));
            }
            s->buffer = std::move(*padded);
        }
        if (s->buffer.empty()) {
            KLOG_TRACE("No data left for the final step of {}", m.name);
            co_return output;
        }
        auto last = co_await send_chunk(s, s->buffer.size());
        if (!last) co_return std::unexpected(std::move(last.error()));
        Bytes tail = std::move(*last);
        if (!m.encrypt && m.pkcs7) {
            auto stripped = utils::get_plaintext_with_padding_removed(std::move(tail), m.block);
            if (!stripped) {
                if (m.padding_fault_invalid)
                    co_return std::unexpected(data_error<E>(CommonDataError::Variant::DataInvalid));
                co_return std::unexpected(E(std::move(stripped.error())));
            }
            tail = std::move(*stripped);
        }
        output.insert(output.end(), tail.begin(), tail.end());
        co_return output;
    }

    std::shared_ptr<State> state_;
};

}  // namespace provider_orvo::session::block_cipher
