/*
 * Tests the HTTP types: headers limited to valid text, URIs that take on an endpoint, status code
 * ranges and request cloning. Invalid data from outside comes back as an error value, while
 * invalid names or values passed to `append` panic. The cases also fix the side conditions, such
 * as a rejected endpoint leaving the URI unchanged.
 */
#include <gtest/gtest.h>

#include "qelvo_vennic_runtime_api/http.hpp"

namespace {

using namespace qelvo_vennic_runtime_api::http;
using K = HttpError::Kind;

TEST(Headers, OnlyTextValuesInOrder) {
    Headers h;
    // `append` tells whether the name was already present, ignoring case. `insert` instead drops
    // all values of the name and returns the first of them, here "1" of "1" and "2".
    EXPECT_FALSE(h.append("X-Custom", "1"));
    EXPECT_TRUE(h.append("x-custom", "2"));
    EXPECT_EQ(h.get_all("x-custom"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(h.insert("X-CUSTOM", "3"), "1");
    EXPECT_EQ(h.get_all("x-custom"), (std::vector<std::string_view>{"3"}));
    EXPECT_EQ(h.insert("absent", "v"), std::nullopt);
    h.append("caf", "caf\xC3\xA9");
    EXPECT_EQ(h.get("caf"), "caf\xC3\xA9");
    // One value each for `x-custom`, `absent` and `caf`.
    EXPECT_EQ(h.iter().size(), 3u);
    EXPECT_THROW(h.append("bad name", "v"), qelvo_vennic_types::Panic);
    EXPECT_THROW(h.append("n", "line\nfeed"), qelvo_vennic_types::Panic);

    // A lone 0xE9 byte is Latin-1, not UTF-8. The three bytes of `caf` are valid, so the index is
    // 3, and the display shows a replacement character for the bad byte.
    auto bad = Headers::from_raw({{"ok", "fine"}, {"x-latin", "caf\xE9"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), K::NonUtf8Header);
    EXPECT_EQ(bad.error().display(),
              "header `x-latin=caf\xEF\xBF\xBD` contains non-UTF8 octet at index 3");
    auto unnamed = HttpError::non_utf8_header("\xFF", 0, 1, std::nullopt);
    EXPECT_EQ(unnamed.display(),
              "header `<unknown>=\xEF\xBF\xBD` contains non-UTF8 octet at index 0");
    auto two = Headers::from_raw({{"a", "1"}, {"a", "2"}, {"b", "3"}});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->get_all("a").size(), 2u);

    Headers ids;
    // The lookup goes by header name, not by insertion order: the name appended second wins once
    // it is present.
    ids.append("x-crvx-request-id", "second");
    EXPECT_EQ(request_id(ids), "second");
    ids.append("x-crvnx-requestid", "first");
    EXPECT_EQ(request_id(ids), "first");
    EXPECT_EQ(request_id(Headers()), std::nullopt);
}

// The scheme is checked before anything is changed. A bare host lacks a scheme, whereas a host
// followed by a path does not parse as a URI at all and gives InvalidUri.
TEST(Uri, SetEndpointRejectsWithoutChange) {
    struct Case {
        std::string_view endpoint;
        K kind;
    };
    const Case cases[] = {
        {"h.test", K::MissingScheme},   {"h.test:8080", K::MissingScheme},
        {"/path", K::MissingAuthority}, {"", K::InvalidUri},
        {"h.test/path", K::InvalidUri}, {"https://h test", K::InvalidUri},
    };
    for (const auto& c : cases) {
        auto uri = *Uri::parse("/op?x=1");
        auto r = uri.set_endpoint(c.endpoint);
        ASSERT_FALSE(r.has_value()) << c.endpoint;
        EXPECT_EQ(r.error().kind(), c.kind) << c.endpoint;
        EXPECT_EQ(uri.as_string(), "/op?x=1");
    }
    EXPECT_EQ(HttpError::make(K::MissingScheme).display(), "endpoint must contain scheme");
}

TEST(Uri, EndpointQueryIsDroppedWithAWarning) {
    std::vector<std::string> warned;
    // Keeps the first field's value of each warning, which is the dropped query. The sink refers
    // to `warned`, so it is reset before the test ends.
    qelvo_vennic_types::set_log_sink([&](const qelvo_vennic_types::LogEvent& e) {
        if (e.level == qelvo_vennic_types::Level::Warn) warned.push_back(e.fields.at(0).second);
    });
    auto uri = *Uri::parse("/op?x=1");
    ASSERT_TRUE(uri.set_endpoint("https://h.test/base?a=1").has_value());
    // The endpoint's path is put in front of the operation's path, and only the operation's query
    // remains.
    EXPECT_EQ(uri.as_string(), "https://h.test/base/op?x=1");
    // A bare `?` counts as a query too: it is dropped with a warning whose value is empty.
    auto empty_query = *Uri::parse("/");
    ASSERT_TRUE(empty_query.set_endpoint("https://h.test?").has_value());
    qelvo_vennic_types::set_log_sink(nullptr);
    EXPECT_EQ(warned, (std::vector<std::string>{"a=1", ""}));
}

// Accepts 100 to 999. Success covers 200 to 299 and server errors 500 to 599, so 600 is valid but
// neither.
TEST(Response, StatusCodes) {
    EXPECT_FALSE(StatusCode::try_from(99).has_value());
    EXPECT_EQ(StatusCode::try_from(1000).error().display(), "invalid HTTP status code");
    EXPECT_TRUE(StatusCode::try_from(100).has_value());
    EXPECT_TRUE(StatusCode::try_from(999).has_value());
    struct Case {
        std::uint16_t code;
        bool success, server_error;
    };
    for (auto [code, success, server] :
         {Case{199, false, false}, Case{200, true, false}, Case{299, true, false},
          Case{300, false, false}, Case{499, false, false}, Case{500, false, true},
          Case{599, false, true}, Case{600, false, false}}) {
        auto s = *StatusCode::try_from(code);
        EXPECT_EQ(s.is_success(), success) << code;
        EXPECT_EQ(s.is_server_error(), server) << code;
    }
}

TEST(Request, ClonesLeaveExtensionsBehind) {
    auto req = Request::make("PUT", "/op?x=1");
    req.body_mut() = qelvo_vennic_types::SdkBody::from("body");
    req.headers_mut().append("a", "1");
    // Extensions are keyed by type, so the second `int` replaces the first and the count stays 1.
    req.add_extension(42);
    req.add_extension(43);
    EXPECT_EQ(*req.extensions().get<int>(), 43);
    EXPECT_EQ(req.extensions().len(), 1u);
    auto copy = req.try_clone();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->uri().as_string(), "/op?x=1");
    EXPECT_EQ(copy->method(), "PUT");
    EXPECT_EQ(copy->headers().get("a"), "1");
    EXPECT_EQ(copy->body().bytes(), "body");
    EXPECT_EQ(copy->extensions().len(), 0u);
    // A streaming body can be read only once, so a request that holds one has no clone.
    struct Once final : qelvo_vennic_types::BodyStream {
        boost::asio::awaitable<
            std::expected<std::optional<qelvo_vennic_types::Bytes>, qelvo_vennic_types::BoxError>>
        next_data() override {
            co_return std::optional<qelvo_vennic_types::Bytes>();
        }
    };
    req.body_mut() = qelvo_vennic_types::SdkBody::from_stream(std::make_unique<Once>());
    EXPECT_FALSE(req.try_clone().has_value());
}

}  // namespace
