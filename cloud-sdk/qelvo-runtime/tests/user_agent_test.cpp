// The user-agent texts and the feature metrics segment.
#include <gtest/gtest.h>

#include "qelvo_runtime/user_agent.hpp"

namespace {

using namespace qelvo_runtime::user_agent;

// Builds user agents from a fixed map rather than the process environment and compares their
// header text with literals, first with nothing optional set and then with metrics, metadata and
// an application name. The rest checks the parts on their own: metric codes, the lookup from
// feature numbers, the length limit of the metrics segment and the metadata character check.
TEST(UserAgent, HeadersAndSegments) {
    auto plain = QelvoUserAgent::new_from_environment(Env::from_map({}), {"hsm", "1.0"});
    EXPECT_TRUE(plain.ua_header().starts_with("qelvo-sdk-cpp/1.3.6 os/linux lang/cpp/"));
    auto long_value = plain.qelvo_ua_header();
    EXPECT_TRUE(long_value.starts_with("qelvo-sdk-cpp/1.3.6 ua/2.1 api/hsm/1.0 os/linux lang/cpp/"))
        << long_value;
    EXPECT_FALSE(long_value.ends_with(" "));

    auto full = QelvoUserAgent::new_from_environment(
        Env::from_map({{"QELVO_EXECUTION_ENV", "fn-run"}}), {"hsm", "1.0"});
    full.business_metrics().push(BusinessMetric::RetryModeStandard);
    full.business_metrics().push(BusinessMetric::RetryModeStandard);
    full.add_additional_metadata("http#curl-1.x");
    full.set_app_name("tool");
    auto text = full.qelvo_ua_header();
    // The metric pushed twice appears as "E,E", so repeats are kept rather than merged.
    EXPECT_NE(text.find(" exec-env/fn-run m/E,E md/http#curl-1.x app/tool"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("app/tool"));

    EXPECT_EQ(metric_code(BusinessMetric::ResourceModel), 'A');
    EXPECT_EQ(metric_code(BusinessMetric::FlexibleChecksumsResWhenRequired), 'c');
    EXPECT_EQ(metric_of_feature(4), BusinessMetric::RetryModeStandard);
    EXPECT_EQ(metric_of_feature(6), BusinessMetric::FlexibleChecksumsReqCrc32);
    EXPECT_EQ(metric_of_feature(14), BusinessMetric::FlexibleChecksumsResWhenRequired);
    // A number with no metric gives an empty optional.
    EXPECT_EQ(metric_of_feature(15), std::nullopt);

    // 512 codes join to 1023 bytes and stay whole; a 513th is cut off with its comma.
    BusinessMetrics many;
    for (int i = 0; i < 512; ++i) many.push(BusinessMetric::Waiter);
    // The 2 is the "m/" prefix, which does not count towards the limit: 512 one-letter codes plus
    // 511 commas make 1023.
    EXPECT_EQ(many.segment().size(), 2u + 1023u);
    many.push(BusinessMetric::Paginator);
    EXPECT_EQ(many.segment().size(), 2u + 1023u);
    // Ending in Waiter's code shows that the latest push is the one dropped.
    EXPECT_TRUE(many.segment().ends_with(",B"));
    EXPECT_EQ(BusinessMetrics{}.segment(), "m/");

    EXPECT_TRUE(validate_metadata("http#curl-1.x"));
    EXPECT_TRUE(validate_metadata(""));
    // Space and '/' also separate the header's own parts.
    for (const char* bad : {"a b", "caf\xC3\xA9", "a/b", "x\n"})
        EXPECT_FALSE(validate_metadata(bad)) << bad;
    // The uneven spacing around '|' is part of the exact text compared.
    EXPECT_EQ(validate_metadata("a b").error().display(),
              "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  "
              "'$' |  '%' |  '&' |  "
              "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
}

}  // namespace
