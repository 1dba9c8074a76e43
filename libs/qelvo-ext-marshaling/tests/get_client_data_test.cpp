// Client data: the request document and every kind of reply.
#include <gtest/gtest.h>
#include <qelvo_ext_marshaling/get_client_data.hpp>

#include <string>

namespace qelvo_ext_marshaling::get_client_data {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The body is inserted as it stands, so it must already be JSON, and the id must need no escaping.
std::string reply(std::string_view id, std::string_view body) {
    return "{\"request_id\":\"" + std::string(id) + "\",\"body\":" + std::string(body) + "}";
}

TEST(GetClientData, RequestDocument) {
    auto request = create_get_client_data_request().value();
    const std::string text(request.json.begin(), request.json.end());
    // The whole text is compared, which pins key order, the absence of whitespace and the explicit
    // null for parameters.
    EXPECT_EQ(text, "{\"request_id\":\"" + request.request_id +
                        "\",\"body\":{\"operation\":\"GetClientData\",\"parameters\":null}}");
    // A second call must produce a different identifier.
    EXPECT_NE(create_get_client_data_request()->request_id, request.request_id);
}

TEST(GetClientData, Replies) {
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // "Gone" is not a known feature name. It becomes Unknown in its place instead of failing the
    // reply, and the repeated EcdsaVerify is kept.
    auto features = process_get_client_data_response(bytes(reply(
        id,
        R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":["EcdsaVerify","Gone","EcdsaVerify"]}}})")));
    EXPECT_EQ(features.value(),
              (std::vector<Feature>{Feature::EcdsaVerify, Feature::Unknown, Feature::EcdsaVerify}));
    // An empty feature list is a success, so callers must not take it for a failed request.
    EXPECT_TRUE(
        process_get_client_data_response(
            bytes(reply(
                id, R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":[]}}})")))
            ->empty());
    // The reply's request_id is not compared with the request's.
    EXPECT_TRUE(process_get_client_data_response(
        bytes(reply("another-request",
                    R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":[]}}})"))));

    using E = GetClientDataMessageError;
    // The payloads fail for different reasons: an error inside the right operation, a general
    // error document, another operation's result, a number where a feature name belongs, and text
    // that is not JSON. The caller sees the same error value for each of them.
    for (const std::string& payload : {
             reply(id, R"({"operation":"GetClientData","result":{"Err":"ConfigFileNotFound"}})"),
             reply(id, R"({"operation":"Error","result":{"kind":"InvalidAction"}})"),
             reply(id, R"({"operation":"FindObjects","result":{"object_handles":[]}})"),
             reply(id, R"({"operation":"GetClientData","result":{"Ok":{"allowed_features":[3]}}})"),
             std::string("not json"),
         }) {
        EXPECT_EQ(process_get_client_data_response(bytes(payload)).error(), E::ResponseNotUsable)
            << payload;
    }
}

}  // namespace
}  // namespace qelvo_ext_marshaling::get_client_data
