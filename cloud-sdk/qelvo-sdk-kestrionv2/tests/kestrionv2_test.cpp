// The management client's pure parts: partition lookup, endpoint rules, the reply and error
// readers, and the request body.
#include <gtest/gtest.h>

#include <variant>

#include <kestrion_cloud_stub/stub_process.hpp>

#include "client_test_support.hpp"

#include "qelvo_runtime/auth.hpp"
#include "qelvo_sdk_kestrionv2/client.hpp"

namespace {

using namespace qelvo_sdk_kestrionv2;
namespace ep = config::endpoint;
namespace vhttp = qelvo_vennic_runtime_api::http;

using qelvo_sdk_kestrionv2::test_support::builtin;
using qelvo_sdk_kestrionv2::test_support::run;

// Loads a partition document and gives "ok" or the error as text. The error is a variant: reader
// errors and errors in the table's content are separate types, each with its own display.
std::string read_error(std::string_view doc) {
    auto r = endpoint_lib::PartitionResolver::new_from_json(doc);
    if (r) return "ok";
    if (auto* d = std::get_if<DeserializeError>(&r.error())) return d->display();
    return std::get<endpoint_lib::FatalTableError>(r.error()).display();
}

// Looks up regions in the built-in table. The first lookup also checks the partition's outputs, so
// a changed table shows up here before the endpoint rules depend on it.
TEST(Partitions, BuiltinTableLookups) {
    ASSERT_EQ(builtin().partitions().size(), 7u);
    endpoint_lib::DiagnosticCollector c;
    auto xy = builtin().resolve_partition("xy-east-1", c);
    ASSERT_TRUE(xy);
    EXPECT_EQ(xy->name, "qelvo");
    EXPECT_TRUE(xy->supportsFIPS && xy->supportsDualStack);
    EXPECT_EQ(xy->implicitGlobalRegion, "xy-east-1");
    // Unlisted and unmatched regions fall back to "qelvo"; listed ones beat patterns.
    EXPECT_EQ(builtin().resolve_partition("XY-EAST-1", c)->name, "qelvo");
    EXPECT_EQ(builtin().resolve_partition("", c)->name, "qelvo");
    // These two regions must give something other than the fallback "qelvo", which proves that a
    // listing or a pattern was really used.
    EXPECT_EQ(builtin().resolve_partition("us-gov-west-1", c)->name, "qelvo-us-gov");
    EXPECT_EQ(builtin().resolve_partition("cn-south-7", c)->name, "qelvo-cn");
}

TEST(Partitions, DocumentErrorsAndOverrides) {
    // A fragment without braces of its own: a case puts it after "regions":{}, and closes the
    // partition, the array and the document with "}]}".
    const char* outputs =
        R"("outputs":{"name":"p","dnsSuffix":"p.example","dualStackDnsSuffix":"d.example",)"
        R"("supportsFIPS":false,"supportsDualStack":false,"implicitGlobalRegion":"p-1"})";
    // Each document that must fail carries the fault its message names. An empty partition list is
    // valid, while a null one is not.
    struct Case {
        std::string doc, expected;
    } cases[] = {
        {"", "expected StartObject"},
        {"[]", "expected StartObject"},
        {"{}", "did not find partitions array"},
        {R"({"version":"1.1"})", "did not find partitions array"},
        {"{} {}", "found more JSON tokens after completing parsing"},
        {R"({"partitions":null})", "expected start array"},
        {R"({"partitions":[]})", "ok"},
        {R"({"partitions":[{"id":"p","regionRegex":"(","regions":{},)" + std::string(outputs) +
             "}]}",
         "invalid regex"},
        {R"({"partitions":[{"regionRegex":"^p$","regions":{},)" + std::string(outputs) + "}]}",
         "id must be defined"},
        {R"({"partitions":[{"id":"p","regionRegex":"^p$","outputs":{"name":null}}]})",
         "missing fields on outputs: \"missing name\""},
        {R"({"partitions":[{"id":"p","regionRegex":"^p$","outputs":{"supportsFIPS":"yes"}}]})",
         "expected ValueBool or ValueNull"},
    };
    // Reader errors show after the reader's own prefix.
    for (const auto& c : cases)
        EXPECT_TRUE(read_error(c.doc).ends_with(c.expected)) << c.doc << ": " << read_error(c.doc);

    // Lists p-2 with a suffix of its own and covers other numbers by pattern. The raw string's \\d
    // is a JSON escape, so the pattern that gets compiled is ^p-\d+$.
    auto custom = endpoint_lib::PartitionResolver::new_from_json(
        R"({"partitions":[{"id":"p","regionRegex":"^p-\\d+$","regions":{"p-2":{"dnsSuffix":"two.example"}},)" +
        std::string(outputs) + "}]}");
    ASSERT_TRUE(custom);
    endpoint_lib::DiagnosticCollector c;
    // The listed region's suffix replaces the one from the outputs; p-3 matches by pattern alone
    // and keeps p.example.
    EXPECT_EQ(custom->resolve_partition("p-2", c)->dnsSuffix, "two.example");
    EXPECT_EQ(custom->resolve_partition("p-3", c)->dnsSuffix, "p.example");
    // This document has no partition called "qelvo", so there is nothing to fall back to. The
    // lookup gives an empty result and leaves the reason in the collector.
    EXPECT_FALSE(custom->resolve_partition("other", c));
    EXPECT_EQ(c.take_last_error()->display(), "no QELVO partition!");
}

// Runs the endpoint rules for regions, FIPS, dual stack and custom endpoints, including the
// combinations that must be refused.
TEST(EndpointRules, Table) {
    const std::string domain(ep::kServiceDomain);
    // The parameters are region, dual stack, FIPS and custom endpoint, in that order.
    // {"xy-east-1", false, true, {}} therefore asks for FIPS only and gets the "-fips" host.
    struct Case {
        ep::Params params;
        std::string expected;  // URL, or "!" and the error text
    } cases[] = {
        {{"xy-east-1", false, false, {}}, "https://kestrionv2.xy-east-1." + domain},
        {{"us-gov-east-1", false, false, {}}, "https://kestrionv2.us-gov-east-1." + domain},
        {{"cn-north-1", false, false, {}}, "https://kestrionv2.cn-north-1.api.qelvo.example.cn"},
        {{"xy-east-1", false, true, {}}, "https://kestrionv2-fips.xy-east-1.api.qelvo.example"},
        {{"xy-east-1", true, true, {}}, "https://kestrionv2-fips.xy-east-1.api.qelvo-dual.example"},
        {{"us-iso-east-1", true, false, {}},
         "!DualStack is enabled but this partition does not support DualStack"},
        {{"us-iso-east-1", true, true, {}},
         "!FIPS and DualStack are enabled, but this partition does not support one or both"},
        {{{}, true, true, "https://h:1"},
         "!Invalid Configuration: FIPS and custom endpoint are not supported"},
        {{{}, true, false, "https://h:1"},
         "!Invalid Configuration: Dualstack and custom endpoint are not supported"},
        {{{}, false, false, "https://h:1/base"}, "https://h:1/base"},
        {{{}, false, false, {}}, "!Invalid Configuration: Missing Region"},
    };
    // Each case gets a new collector, so a lookup failure noted by one cannot show up in the next.
    for (const auto& c : cases) {
        endpoint_lib::DiagnosticCollector collector;
        auto r = ep::resolve_endpoint(c.params, collector, builtin());
        // The "!" keeps the two outcomes apart: an error can never equal an expected URL, nor a
        // URL an expected error.
        EXPECT_EQ(r ? r->url : "!" + r.error().display(), c.expected) << c.params.debug();
    }
    // With no partitions the region resolves to nothing, so no rule applies and the closing error
    // is returned. It prints all parameters, which also pins their debug form.
    auto no_qelvo = endpoint_lib::PartitionResolver::new_from_json(R"({"partitions":[]})");
    endpoint_lib::DiagnosticCollector collector;
    auto r = ep::resolve_endpoint({"zz-1", false, false, {}}, collector, *no_qelvo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "No rules matched these parameters. This is a bug. Params { region: Some(\"zz-1\"), "
              "use_dual_stack: false, use_fips: false, endpoint: None }");

    // The resolver accepts parameters of any type behind one wrapper, so a wrong type is found
    // only at run time. It must come back as an error value and not as an exception, which run
    // would throw on.
    ep::DefaultResolver resolver(builtin());
    auto foreign =
        run(resolver
                .resolve_endpoint(qelvo_vennic_runtime_api::client::EndpointResolverParams::make(
                    std::monostate{}))
                .get());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error()->display(), "params of expected type was not present");
}

// Unset filters are left out altogether, giving "{}" and not a null member.
TEST(DescribeClustersWire, RequestBody) {
    operation::describe_clusters::DescribeClustersInput in;
    EXPECT_EQ(protocol_serde::ser_describe_clusters_input(in), "{}");
    // The value is a"b\c, so both the quote and the backslash must be escaped in the body. The
    // empty list must stay as [] and not vanish. The order is fixed because a std::map is written
    // in key order.
    in.filters = std::map<std::string, std::vector<std::string>>{{"clusterIds", {"a\"b\\c"}},
                                                                 {"states", {}}};
    EXPECT_EQ(protocol_serde::ser_describe_clusters_input(in),
              R"({"Filters":{"clusterIds":["a\"b\\c"],"states":[]}})");
}

