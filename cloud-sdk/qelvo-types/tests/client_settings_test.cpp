// The request identifier of an error response in its error metadata.
#include <gtest/gtest.h>

#include "qelvo_types/client_settings.hpp"

namespace {

using qelvo_vennic_runtime_api::http::Headers;
using qelvo_vennic_types::ErrorMetadata;

// Covers two identifier headers, one alone, and none at all.
TEST(ApplyRequestId, FirstIdentifierHeaderWinsAndNoneLeavesTheBuilder) {
    Headers both;
    // Inserted ahead of the winner, so picking whichever header came first would yield "second"
    // and fail.
    both.insert("x-crvx-request-id", "second");
    both.insert("x-crvnx-requestid", "first");
    auto builder = ErrorMetadata::builder();
    // A header that is found must replace this value already stored under the same key.
    builder.custom("qelvo_request_id", "earlier");
    auto meta = qelvo_types::apply_request_id(builder, both).build();
    ASSERT_TRUE(meta.extras);
    EXPECT_EQ(meta.extras->at("qelvo_request_id"), "first");

    Headers one;
    one.insert("x-crvx-request-id", "only");
    auto b1 = ErrorMetadata::builder();
    EXPECT_EQ(qelvo_types::apply_request_id(b1, one).build().extras->at("qelvo_request_id"),
              "only");

    // Without a header no extras may appear, and the code set before must survive.
    auto b2 = ErrorMetadata::builder();
    b2.code("Denied");
    auto untouched = qelvo_types::apply_request_id(b2, Headers()).build();
    EXPECT_FALSE(untouched.extras);
    EXPECT_EQ(untouched.code, "Denied");
}

}  // namespace
