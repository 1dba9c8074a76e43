// The trace-id encoding of recursion detection and the error-code classifier (codes and the
// service's requested delay); both interceptors run in an operation in providers_test.cpp.

#include <gtest/gtest.h>

#include "qelvo_runtime/interceptors.hpp"

namespace {

using namespace qelvo_runtime;
using namespace std::chrono_literals;
namespace types = qelvo_vennic_types;
namespace vhttp = qelvo_vennic_runtime_api::http;
using api::OrchestratorError;

TEST(RecursionDetection, TraceIdEncoding) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Control bytes and bytes outside ASCII are percent-encoded one by one, so the two-byte "é"
    // becomes "%C3%A9" and 0x7F becomes "%7F". A percent sign passes unchanged, so a value that
    // was already encoded is not encoded twice.
    for (auto [in, out] :
         {Case{"Root=1-abc;Parent=2", "Root=1-abc;Parent=2"}, Case{"a\nb", "a%0Ab"},
          Case{"100%", "100%"}, Case{"caf\xC3\xA9", "caf%C3%A9"}, Case{"\x7F", "%7F"}})
        EXPECT_EQ(recursion_detection::encode_trace_id(in), out) << in;
}

// The smallest error type the classifier can be instantiated with: its only variable part is the
// service code, which may be absent.
class ServiceFault final : public types::DynError {
  public:
    explicit ServiceFault(std::optional<std::string> code) { meta_.code = std::move(code); }
    const types::ErrorMetadata& meta() const { return meta_; }
    std::string display() const override { return "service fault"; }
    std::string debug() const override { return "ServiceFault"; }

  private:
    types::ErrorMetadata meta_;
};

TEST(ErrorCodeClassifier, CodesAndRetryAfter) {
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> header;
        api::RetryAction::Kind kind;
        std::optional<types::ErrorKind> error_kind;
        std::optional<types::Duration> delay;
    };
    using K = api::RetryAction::Kind;
    // The delay is a whole number of milliseconds, with a leading plus allowed. A fraction, a
    // negative number or 99999999999999999999, which is above 2^64-1, loses the delay but not the
    // retry. Codes are compared with their case: "Throttling" is retried and "throttling" is not,
    // and without a matching code the header alone brings about no retry.
    const Case cases[] = {
        {"Throttling", "1500", K::RetryIndicated, types::ErrorKind::ThrottlingError, 1500ms},
        {"Throttling", "+1500", K::RetryIndicated, types::ErrorKind::ThrottlingError, 1500ms},
        {"Throttling", "1.5", K::RetryIndicated, types::ErrorKind::ThrottlingError, std::nullopt},
        {"Throttling", "-1", K::RetryIndicated, types::ErrorKind::ThrottlingError, std::nullopt},
        {"SlowDown", "99999999999999999999", K::RetryIndicated, types::ErrorKind::ThrottlingError,
         std::nullopt},
        {"RequestTimeout", std::nullopt, K::RetryIndicated, types::ErrorKind::TransientError,
         std::nullopt},
        {"throttling", "1", K::NoActionIndicated, {}, {}},
        {"AccessDenied", "1", K::NoActionIndicated, {}, {}},
        {std::nullopt, "1", K::NoActionIndicated, {}, {}},
    };
    retries::QelvoErrorCodeClassifier<ServiceFault> classifier;
    EXPECT_EQ(classifier.name(), "QELVO Error Code");
    for (const auto& c : cases) {
        api::InterceptorContext ctx(api::Input::erase<std::monostate>({}));
        // The status is the same 400 in each case, so a difference in the verdict can come only
        // from the code and the header.
        vhttp::Response response(*vhttp::StatusCode::try_from(400), types::SdkBody::from(""));
        if (c.header) response.headers_mut().insert("x-crvx-retry-after", *c.header);
        ctx.set_response(std::move(response));
        ctx.set_output_or_error(std::unexpected(
            OrchestratorError<api::Error>::operation(api::Error::erase(ServiceFault(c.code)))));
        auto action = classifier.classify_retry(ctx);
        ASSERT_EQ(action.kind(), c.kind) << c.code.value_or("none");
        // The rows without a retry leave `error_kind` and `delay` empty, and their action has no
        // reason to look into, so the checks below must be skipped for them.
        if (c.kind != K::RetryIndicated) continue;
        EXPECT_EQ(action.reason()->kind, *c.error_kind);
        EXPECT_EQ(action.reason()->retry_after, c.delay) << c.header.value_or("");
    }
    // A pipeline failure is not the service's code.
    api::InterceptorContext timeout(api::Input::erase<std::monostate>({}));
    // This context gets no response at all, so the classifier also has to cope with an error that
    // arrived before any answer.
    timeout.set_output_or_error(
        std::unexpected(OrchestratorError<api::Error>::timeout(types::box_message("late"))));
    EXPECT_EQ(classifier.classify_retry(timeout).kind(), K::NoActionIndicated);
}

}  // namespace