// Reads a body as a 200 reply with a request id header and returns the output's debug text, or "!"
// and the error with its chain of causes. The fixed id is why successful replies end in
// Some("rid-1").
std::string reply(std::string_view body) {
    vhttp::Headers h;
    h.insert("x-crvx-request-id", "rid-1");
    auto r = protocol_serde::de_describe_clusters_http_response(200, h, body);
    if (!r) return "!" + qelvo_vennic_types::write_err(r.error());
    return r->debug();
}

TEST(DescribeClustersWire, ReplyReader) {
    // An empty body is accepted and reads as an output without clusters; the request id still
    // arrives, as it comes from the header.
    EXPECT_EQ(reply(""),
              "DescribeClustersOutput { clusters: None, next_token: None, _request_id: "
              "Some(\"rid-1\") }");
    // Null is refused for the document itself, although it means absent for the values inside.
    EXPECT_TRUE(reply("null").ends_with("expected StartObject"));
    EXPECT_TRUE(reply("{} 1").ends_with("found more JSON tokens after completing parsing"));
    // The key is repeated: the list from the first one is read and then cleared by the null, so
    // the result is None.
    EXPECT_EQ(reply(R"({"Clusters":[{"Hsms":[]}],"Clusters":null,"NextToken":null})"),
              "DescribeClustersOutput { clusters: None, next_token: None, _request_id: "
              "Some(\"rid-1\") }");
    // The HSM has an address but no id. The search text spans the whole chain, from the outer
    // message to the builder's own, so a lost cause would fail the test.
    EXPECT_NE(reply(R"({"Clusters":[{"Hsms":[{"EniIp":"1"}]}]})")
                  .find("Response was invalid: hsm_id was missing: hsm_id was not specified but it "
                        "is required when building Hsm"),
              std::string::npos);

    vhttp::Headers h;
    // One reply that gathers the tolerated oddities: an unknown member with nested content, a null
    // cluster, a negative fractional time, a null map value, a state in lower case and a repeated
    // state.
    auto ok = protocol_serde::de_describe_clusters_http_response(
        200, h,
        R"({"Other":{"a":[1,{"b":2}]},"Clusters":[null,{"ClusterId":"c","CreateTimestamp":-1.5,)"
        R"("PreCoPassword":"secret","SubnetMapping":{"a":null},"Hsms":[{"HsmId":"h1","State":"active",)"
        R"("EniIp":"10.0.0.1"},{"HsmId":"h2","State":"ACTIVE","State":"DEGRADED"}],"TagList":[{"Key":"k","Value":"v"}]}]})");
    ASSERT_TRUE(ok) << ok.error().display();
    // One and not two, because the null element was dropped; the cluster is therefore at index 0.
    ASSERT_EQ(ok->clusters->size(), 1u);
    const auto& c = (*ok->clusters)[0];
    // Rounds down and not towards zero: -1.5 is second -2 plus half a second.
    EXPECT_EQ(c.create_timestamp->secs(), -2);
    // The map is present though its only entry was null; absent and empty stay different.
    EXPECT_TRUE(c.subnet_mapping && c.subnet_mapping->empty());
    // The password was read from the reply, so this checks that printing the cluster leaves it
    // out.
    EXPECT_EQ(c.debug().find("secret"), std::string::npos);
    // The lower-case text is kept as received and does not match ACTIVE.
    EXPECT_EQ((*c.hsms)[0].state->debug(), "Unknown(UnknownVariantValue(\"active\"))");
    // The state was given twice and the second one counts.
    EXPECT_EQ((*c.hsms)[1].state->debug(), "Degraded");

    // Each body breaks one rule: a number for a string, an array for an object, an object for a
    // list, a time that is no number, and a tag without a value. The expected text may stand
    // anywhere in the chain, since outer messages come before it.
    struct Bad {
        const char* body;
        const char* error;
    } bad[] = {
        {R"({"Clusters":[{"ClusterId":1}]})", "expected ValueString or ValueNull"},
        {R"({"Clusters":[{"Certificates":[]}]})", "expected start object or null"},
        {R"({"Clusters":[{"Hsms":{}}]})", "expected start array or null"},
        {R"({"Clusters":[{"CreateTimestamp":"NaN"}]})", "NaN is not a valid epoch"},
        {R"({"Clusters":[{"TagList":[{"Key":"k"}]}]})", "value was not specified"},
    };
    for (const auto& b : bad)
        EXPECT_NE(reply(b.body).find(b.error), std::string::npos) << b.body << " " << reply(b.body);
}

