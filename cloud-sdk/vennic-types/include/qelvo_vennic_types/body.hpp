#pragma once
// The body of every HTTP request and response: bytes in memory, a stream, or taken.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qelvo_vennic_types/debug.hpp"

namespace qelvo_vennic_types {

/// Shared immutable byte buffer: copying shares the storage.
class Bytes {
  public:
    Bytes() : data_(std::make_shared<const std::string>()) {}
    explicit Bytes(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
    std::string_view view() const { return *data_; }
    std::size_t size() const { return data_->size(); }
    bool empty() const { return data_->empty(); }
    std::string debug() const { return "b" + quote(*data_); }
    friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

  private:
    std::shared_ptr<const std::string> data_;
};

using Trailers = std::vector<std::pair<std::string, std::string>>;

/// A body that arrives in chunks (the connection's response stream, or a wrapper's output).
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    /// The next data chunk; nothing at the end of the data.
    virtual boost::asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> next_data() = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> trailers();
    virtual bool is_end_stream() const { return false; }
    /// Exact size when known.
    virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
};

class SdkBody {
  public:
    struct Once {
        std::optional<Bytes> bytes;
    };
    struct Taken {};
    using Inner = std::variant<Once, std::shared_ptr<BodyStream>, Taken>;
    using Rebuild = std::shared_ptr<const std::function<Inner()>>;

    static SdkBody empty();
    static SdkBody from(Bytes bytes);
    static SdkBody from(std::string_view text) { return from(Bytes(std::string(text))); }
    static SdkBody from_stream(std::unique_ptr<BodyStream> stream);
    static SdkBody taken();
    /// A body made by `f`, rebuilt by calling `f` again.
    static SdkBody retryable(std::shared_ptr<const std::function<SdkBody()>> f);
    /// Applies `f`, keeping the ability to rebuild and the in-memory contents.
    static SdkBody map_preserve_contents(SdkBody body,
                                         std::shared_ptr<const std::function<SdkBody(SdkBody)>> f);

    SdkBody(SdkBody&&) noexcept = default;
    SdkBody& operator=(SdkBody&&) noexcept = default;

    std::optional<SdkBody> try_clone() const;
    bool is_retryable() const { return rebuild_ != nullptr; }
    std::optional<std::uint64_t> content_length() const;
    bool is_end_stream() const;
    /// The complete in-memory content, kept for the body's whole life.
    const std::optional<Bytes>& bytes_contents() const { return bytes_contents_; }
    /// The bytes of an unread in-memory body, without reading it.
    std::optional<std::string_view> bytes() const;
    bool is_stream() const { return std::holds_alternative<std::shared_ptr<BodyStream>>(inner_); }

    /// The next chunk, or nothing at the end; reading a taken body is an error.
    boost::asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> next();
    boost::asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> next_trailers();
    /// Reads every chunk into one buffer.
    boost::asio::awaitable<std::expected<Bytes, BoxError>> collect();

    std::string debug() const;

  private:
    SdkBody(Inner inner, Rebuild rebuild, std::optional<Bytes> contents)
        : inner_(std::move(inner)),
          rebuild_(std::move(rebuild)),
          bytes_contents_(std::move(contents)) {}
    Inner inner_;
    Rebuild rebuild_;
    std::optional<Bytes> bytes_contents_;
};

}  // namespace qelvo_vennic_types
