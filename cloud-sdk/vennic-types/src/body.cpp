/*
 * Implements a body that is a buffer handed out once, a stream, or already taken. next() consumes
 * the current state and collect() repeats it until the end. Beside that state, rebuild_ can
 * produce a fresh one for try_clone(), and bytes_contents_ keeps the content known at creation,
 * which reading does not change.
 */
#include "qelvo_vennic_types/body.hpp"

namespace qelvo_vennic_types {

boost::asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> BodyStream::trailers() {
    co_return std::optional<Trailers>();
}

SdkBody SdkBody::empty() {
    auto rebuild = std::make_shared<const std::function<Inner()>>([] { return Inner(Once{}); });
    return SdkBody(Once{}, std::move(rebuild), Bytes());
}

SdkBody SdkBody::from(Bytes bytes) {
    // The lambda keeps its own Bytes, so a clone starts with the full content even after next()
    // has emptied this body.
    auto rebuild =
        std::make_shared<const std::function<Inner()>>([bytes] { return Inner(Once{bytes}); });
    return SdkBody(Once{bytes}, std::move(rebuild), bytes);
}

SdkBody SdkBody::from_stream(std::unique_ptr<BodyStream> stream) {
    // A stream can't be started again, so there is no rebuild function and try_clone() returns
    // nothing.
    return SdkBody(std::shared_ptr<BodyStream>(std::move(stream)), nullptr, std::nullopt);
}

SdkBody SdkBody::taken() {
    return SdkBody(Taken{}, nullptr, std::nullopt);
}

SdkBody SdkBody::retryable(std::shared_ptr<const std::function<SdkBody()>> f) {
    // f runs once now and once more for each clone. The contents noted from this first run are
    // handed to all clones, so f must produce the same content every time.
    SdkBody first = (*f)();
    auto rebuild =
        std::make_shared<const std::function<Inner()>>([f] { return std::move((*f)().inner_); });
    return SdkBody(std::move(first.inner_), std::move(rebuild), std::move(first.bytes_contents_));
}

SdkBody SdkBody::map_preserve_contents(SdkBody body,
                                       std::shared_ptr<const std::function<SdkBody(SdkBody)>> f) {
    // Saved before body is moved from below.
    auto contents = body.bytes_contents_;
    SdkBody out = [&] {
        if (body.rebuild_ == nullptr) return (*f)(std::move(body));
        // The source is never read itself; each run of f gets a new clone of it. Dereferencing
        // try_clone() is sound because rebuild_ was found non-null above.
        auto source = std::make_shared<const SdkBody>(std::move(body));
        return retryable(std::make_shared<const std::function<SdkBody()>>(
            [source, f] { return (*f)(*source->try_clone()); }));
    }();
    // Puts back the contents from before the mapping, whatever f returned.
    out.bytes_contents_ = std::move(contents);
    return out;
}

std::optional<SdkBody> SdkBody::try_clone() const {
    if (rebuild_ == nullptr) return std::nullopt;
    return SdkBody((*rebuild_)(), rebuild_, bytes_contents_);
}

std::optional<std::uint64_t> SdkBody::content_length() const {
    // Counts what is left, not what there was: a body made from "abc" gives 3, and 0 once next()
    // has taken the buffer.
    if (const auto* once = std::get_if<Once>(&inner_)) return once->bytes ? once->bytes->size() : 0;
    if (const auto* s = std::get_if<std::shared_ptr<BodyStream>>(&inner_))
        return (*s)->exact_size();
    return 0;
}

bool SdkBody::is_end_stream() const {
    if (const auto* once = std::get_if<Once>(&inner_)) return !once->bytes || once->bytes->empty();
    if (const auto* s = std::get_if<std::shared_ptr<BodyStream>>(&inner_))
        return (*s)->is_end_stream();
    return true;
}

std::optional<std::string_view> SdkBody::bytes() const {
    if (const auto* once = std::get_if<Once>(&inner_)) {
        // A consumed buffer reads as an empty view; nothing is returned only for streams and taken
        // bodies.
        return once->bytes ? once->bytes->view() : std::string_view();
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> SdkBody::next() {
    if (auto* once = std::get_if<Once>(&inner_)) {
        // The exchange leaves no bytes behind, so the following call reports the end.
        std::optional<Bytes> b = std::exchange(once->bytes, std::nullopt);
        // An empty buffer is the end, not an empty chunk.
        if (b && b->empty()) b.reset();
        co_return b;
    }
    if (auto* s = std::get_if<std::shared_ptr<BodyStream>>(&inner_)) {
        // The local shared_ptr keeps the stream alive while the coroutine is suspended, even if
        // this body is replaced or destroyed meanwhile.
        auto stream = *s;
        co_return co_await stream->next_data();
    }
    co_return std::unexpected(box_message("A `Taken` body should never be polled"));
}

boost::asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> SdkBody::next_trailers() {
    if (std::holds_alternative<Once>(inner_)) co_return std::optional<Trailers>();
    if (auto* s = std::get_if<std::shared_ptr<BodyStream>>(&inner_)) {
        auto stream = *s;
        co_return co_await stream->trailers();
    }
    co_return std::unexpected(box_message("A `Taken` body should never be polled for trailers"));
}

boost::asio::awaitable<std::expected<Bytes, BoxError>> SdkBody::collect() {
    std::string all;
    for (;;) {
        auto chunk = co_await next();
        // The chunks gathered so far are dropped on an error.
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        all.append((*chunk)->view());
    }
    co_return Bytes(std::move(all));
}

std::string SdkBody::debug() const {
    std::string inner;
    if (const auto* once = std::get_if<Once>(&inner_)) {
        inner = debug_tuple("Once", qelvo_vennic_types::debug(once->bytes));
    } else if (std::holds_alternative<Taken>(inner_)) {
        inner = "Taken";
    } else {
        inner = "BoxBody";
    }
    return DebugStruct("SdkBody")
        .field("inner", inner)
        .field("retryable", rebuild_ ? "true" : "false")
        .finish();
}

}  // namespace qelvo_vennic_types