// Reads a 400 reply with the given headers and body and returns the error's display text, which
// names the exception only when its code is one the client models.
std::string error_of(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    vhttp::Headers h;
    for (auto& [n, v] : headers) h.insert(n, v);
    return protocol_serde::de_describe_clusters_http_error(400, h, body).display();
}

TEST(DescribeClustersWire, ErrorReplies) {
    const std::string hdr = "x-crvnx-errortype";
    // The rows fix where the error code comes from. The header beats the body, even when it is
    // empty; in the body "code" beats "__type" whatever their order. Text up to "#" and from ":"
    // on is cut, so "ns#KestrionServiceException" gives KestrionServiceException and ":x" gives an
    // empty code. A body that is not one readable object loses the code altogether, header or not,
    // but an empty body is fine.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body, expected;
    } cases[] = {
        {{{hdr, "KestrionInvalidRequestException"}},
         R"({"Message":"bad id"})",
         "KestrionInvalidRequestException: bad id"},
        {{},
         R"({"__type":"ns#KestrionServiceException","message":"down"})",
         "KestrionServiceException: down"},
        {{}, R"({"code":"A","__type":"KestrionTagException"})", "unhandled error (A)"},
        {{}, R"({"__type":"KestrionTagException","code":"A"})", "unhandled error (A)"},
        {{{hdr, "KestrionTagException:extra"}}, "{}", "KestrionTagException"},
        {{{hdr, ":x"}}, "{}", "unhandled error ()"},
        {{{hdr, ""}}, R"({"code":"KestrionTagException"})", "unhandled error ()"},
        {{}, R"({"code":5})", "unhandled error"},
        {{{hdr, "KestrionTagException"}}, "<html>", "unhandled error"},
        {{{hdr, "KestrionTagException"}}, "{} {}", "unhandled error"},
        {{{hdr, "KestrionTagException"}}, "[]", "unhandled error"},
        {{{hdr, "KestrionAccessDeniedException"}}, "", "KestrionAccessDeniedException"},
        {{},
         R"({"__type":"ThrottlingException","Message":"slow"})",
         "unhandled error (ThrottlingException)"},
        {{},
         R"({"__type":"KestrionInternalFailureException","message":"m","Message":null})",
         "KestrionInternalFailureException: m"},
    };
    // An unmodelled code appears in brackets and its message is not shown, as with
    // ThrottlingException. In the last row a null "Message" does not wipe out the "message" read
    // before it.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.headers, c.body), c.expected) << c.body;

    // Checks the metadata beside the typed error: code, message, and the request id, which moves
    // from its header to the extras under "qelvo_request_id".
    vhttp::Headers h;
    h.insert(hdr, "KestrionInvalidRequestException");
    h.insert("x-crvnx-requestid", "rid-9");
    auto e = protocol_serde::de_describe_clusters_http_error(400, h, R"({"Message":"M"})");
    EXPECT_EQ(e.meta().code, "KestrionInvalidRequestException");
    EXPECT_EQ(e.meta().message, "M");
    EXPECT_EQ(e.meta().extras->at("qelvo_request_id"), "rid-9");
}

}  // namespace

