// The form-encoded query protocol writer, the URL query writer, the plain writer and the
// default-header rule.
#include <gtest/gtest.h>

#include <cmath>

#include "qelvo_vennic_query/query.hpp"

namespace {

using namespace qelvo_vennic_query;
namespace http = qelvo_vennic_runtime_api::http;
using qelvo_vennic_types::Float;
using qelvo_vennic_types::NegInt;

TEST(Query, PercentEncoding) {
    // Encoding works byte by byte, so the two-byte character gives two escapes, and a literal plus
    // is escaped so that it can't be read as a space.
    EXPECT_EQ(percent_encode("a b/c+\xC3\xA9-._~Z9"), "a%20b%2Fc%2B%C3%A9-._~Z9");
}

TEST(Query, FormWriterPairsListsAndNumbers) {
    std::string out;
    QueryWriter w(out, "AssumeRole", "2011-06-15");
    EXPECT_EQ(out, "Action=AssumeRole&Version=2011-06-15");
    // The value brings its own ampersand, so it can be added directly after the opening pair.
    w.prefix("RoleSessionName").string("a b/c");
    EXPECT_EQ(out, "Action=AssumeRole&Version=2011-06-15&RoleSessionName=a%20b%2Fc");

    // Each tail holds only what comes after the Action and Version pair, which the loop puts in
    // front.
    struct Case {
        const char* name;
        std::function<void(QueryWriter&)> write;
        std::string tail;
    } cases[] = {
        {"empty list", [](QueryWriter& q) { q.list("Tags", false).finish(); }, "&Tags="},
        {"member list",
         [](QueryWriter& q) {
             auto l = q.list("Tags", false);
             // The prefix is added after the entry number, giving "Tags.member.1.Key". The next
             // entry takes number 2 whether or not it uses a prefix.
             l.entry().prefix("Key").string("k");
             l.entry().string("v");
             // A named list must be moved to be finished, while the temporary in the empty case
             // needs no move.
             std::move(l).finish();
         },
         "&Tags.member.1.Key=k&Tags.member.2=v"},
        {"flattened",
         [](QueryWriter& q) {
             auto l = q.list("Item", true);
             l.entry().string("x");
             l.entry().string("y");
             std::move(l).finish();
         },
         "&Item.1=x&Item.2=y"},
        {"member name",
         [](QueryWriter& q) {
             // The member name takes the place of "member" and the number still follows it.
             auto l = q.list("Item", false, "Entry");
             l.entry().string("x");
             std::move(l).finish();
         },
         "&Item.Entry.1=x"},
        {"numbers",
         [](QueryWriter& q) {
             q.prefix("N").number(Float{std::nan("")});
             q.prefix("M").number(NegInt{-3});
             q.prefix("F").number(Float{0.5});
         },
         "&N=NaN&M=-3&F=0.5"},
    };
    for (auto& c : cases) {
        // A new body and writer for each case keep text from one case out of the next.
        std::string body;
        QueryWriter q(body, "A", "1");
        c.write(q);
        EXPECT_EQ(body, "Action=A&Version=1" + c.tail) << c.name;
    }
}

TEST(Query, UrlQueryWriter) {
    using qelvo_vennic_http::query_writer::QueryWriter;
    // The cases cover each starting state: no query, a bare "?", an existing query, a cleared one,
    // and a host without a path, which gains a "/". Clearing where there is no query changes
    // nothing.
    struct Case {
        const char* uri;
        bool clear;
        std::vector<std::pair<const char*, const char*>> params;
        const char* want_uri;
        const char* want_query;
    } cases[] = {
        {"https://h.test/p",
         false,
         {{"a", "1"}, {"b", "2"}},
         "https://h.test/p?a=1&b=2",
         "a=1&b=2"},
        {"https://h.test/p?", false, {{"a", "1"}}, "https://h.test/p?a=1", "a=1"},
        {"https://h.test/p?x=1", false, {{"a", "1"}}, "https://h.test/p?x=1&a=1", "x=1&a=1"},
        {"https://h.test/p?x=1", true, {{"a", "1"}}, "https://h.test/p?a=1", "a=1"},
        {"https://h.test/p", true, {}, "https://h.test/p", ""},
        {"https://h.test/p", false, {{"a b", "%"}}, "https://h.test/p?a%20b=%25", "a%20b=%25"},
        {"https://h.test", false, {{"a", "1"}}, "https://h.test/?a=1", "a=1"},
    };
    for (auto& c : cases) {
        auto w = QueryWriter::new_from_string(c.uri);
        ASSERT_TRUE(w) << c.uri;
        // Clearing has to come before the inserts, as it would drop the new parameters along with
        // the old.
        if (c.clear) w->clear_params();
        for (auto& [k, v] : c.params) w->insert(k, v);
        EXPECT_EQ(w->build_uri(), c.want_uri) << c.uri;
        EXPECT_EQ(w->build_query(), c.want_query) << c.uri;
    }
}

TEST(Query, PlainWriterAndHeaderRule) {
    std::string path = "/federation/credentials";
    // The writer appends to path itself, which therefore holds the result without a build step.
    qelvo_vennic_http::query::Writer w(path);
    w.push_kv("role_name", "r");
    w.push_kv("account_id", "1");
    EXPECT_EQ(path, "/federation/credentials?role_name=r&account_id=1");

    auto req = http::Request::make("POST", "https://h.test/");
    req.headers_mut().insert("content-type", "text/plain");
    using qelvo_vennic_http::header::set_request_header_if_absent;
    // Success means only that there was no error, not that the header was set: the older value is
    // still there.
    EXPECT_TRUE(set_request_header_if_absent(req, "Content-Type", "application/json"));
    EXPECT_EQ(req.headers().get("content-type"), "text/plain");
    EXPECT_TRUE(set_request_header_if_absent(req, "x-extra", "v"));
    EXPECT_EQ(req.headers().get("x-extra"), "v");
    // A line feed isn't allowed in a header value. The name is new to the request, so the check of
    // the value is reached.
    EXPECT_FALSE(set_request_header_if_absent(req, "x-bad", "a\nb"));
}

}  // namespace
