/*
 * Checks that the response to a GET request delivers as many bytes as its content-length header
 * announced. The interceptor marks GET requests in the configuration bag before transmit, and
 * before deserialization it parses the header and wraps the body of a marked request's response in
 * an EnforcingBody. That body counts bytes as they are read and turns a mismatch at the end of the
 * stream into a ContentLengthError.
 */
#include "qelvo_vennic_client_runtime/content_length_enforcement.hpp"

#include <boost/asio/awaitable.hpp>

namespace qelvo_vennic_runtime::client::http::body::content_length_enforcement {

using namespace qelvo_vennic_types;
namespace api = qelvo_vennic_runtime_api;

namespace {
constexpr const char* kTarget =
    "qelvo_vennic_runtime::client::http::body::content_length_enforcement";

class EnforcingBody final : public BodyStream {
  public:
    EnforcingBody(SdkBody inner, std::uint64_t expected)
        : inner_(std::move(inner)), expected_(expected) {}
    boost::asio::awaitable<std::expected<std::optional<Bytes>, BoxError>> next_data() override {
        // Errors of the inner body pass through unchanged. The totals are compared only when the
        // inner body reports its end, so the reader has already received the chunks by then, and
        // surplus bytes too show up only there. With 10 expected and 7 read, the final call fails
        // instead of returning an empty result.
        auto r = co_await inner_.next();
        if (!r) co_return r;
        if (*r) {
            received_ += (*r)->size();
            co_return r;
        }
        if (received_ != expected_)
            co_return std::unexpected(box_error(ContentLengthError(expected_, received_)));
        co_return r;
    }
    boost::asio::awaitable<std::expected<std::optional<Trailers>, BoxError>> trailers() override {
        return inner_.next_trailers();
    }
    bool is_end_stream() const override { return inner_.is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner_.content_length(); }

  private:
    SdkBody inner_;
    std::uint64_t expected_;
    std::uint64_t received_ = 0;
};

}  // namespace

std::string ContentLengthError::display() const {
    return "Invalid Content-Length: Expected " + std::to_string(expected_) + " bytes but " +
           std::to_string(received_) + " bytes were received";
}

std::string ContentLengthError::debug() const {
    return DebugStruct("ContentLengthError")
        .field("expected", std::to_string(expected_))
        .field("received", std::to_string(received_))
        .finish();
}

// An empty optional means there is no header and nothing to enforce; an error means the header is
// there but unusable.
std::expected<std::optional<std::uint64_t>, std::string> extract_content_length(
    const api::http::Response& response) {
    auto values = response.headers().get_all("content-length");
    if (values.empty()) {
        VENNIC_LOG(Level::Trace, kTarget,
                   "No content length header was set. Will not validate content length");
        return std::optional<std::uint64_t>();
    }
    // Repeated headers are refused even when their values agree.
    if (values.size() > 1)
        return std::unexpected(
            std::string("Found multiple content length headers. This is invalid"));
    std::string_view text = values.front();
    // A single leading plus sign is accepted, so "+42" gives 42, while "+" alone fails as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap silently. With n at
        // 1844674407370955161, a digit of 5 still fits and gives UINT64_MAX; for 6 the limit drops
        // to 1844674407370955160 and the value is refused.
        if (n > (UINT64_MAX - d) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        n = n * 10 + d;
    }
    return std::optional<std::uint64_t>(n);
}

SdkBody wrap_content_length_enforcing(SdkBody body, std::uint64_t expected_length) {
    // The length is captured by value, and each call builds a new EnforcingBody whose count starts
    // at zero.
    auto wrap =
        std::make_shared<const std::function<SdkBody(SdkBody)>>([expected_length](SdkBody inner) {
            return SdkBody::from_stream(
                std::make_unique<EnforcingBody>(std::move(inner), expected_length));
        });
    return SdkBody::map_preserve_contents(std::move(body), std::move(wrap));
}

interceptors::HookResult EnforceContentLengthInterceptor::read_before_transmit(
    const interceptors::BeforeTransmitView& ctx, const Rc&, ConfigBag& cfg) const {
    // Other methods stay unmarked. A HEAD response, for one, may announce a length and carry no
    // body, which would fail the check.
    if (ctx.request().method() == "GET")
        cfg.interceptor_state().store_put(EnableContentLengthEnforcement{});
    return {};
}

interceptors::HookResult EnforceContentLengthInterceptor::modify_before_deserialization(
    interceptors::BeforeDeserializationViewMut& ctx, const Rc&, ConfigBag& cfg) const {
    if (cfg.load<EnableContentLengthEnforcement>() == nullptr) return {};
    auto length = extract_content_length(ctx.response());
    // A bad header never fails the request; the body is just left unwrapped.
    if (!length) {
        VENNIC_LOG(Level::Warn, kTarget,
                   "could not parse content length from content-length header. This header will "
                   "be ignored",
                   {{"err", quote(length.error())}});
        return {};
    }
    if (!*length) return {};
    VENNIC_LOG(Level::Trace, kTarget, "Wrapping response body in content-length enforcement.",
               {{"expected_length", std::to_string(**length)}});
    auto& response = ctx.response_mut();
    // The body is taken out, wrapped and put back, so later readers of this response go through
    // the check.
    response.body_mut() = wrap_content_length_enforcing(response.take_body(), **length);
    return {};
}

api::client::RuntimeComponentsBuilder EnforceContentLengthRuntimePlugin::runtime_components(
    const api::client::RuntimeComponentsBuilder&) const {
    return api::client::RuntimeComponentsBuilder("EnforceContentLength")
        .with_interceptor(EnforceContentLengthInterceptor());
}

}  // namespace qelvo_vennic_runtime::client::http::body::content_length_enforcement