namespace {

using qelvo_vennic_types::CanDisable;
using qelvo_vennic_types::Duration;

// Follows the region from the builder into the configuration, then checks that a client cannot be
// made without a behaviour version.
TEST(ClientConfig, RegionPartitionAndBehaviourVersion) {
    config::Builder with_region;
    with_region.set_region(qelvo_config::Region("xy-east-1"))
        .set_behavior_version(api::BehaviorVersion::latest());
    auto conf = std::move(with_region).build();
    // The region is part of the name, so clients for different regions do not get the same retry
    // partition name.
    EXPECT_EQ(config::retry_partition_name(conf), "kestrionv2-xy-east-1");
    EXPECT_EQ(conf.layer().load<qelvo_runtime::auth::SigningRegion>()->region, "xy-east-1");
    (void)Client::from_conf(conf);

    // A region set and then cleared is unset: no signing region, the plain partition.
    auto cleared = config::Builder();
    cleared.set_region(qelvo_config::Region("xy-east-1")).set_region(std::nullopt);
    auto unset = std::move(cleared).build();
    EXPECT_EQ(config::retry_partition_name(unset), "kestrionv2");
    // A null pointer means that nothing is stored, which is different from a signing region with
    // empty text.
    EXPECT_EQ(unset.layer().load<qelvo_runtime::auth::SigningRegion>(), nullptr);
    // This configuration never had a behaviour version, so from_conf must throw. Reaching the line
    // after the call is a failure, since without it a missing exception would pass unnoticed.
    try {
        (void)Client::from_conf(unset);
        ADD_FAILURE() << "a configuration without behaviour version made a client";
    } catch (const qelvo_vennic_types::Panic& p) {
        EXPECT_TRUE(std::string(p.what()).starts_with(
            "Invalid client configuration: A behavior major version must be set"));
    }
}

// Setting timeouts again merges field by field instead of replacing the whole. The operation
// timeout of 9 s survives from the first set, as the second leaves it unset; the connect timeout
// of 2 s comes from the second.
TEST(ClientConfig, TimeoutsMerge) {
    qelvo_vennic_types::TimeoutConfig first, second;
    first.operation_timeout = CanDisable<Duration>::set(std::chrono::seconds(9));
    first.read_timeout = CanDisable<Duration>::set(std::chrono::seconds(4));
    second.connect_timeout = CanDisable<Duration>::set(std::chrono::seconds(2));
    // Disabled is a setting of its own and not the same as unset, so it overrides the 4 s read
    // timeout given earlier.
    second.read_timeout = CanDisable<Duration>::disabled();
    config::Builder b;
    // The closing nullopt changes nothing here, in contrast to set_region, where it clears the
    // value.
    b.set_timeout_config(first).set_timeout_config(second).set_timeout_config(std::nullopt);
    auto conf = std::move(b).build();
    const auto* t = conf.layer().load<qelvo_vennic_types::TimeoutConfig>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->connect_timeout.some(), std::chrono::seconds(2));
    EXPECT_EQ(t->operation_timeout.some(), std::chrono::seconds(9));
    EXPECT_TRUE(t->read_timeout.is_disabled());
}

}  // namespace

