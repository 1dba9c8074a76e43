/*
 * Runs get_attributes against a scripted session to check the attribute it returns and the error
 * variant that each kind of failure becomes. A test prepares a ScriptedSession and passes it to
 * fetch_one, which runs the coroutine to completion on its own io_context and hands back the
 * outcome. The session gives out a Builder that points back to it, so the builder's calls consult
 * the session's flags, append to its list of requested kinds and finally give away its answer.
 * Flags and answer must therefore be set before fetch_one is called.
 */
#include <kestrion_utils/get_attributes.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace attribute = kestrion_core::session::attribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using kestrion_utils::get_attributes::GetAttributesError;
using FetchResult =
    std::expected<std::vector<attribute::get_attribute::get_attributes::AttributeResult>,
                  attribute::GetObjectAttributesError>;

// A session whose fetch answers with a scripted result and records what was asked.
struct ScriptedSession final : attribute::CreateGetAttributesBuilder {
    struct Builder final : attribute::GetAttributesBuilder {
        // Borrowed pointer: the session has to outlive its builders. fetch_one ensures this by
        // holding a shared_ptr in its parameter and in the coroutine's lambda.
        ScriptedSession* session;
        explicit Builder(ScriptedSession* owner) : session(owner) {}
        std::expected<void, attribute::add_attribute::AddAttributeError> add_attribute(
            Attribute requested) override {
            // The refusal comes before the recording below, so a refused attribute leaves no trace
            // in requested.
            if (session->refuse_attribute) {
                return std::unexpected(
                    attribute::add_attribute::AddAttributeError::duplicate_attribute());
            }
            // Only the kind is kept; the value sent along with the request is not checked by these
            // tests.
            session->requested.push_back(requested.kind());
            return {};
        }
        std::expected<attribute::add_attribute::AddAttribute*,
                      kestrion_core::session::add_sub_template::AddSubTemplateError>
        add_sub_template(kestrion_core::objects::SubTemplateAttribute) override {
            return this;
        }
        kestrion_core::Pending<
            std::vector<attribute::get_attribute::get_attributes::AttributeResult>,
            attribute::GetObjectAttributesError>
        fetch() override {
            // The answer is moved out, so a session serves one fetch unless its answer is assigned
            // again.
            co_return std::move(session->answer);
        }
    };

    std::expected<std::unique_ptr<attribute::GetAttributesBuilder>,
                  attribute::CreateGetAttributesBuilderError>
    build_get_attribute_collection_builder(kestrion_core::objects::KeyRef) override {
        if (refuse_builder) {
            return std::unexpected(attribute::CreateGetAttributesBuilderError(
                attribute::CreateGetAttributesBuilderError::Variant::UnsupportedObject));
        }
        return std::make_unique<Builder>(this);
    }

    bool refuse_builder = false;
    bool refuse_attribute = false;
    // Starts as a success holding an empty vector, since a default-constructed expected holds a
    // value.
    FetchResult answer;
    std::vector<Kind> requested;
};

std::expected<Attribute, GetAttributesError> fetch_one(std::shared_ptr<ScriptedSession> session) {
    // use_future needs a default-constructible result, which an attribute is not.
    std::optional<std::expected<Attribute, GetAttributesError>> result;
    // Declared after result so that it is destroyed first; a coroutine frame still owned by the
    // context could otherwise outlive the optional it refers to.
    boost::asio::io_context context;
    boost::asio::co_spawn(
        context,
        [&result, session]() -> boost::asio::awaitable<void> {
            // The 0 is merely a filler that goes with the kind; the value returned comes from the
            // session's answer, such as 2048 in the first test.
            result.emplace(co_await kestrion_utils::get_attributes::get_attributes(
                session, nullptr, Attribute::number(Kind::ModulusBits, 0)));
        },
        boost::asio::detached);
    // Returns once the coroutine has no work left, so result is filled by then. An exception in
    // the coroutine is dropped by detached, leaves result empty and makes value() below throw.
    context.run();
    return std::move(result.value());
}

TEST(GetAttributesTest, ReturnsTheOneAttributeRead) {
    auto session = std::make_shared<ScriptedSession>();
    session->answer.emplace().push_back(Attribute::number(Kind::ModulusBits, 2048));
    auto result = fetch_one(session);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, Attribute::number(Kind::ModulusBits, 2048));
    EXPECT_EQ(session->requested, std::vector<Kind>{Kind::ModulusBits});
}

TEST(GetAttributesTest, ReportsEachFailureAsItsVariant) {
    auto two = std::make_shared<ScriptedSession>();
    // Both entries carry the requested kind and differ in value, so it is their number alone that
    // is rejected.
    two->answer.emplace().push_back(Attribute::number(Kind::ModulusBits, 1));
    two->answer->push_back(Attribute::number(Kind::ModulusBits, 2));
    auto counted = fetch_one(two);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message(), "IE000: Expected exactly 1 attribute response, but got 2");
    EXPECT_TRUE(counted.error().error_cause());
    EXPECT_TRUE(counted.error().retryable());

    auto no_builder = std::make_shared<ScriptedSession>();
    no_builder->refuse_builder = true;
    auto refused = fetch_one(no_builder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), GetAttributesError::Variant::Provider);

    // Here the builder is created and the failure comes one step later, in add_attribute; both
    // steps report Provider.
    auto no_attribute = std::make_shared<ScriptedSession>();
    no_attribute->refuse_attribute = true;
    auto not_added = fetch_one(no_attribute);
    ASSERT_FALSE(not_added);
    EXPECT_EQ(not_added.error().variant(), GetAttributesError::Variant::Provider);

    auto failed = std::make_shared<ScriptedSession>();
    // The fetch as a whole fails, which gives GetObjectAttributes, unlike the per-attribute error
    // further down.
    failed->answer = std::unexpected(attribute::GetObjectAttributesError(
        attribute::GetObjectAttributesError::Variant::Disconnected));
    auto lost = fetch_one(failed);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().variant(), GetAttributesError::Variant::GetObjectAttributes);
    EXPECT_EQ(lost.error().message(), "Underlying connection to provider was lost");
    EXPECT_TRUE(lost.error().error_cause());

    auto unreadable = std::make_shared<ScriptedSession>();
    // The fetch succeeds and delivers exactly one entry, so the count is right, but that entry is
    // itself an error and is reported as Provider.
    unreadable->answer.emplace().push_back(
        std::unexpected(attribute::get_attribute::get_attributes::GetAttributeErrorResponse{
            attribute::GetAttributeError(attribute::GetAttributeError::Variant::AttributeSensitive),
            Kind::ModulusBits, std::nullopt}));
    auto sensitive = fetch_one(unreadable);
    ASSERT_FALSE(sensitive);
    EXPECT_EQ(sensitive.error().variant(), GetAttributesError::Variant::Provider);
    EXPECT_EQ(sensitive.error().message(),
              "The specified attribute can not be retrieved from the HSM.");
}

}  // namespace