namespace {

// An endpoint set for this service alone beats the shared one, unless that was set in code.
TEST(ClientConfig, ServiceSpecificEndpoint) {
    // A map stands in for the process environment, so variables set on the machine running the
    // test have no influence.
    auto env = qelvo_types::os_shim_internal::Env::from_map(
        {{"QELVO_ENDPOINT_URL", "https://shared.example"},
         {"QELVO_ENDPOINT_URL_KESTRIONV2", "https://own.example"}});
    qelvo_config::SdkConfig sdk;
    sdk.endpoint_url = "https://shared.example";
    sdk.service_config = std::make_shared<qelvo_config::EnvServiceConfig>(
        env, qelvo_runtime::env_config::EnvConfigSections());
    // The shared URL is already in the SDK configuration, so the URL alone does not tell who set
    // it; the recorded origin does. Coming from the environment, it yields to the service's own
    // variable.
    sdk.config_origins["endpoint_url"] = {qelvo_config::SettingOrigin::Kind::EnvironmentVariable};
    auto from_env = config::Builder::from(sdk).build();
    EXPECT_EQ(from_env.layer().load<config::EndpointUrl>()->url, "https://own.example");
    // Only the origin changes between the two builds. A URL set in code now wins over the
    // service's variable.
    sdk.config_origins["endpoint_url"] = {qelvo_config::SettingOrigin::Kind::Programmatic};
    auto in_code = config::Builder::from(sdk).build();
    EXPECT_EQ(in_code.layer().load<config::EndpointUrl>()->url, "https://shared.example");
}

}  // namespace

namespace {

using Filters = std::map<std::string, std::vector<std::string>>;

// The stand-in starts before any client exists: the HTTPS client reads its trusted roots
// (SSL_CERT_FILE) once per process.
kestrion_cloud_stub::StubProcess* stub_process = nullptr;
class StubEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        stub_process = new kestrion_cloud_stub::StubProcess(KESTRION_CLOUD_STUB);
        ::setenv("SSL_CERT_FILE", stub_process->ca().c_str(), 1);
    }
    void TearDown() override {
        delete stub_process;
        stub_process = nullptr;
    }
};
// Registers during static initialisation, before the tests are run. GoogleTest takes ownership of
// the object, so it must not be deleted here; the variable exists only for the sake of that call.
[[maybe_unused]] auto* const stub_environment =
    ::testing::AddGlobalTestEnvironment(new StubEnvironment);

// The whole operation against the stand-in, which checks the signature: a per-request override
// that names a region signs that one request for it.
TEST(DescribeClustersOperation, AgainstTheStandInWithOverride) {
    auto& stub = *stub_process;
    stub.control("POST", "/keys", R"({"access_key_id":"AKIDMGMT","secret":"mgmt-secret"})");
    stub.control("POST", "/describe-clusters",
                 R"({"clusters":[{"ClusterId":"cluster-abc123","Hsms":[{"HsmId":"h"}]}]})");
    qelvo_config::SdkConfig sdk;
    sdk.region = qelvo_config::Region("xy-east-1");
    sdk.endpoint_url = stub.https();
    // Required: from_conf throws for a configuration without a behaviour version.
    sdk.behavior_version = qelvo_config::BehaviorVersion::latest();
    sdk.credentials_provider = qelvo_credential_types::SharedCredentialsProvider::from_credentials(
        qelvo_credential_types::Credentials("AKIDMGMT", "mgmt-secret", std::nullopt, std::nullopt,
                                            "test"));
    auto client = Client::from_conf(config::Builder::from(sdk).build());
    Filters filters{{"clusterIds", {"cluster-abc123"}}};
    auto plain = run(client.describe_clusters().set_filters(filters).send());
    ASSERT_TRUE(plain) << qelvo_vennic_types::display_error_context(plain.error());
    ASSERT_EQ(plain->clusters->size(), 1u);

    config::Builder override_builder;
    override_builder.set_region(qelvo_config::Region("xy-west-2"));
    auto overridden = run(client.describe_clusters()
                              .set_filters(filters)
                              .config_override(std::move(override_builder))
                              .send());
    ASSERT_TRUE(overridden) << qelvo_vennic_types::display_error_context(overridden.error());
    // Looks through the recorded requests for both signing regions. Finding xy-east-1 shows that
    // the plain call used the client's own region, and xy-west-2 that the override reached the
    // signer.
    auto requests = stub.control("GET", "/requests").dump();
    EXPECT_NE(requests.find("/xy-east-1/kestrion/"), std::string::npos);
    EXPECT_NE(requests.find("/xy-west-2/kestrion/"), std::string::npos);
}

}  // namespace
