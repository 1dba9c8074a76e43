// The cluster factory and the cluster's configuration reading, without a network: type texts,
// per-entry results in entry order, credentials, address translation, server lists, retry
// policy, and the fixed texts of allowed features and FIPS states.
#include <provider_orvo/cluster/config_utils.hpp>
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/factory.hpp>

#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/loaded_files.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include "../certificate_support.hpp"
#include "../sim_support.hpp"

namespace {

using provider_orvo::test_support::run;

namespace fs = std::filesystem;
namespace config_utils = provider_orvo::connection::config_utils;
namespace event_loop = kestrion_sdk_common::event_loop;
using provider_orvo::connection::RirazuConnection;
using provider_orvo::connection::RirazuProviderInitializationError;
using provider_orvo::factory::ProviderInitializationError;
using ConfigError = RirazuProviderInitializationError;
using kestrion_config::ClusterDetails;
using kestrion_config::HsmDetails;

// Checks the factory and the configuration reader on hand-built structures and scratch files,
// comparing results and exact error texts without contacting an HSM. A global environment keeps
// the event loop running for the whole program, because the factory calls are coroutines that
// run() drives to their end. Several tests change one ClusterDetails step by step and read it
// again after each change, so the order of steps matters: later ones rely on fields set earlier.
// File contents are remembered after the first read, so a test that changes what was already read
// must call loaded_files::forget() before reading again.
class Runtime : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(event_loop::initialize_runtime()); }
    void TearDown() override { event_loop::finalize_runtime(); }
};
::testing::Environment* const runtime_env = ::testing::AddGlobalTestEnvironment(new Runtime);

// A scratch directory per test, removed afterwards.
class Scratch : public ::testing::Test {
  protected:
    // The directory name joins the process id and the test name, so test processes running side by
    // side do not share files.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kestrion-factory-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so anything an earlier run left under the same name
        // is cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Returns the path as text, ready for a configuration field. The temporary stream closes at
    // the end of its statement, so the content is on disk before the path is handed out; binary
    // mode keeps it byte for byte, which the later comparison of the key text needs.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

// A self-signed client certificate, optionally with an extended key usage extension.
std::string certificate_pem(const char* extended_key_usage) {
    // The usage text follows OpenSSL's extension syntax, where a leading "critical," marks the
    // extension critical; a null pointer leaves the extension out.
    return provider_orvo::test_support::self_signed_pem("client", 0, 3600, EVP_sha256(),
                                                        extended_key_usage);
}

// An unencrypted PEM private key (P-256).
std::string private_key_pem() {
    // The OpenSSL objects are owned by smart pointers with their own free functions, so both are
    // released on return.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher and no passphrase are given, so the key is written in the clear. The reader
    // accepts only an unencrypted PEM key for client_key_path.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away
    // with the BIO, so the text is copied by length before returning.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// ---------------------------------------------------------------- factory

TEST(ClusterFactory, TypeTextsAreComparedExactly) {
    // Both accepted texts lead to the same provider type, shown as Orvo.
    for (const char* accepted : {"orvo", "pellux"}) {
        auto type = provider_orvo::factory::get_cluster_provider_type(accepted);
        ASSERT_TRUE(type) << accepted;
        EXPECT_EQ(provider_orvo::factory::debug_name(*type), "Orvo");
    }
    // No case folding and no trimming takes place: a capital letter, a blank on either side, a
    // trailing newline or an empty text is enough to be refused.
    for (const char* refused : {"Orvo", "PELLUX", " orvo", "orvo ", "", "orvo\n"}) {
        auto type = provider_orvo::factory::get_cluster_provider_type(refused);
        ASSERT_FALSE(type) << refused;
        EXPECT_EQ(type.error().variant(), ProviderInitializationError::Variant::UnknownClusterType);
        // The refused text is quoted unchanged, so a stray blank or newline shows between the
        // quotes.
        EXPECT_EQ(type.error().message(), std::string("Unknown cluster type '") + refused +
                                              "'. Supported cluster types: 'orvo, pellux'");
    }
}

// The CA path need not exist: the entries built here are expected to fail on their type, servers
// or timeout, and not on that file.
kestrion_config::KestrionCluster entry(std::string type, std::vector<HsmDetails> servers) {
    kestrion_config::KestrionCluster cluster;
    cluster.type = std::move(type);
    cluster.cluster.hsm_ca_file = "/nonexistent/hsm_ca.pem";
    cluster.cluster.servers = std::move(servers);
    return cluster;
}

// Pins down that the caller can match results to entries by index, and that one failing entry does
// not keep the others from being examined.
TEST(ClusterFactory, ResultsFollowEntryOrderAndKeepTheClusterErrorUntouched) {
    const auto version = kestrion_core::connection::SdkVersion::create_with_probe(
        kestrion_core::connection::SdkType::OpenSSLProvider, [] { return std::nullopt; });
    // No entries is not an error: the result list is empty too.
    EXPECT_TRUE(run(provider_orvo::factory::create_provider_connections_from_json({}, version,
                                                                                  std::nullopt))
                    .empty());

    // Neither entry reaches the network: an unknown type, and a cluster without servers.
    auto results = run(provider_orvo::factory::create_provider_connections_from_json(
        {entry("Orvo", {}), entry("pellux", {}), entry("orvo", {{"bad host!", 2223, true}})},
        version, std::nullopt));
    // Three entries give three results although all of them fail, each with its own reason.
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().variant(),
              ProviderInitializationError::Variant::UnknownClusterType);
    ASSERT_FALSE(results[1]);
    // The type was known here, so the failure comes from building the cluster and is wrapped as a
    // connection failure; the unknown type above is the factory's own error.
    EXPECT_EQ(results[1].error().variant(),
              ProviderInitializationError::Variant::ClusterConnectionFailed);
    // The wrapper passes the cluster's message on without a prefix. The brackets are the empty
    // server list.
    EXPECT_EQ(results[1].error().message(), "Config key servers has invalid value []");
    // The original error stays reachable inside the wrapper, so a caller can still tell a bad
    // value from other failures.
    const auto* inner = results[1].error().embedded<ConfigError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->variant(), ConfigError::Variant::InvalidConfigurationValue);
    ASSERT_FALSE(results[2]);
    // The blank and the exclamation mark make this an invalid host name, which is refused by its
    // form before any lookup.
    EXPECT_EQ(results[2].error().message(), "Config key hostname has invalid value bad host!");
}

TEST(ClusterFactory, ZeroTimeoutIsRefusedBeforeAnyConnection) {
    // The server entry is well formed, which leaves the timeout set next as the one wrong value.
    auto cluster = entry("orvo", {{"127.0.0.1", 1, true}});
    cluster.cluster.get_options().client_execution_timeout_in_seconds = 0;
    auto built = run(RirazuConnection::new_(cluster, {}, std::nullopt));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Config key client_execution_timeout_in_seconds has invalid value 0");
    // The value itself is the problem, so there is no underlying error to report as a cause.
    EXPECT_FALSE(built.error().error_cause());
}

// ---------------------------------------------------------------- servers and retry policy

TEST(ClusterConfiguration, ServerLists) {
    // A list without entries is refused, unlike the list below whose entries are all disabled.
    auto empty = config_utils::get_hsm_info_list({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Config key servers has invalid value []");

    // Disabled servers are left out but still checked.
    auto all_disabled =
        config_utils::get_hsm_info_list({{"10.0.0.1", 2223, false}, {"hsm-b", 2223, false}});
    // Success with an empty result: callers must not take a successful reading to mean that there
    // is at least one HSM to connect to.
    ASSERT_TRUE(all_disabled);
    EXPECT_TRUE(all_disabled->empty());
    // The usable first server does not help. The second host begins with a hyphen, and although it
    // is disabled the whole list is refused.
    auto bad_disabled =
        config_utils::get_hsm_info_list({{"10.0.0.1", 2223, true}, {"-bad-", 2223, false}});
    ASSERT_FALSE(bad_disabled);
    EXPECT_EQ(bad_disabled.error().message(), "Config key hostname has invalid value -bad-");

    // Same address and port once; another port is another HSM; IPv6 literals pass.
    auto list = config_utils::get_hsm_info_list({{"10.0.0.1", 2223, true},
                                                 {"10.0.0.1", 2223, true},
                                                 {"10.0.0.1", 2224, true},
                                                 {"fe80::1", 2223, true}});
    ASSERT_TRUE(list);
    // Of the four entries the second repeats the first and is dropped; port 2224 and the IPv6
    // address stay, which leaves three.
    ASSERT_EQ(list->size(), 3u);
    for (const auto& hsm : *list) {
        EXPECT_TRUE(hsm.enable());
        // The configuration carries no node or zone id, so both stay empty at this stage.
        EXPECT_FALSE(hsm.node_id().has_value());
        EXPECT_FALSE(hsm.zone_id().has_value());
    }
}

// The reader returns a policy object, or null for no retries. Only the mode Off gives null; a
// missing section and a section without a default both count as on.
TEST(ClusterConfiguration, RetryIsOnUnlessTurnedOff) {
    ClusterDetails details;
    EXPECT_NE(config_utils::get_retry(details), nullptr);  // no retries section
    details.retries.emplace();
    EXPECT_NE(config_utils::get_retry(details), nullptr);  // default null
    details.retries->get_default().mode = kestrion_config::RetryMode::Standard;
    auto standard = config_utils::get_retry(details);
    ASSERT_NE(standard, nullptr);
    // Two retries, each pause below 2^attempt seconds.
    for (std::uint8_t attempt : {1, 2}) {
        // Attempts are counted from 1. The shift gives the limits: 1 << 1 is 2 seconds for the
        // first pause and 1 << 2 is 4 seconds for the second. Only the upper limit is checked.
        auto pause = standard->calculate_duration(attempt);
        ASSERT_TRUE(pause.has_value());
        EXPECT_LT(*pause, std::chrono::seconds(1 << attempt));
    }
    // An empty value tells the caller to stop repeating, so attempt 3 is the first one refused.
    EXPECT_FALSE(standard->calculate_duration(3).has_value());
    details.retries->get_default().mode = kestrion_config::RetryMode::Off;
    EXPECT_EQ(config_utils::get_retry(details), nullptr);
}

// ---------------------------------------------------------------- address translation

TEST(ClusterConfiguration, AddressTranslation) {
    using kestrion_config::network_data::TranslationType;
    ClusterDetails details;
    // With neither section present the result is a valid passthrough and not an error.
    auto none = config_utils::get_network_data_from_proxies(details);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->translation_type(), TranslationType::Passthrough);

    // Passthrough ignores the map, even entries that would not parse.
    details.proxy_hostnames =
        kestrion_config::ProxyHostnames{TranslationType::Passthrough, {{"not a host!", "x:y:z"}}};
    auto passthrough = config_utils::get_network_data_from_proxies(details);
    ASSERT_TRUE(passthrough);
    EXPECT_TRUE(passthrough->table().empty());

    // Only the type changes, and the same map that was ignored before is now parsed. Both halves
    // of the entry are bad; the host is the one reported.
    details.proxy_hostnames->proxy_type = TranslationType::Strict;
    auto bad_host = config_utils::get_network_data_from_proxies(details);
    ASSERT_FALSE(bad_host);
    EXPECT_EQ(bad_host.error().message(), "Config key hsm_hostname has invalid value not a host!");
    // With a valid host the check gets as far as the target. Its error uses the host name as the
    // configuration key, so the message shows which entry is wrong.
    details.proxy_hostnames->proxy_map = {{"hsm-a", "x:y:z"}};
    auto bad_target = config_utils::get_network_data_from_proxies(details);
    ASSERT_FALSE(bad_target);
    EXPECT_EQ(bad_target.error().message(), "Config key hsm-a has invalid value x:y:z");
    details.proxy_hostnames->proxy_map = {{"hsm-a", "proxy-1:1000"}, {"hsm-a", "proxy-2:2000"}};
    auto strict = config_utils::get_network_data_from_proxies(details);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->translation_type(), TranslationType::Strict);
    EXPECT_EQ(strict->table().at("hsm-a").host, "proxy-2");  // the later entry wins

    // Both sections at once are refused whatever their types.
    details.proxy_hostnames->proxy_type = TranslationType::Passthrough;
    // Two passthrough sections would translate nothing, yet they are refused, so the check for
    // both sections comes before any look at their types.
    details.network_data = kestrion_config::OldNetworkData{"passthrough", {}};
    auto both = config_utils::get_network_data_from_proxies(details);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(),
              "Provided configuration type is invalid: The fields network_data and "
              "proxy_hostnames can not be present together in configuration.");

    // The deprecated section.
    details.proxy_hostnames.reset();
    // This section holds its type as text, so an unknown type can reach the reader. The newer
    // section had to be cleared first, or the error about both sections would come instead.
    details.network_data = kestrion_config::OldNetworkData{"sideways", {}};
    auto bad_type = config_utils::get_network_data_from_proxies(details);
    ASSERT_FALSE(bad_type);
    EXPECT_EQ(bad_type.error().message(),
              "Provided configuration type is invalid: Invalid proxy type provided: sideways. The "
              "valid values are loose, passthrough, strict.");
    details.network_data = kestrion_config::OldNetworkData{"loose", {{"bad host!", "proxy"}}};
    auto bad_address = config_utils::get_network_data_from_proxies(details);
    ASSERT_FALSE(bad_address);
    // A bad address in this section is reported with no key name, which is why the message has two
    // blanks in a row.
    EXPECT_EQ(bad_address.error().message(), "Config key  has invalid value bad host!");
    details.network_data = kestrion_config::OldNetworkData{"loose", {{"hsm-a", ":3000"}}};
    auto loose = config_utils::get_network_data_from_proxies(details);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->translation_type(), TranslationType::Loose);
    // A target that starts with a colon gives only a port. The text ":3000" is accepted here and
    // read as port 3000.
    EXPECT_EQ(loose->table().at("hsm-a").port, 3000);
}

// ---------------------------------------------------------------- credentials

TEST_F(Scratch, CredentialFilesAndPairs) {
    ClusterDetails details;
    details.hsm_ca_file = "/etc/hsm_ca.pem";
    // The certificate and the key are generated separately and do not belong together. That is
    // enough for this test, which looks at reading files and completing pairs.
    const std::string cert = write("client.pem", certificate_pem(nullptr));
    const std::string key_text = private_key_pem();
    const std::string key = write("client.key", key_text);

    auto nothing = config_utils::get_authentication_data(details);
    ASSERT_TRUE(nothing);
    // The HSM CA file is handed on as a path, while the client files are loaded here.
    EXPECT_EQ(nothing->hsm_ca_file, "/etc/hsm_ca.pem");
    // Absent means that no CA set was configured, which differs from the present but empty set
    // that an empty directory gives.
    EXPECT_FALSE(nothing->ca_certificates.has_value());
    EXPECT_FALSE(nothing->server_identity || nothing->e2e_identity);

    // A missing file is reported under its own key even when its partner is missing too: files
    // are read before pairs are checked.
    details.client_cert_path = (dir_ / "absent.pem").string();
    auto unreadable = config_utils::get_authentication_data(details);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().variant(), ConfigError::Variant::InvalidConfigurationPath);
    // Only the start of the message is compared, because the reason after the last colon comes
    // from the failed read.
    EXPECT_EQ(unreadable.error().message().rfind("Could not read configuration-referenced file "
                                                 "client_cert_path at location " +
                                                     *details.client_cert_path + ": ",
                                                 0),
              0u);

    // One row names the files that are set and the key that the error must report as missing.
    struct Pair {
        std::optional<std::string> cert, key, hsm_cert, hsm_key;
        std::string missing;
    };
    // Either half of a pair demands the other, so a certificate alone reports its key and a key
    // alone reports its certificate.
    const std::array<Pair, 5> incomplete{{
        {cert, {}, {}, {}, "client_key_path"},
        {{}, key, {}, {}, "client_cert_path"},
        {{}, {}, cert, {}, "client_key_hsm_tls_path"},
        {{}, {}, {}, key, "client_cert_hsm_tls_path"},
        {cert, {}, cert, {}, "client_key_path"},  // the outer pair is examined first
    }};
    // All four fields are assigned in each round, the empty ones included, so neither the absent
    // file from above nor an earlier row carries over.
    for (const auto& c : incomplete) {
        details.client_cert_path = c.cert;
        details.client_key_path = c.key;
        details.client_cert_hsm_tls_path = c.hsm_cert;
        details.client_key_hsm_tls_path = c.hsm_key;
        auto result = config_utils::get_authentication_data(details);
        ASSERT_FALSE(result) << c.missing;
        EXPECT_EQ(result.error().message(), "Configuration key " + c.missing + " not found.");
    }

    // A client key file that holds no private key (a certificate, say) is named at once.
    details.client_cert_path = cert;
    // The last row of the loop left the HSM pair without its key. The error is still about this
    // file, which shows that the content of the client key is checked before the pairs are.
    details.client_key_path = cert;
    auto certificate_as_key = config_utils::get_authentication_data(details);
    ASSERT_FALSE(certificate_as_key);
    EXPECT_EQ(certificate_as_key.error().message(),
              "Could not read configuration-referenced file client_key_path at location " + cert +
                  ": no unencrypted PEM private key in the file");

    details.client_key_path = key;
    // Both pairs are complete from here on. The same two files serve for both, as the two
    // identities are built independently.
    details.client_cert_hsm_tls_path = cert;
    details.client_key_hsm_tls_path = key;
    details.get_options().disable_basic_constraints_validation = true;
    auto complete = config_utils::get_authentication_data(details);
    ASSERT_TRUE(complete);
    // An identity exists only when both of its halves were configured.
    ASSERT_TRUE(complete->server_identity && complete->e2e_identity);
    // The key is kept as the file's exact text, so it can be compared with what was written.
    EXPECT_EQ(complete->e2e_identity->private_key.view(), key_text);
    EXPECT_TRUE(complete->disable_basic_constraints_validation);
}

// The extension limits the use only when it is critical: serverAuth alone passes as long as it is
// not critical, and a critical list passes when clientAuth is among its entries.
TEST_F(Scratch, HsmClientCertificateNeedsClientAuthWhenItsUsageIsCritical) {
    ClusterDetails details;
    // This text is not a PEM key, yet the accepted cases below succeed with it: the reader does
    // not check the content of this key as it does for client_key_path.
    details.client_key_hsm_tls_path = write("key.pem", "KEY");
    struct Case {
        const char* usage;
        bool accepted;
    };
    const std::array<Case, 5> cases{{
        {nullptr, true},
        {"serverAuth", true},
        {"critical,clientAuth", true},
        {"critical,serverAuth,clientAuth", true},
        {"critical,serverAuth", false},
    }};
    for (const auto& c : cases) {
        // Each round overwrites the same file. Without the forget() that follows, later rounds
        // would be judged by the certificate of the first.
        details.client_cert_hsm_tls_path = write("hsm.pem", certificate_pem(c.usage));
        kestrion_sdk_common::loaded_files::forget();  // a new start, which reads the files again
        auto result = config_utils::get_authentication_data(details);
        // Comparing the outcome with the flag tests both directions, a wrong refusal as well as a
        // wrong acceptance.
        EXPECT_EQ(result.has_value(), c.accepted) << (c.usage ? c.usage : "none");
        if (!result) {
            EXPECT_EQ(result.error().message(),
                      "ClientAuth is not available when extended key usage extension is set as "
                      "critcal");
        }
    }
    // A new file name has not been read before, so no forget() is needed. Text that cannot be
    // parsed as a certificate fails the start with its own variant.
    details.client_cert_hsm_tls_path = write("junk.pem", "not a certificate");
    auto junk = config_utils::get_authentication_data(details);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().variant(), ConfigError::Variant::InitializationError);
}

// The tests on the directory build on each other: files are added or removed, the remembered
// contents are dropped, and the same path is read again.
TEST_F(Scratch, CaDirectoryReadsEveryEntry) {
    ClusterDetails details;
    const fs::path cas = dir_ / "cas";
    fs::create_directories(cas);
    details.ca_cert_path = cas.string();
    auto empty = config_utils::get_authentication_data(details);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->ca_certificates.has_value());  // present, not absent
    EXPECT_TRUE(empty->ca_certificates->empty());

    // Files are read once per start of the module: each change below is seen by a new start.
    std::ofstream(cas / "one.pem") << "ONE";
    // The different ending is deliberate input: entries are not chosen by extension, so both files
    // count.
    std::ofstream(cas / "two.txt") << "TWO";
    kestrion_sdk_common::loaded_files::forget();
    auto two = config_utils::get_authentication_data(details);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->ca_certificates->size(), 2u);

    // The bytes 0xFF and 0xFE never occur in valid UTF-8. One such file makes the whole directory
    // fail and is not skipped.
    std::ofstream(cas / "bad.bin", std::ios::binary) << std::string("\xff\xfe", 2);
    kestrion_sdk_common::loaded_files::forget();
    auto not_text = config_utils::get_authentication_data(details);
    ASSERT_FALSE(not_text);
    // Removed so that the next failure can come only from the subdirectory.
    fs::remove(cas / "bad.bin");

    // A subdirectory is neither entered nor passed over; it is an entry that cannot be read as a
    // file, and so an error.
    fs::create_directories(cas / "sub");
    kestrion_sdk_common::loaded_files::forget();
    auto with_subdirectory = config_utils::get_authentication_data(details);
    ASSERT_FALSE(with_subdirectory);
    // The entry that failed is named, with the reason.
    EXPECT_EQ(with_subdirectory.error().message(),
              "Could not read configuration-referenced file ca_cert_path at location " +
                  (cas / "sub").string() + ": not a regular file");

    details.ca_cert_path = (dir_ / "absent").string();
    EXPECT_FALSE(config_utils::get_authentication_data(details));

    // A single CA file, as configuration files also name it, is its one entry.
    details.ca_cert_path = (cas / "one.pem").string();
    // The file has not changed since it was last read, so no forget() is needed. The subdirectory
    // in the same place no longer matters, because only the named file is read.
    auto file = config_utils::get_authentication_data(details);
    ASSERT_TRUE(file);
    // The content comes back as plain text and is not parsed as a certificate at this point, or
    // "ONE" would be refused.
    EXPECT_EQ(*file->ca_certificates, std::vector<std::string>{"ONE"});
}

// ---------------------------------------------------------------- fixed texts

TEST(ClusterTexts, FipsStatesAndFeatureSets) {
    using provider_orvo::connection::device::get_fips_string;
    // The text shows -1 as its 32 bits, which are all ones.
    EXPECT_EQ(get_fips_string(-1), "0xFFFF_FFFF [zeroized]");
    EXPECT_EQ(get_fips_string(0), "0 [non-FIPS mode with single factor authentication]");
    EXPECT_EQ(get_fips_string(1), "1 [non-FIPS mode with two factor authentication(unsupported)]");
    EXPECT_EQ(get_fips_string(2), "2 [FIPS mode with single factor authentication]");
    EXPECT_EQ(get_fips_string(3), "3 [FIPS mode with two factor authentication]");
    // The known states run from -1 to 3, so 4 is the first number above them and gets the fallback
    // text.
    EXPECT_EQ(get_fips_string(4), "unknown");

    namespace client_data = provider_orvo::connection::client_data;
    // The text is compared as a whole, so both the members and the order in which they are printed
    // are fixed.
    EXPECT_EQ(client_data::debug_set(client_data::status_seven_features()),
              "{EcdsaVerify, InsertMaskedUserObject, EcdhWithDigestKdf}");
    const auto defaults = client_data::cluster_default_features();
    EXPECT_EQ(defaults.size(), 9u);
    // The masked insert belongs to the status seven set above but not to the defaults, so the
    // defaults are not simply a larger version of that set.
    EXPECT_FALSE(defaults.contains(client_data::Feature::InsertMaskedUserObject));
    EXPECT_FALSE(defaults.contains(client_data::Feature::Unknown));
}

// Shows which firmware errors keep a meaning of their own as device information errors. A failed
// function stays one, a failing device and a missing token both become Device with different
// texts, and the invalid length falls through to InnerError.
TEST(ClusterTexts, FirmwareErrorsOfDeviceInformation) {
    using kestrion_core::connection::device::DeviceInfoError;
    using kestrion_marshaling_common::errors::FirmwareError;
    using provider_orvo::connection::device::map_firmware_error_to_device_info_error;
    // A null message means that only the variant is checked for that row.
    struct Case {
        FirmwareError firmware;
        DeviceInfoError::Variant expected;
        const char* message;
    };
    const std::array<Case, 4> cases{{
        {FirmwareError(FirmwareError::Variant::FunctionFailed, 0x30),
         DeviceInfoError::Variant::FunctionFailed,
         "The requested function could not be performed."},
        {FirmwareError(FirmwareError::Variant::DeviceFailure, 0x30),
         DeviceInfoError::Variant::Device, "A problem has occurred with the device."},
        {FirmwareError(FirmwareError::Variant::TokenNotPresent), DeviceInfoError::Variant::Device,
         "Communication with the device was lost during the execution of the function."},
        {FirmwareError(FirmwareError::Variant::InvalidLength, 0x30),
         DeviceInfoError::Variant::InnerError, nullptr},
    }};
    for (const auto& c : cases) {
        auto mapped = map_firmware_error_to_device_info_error(c.firmware);
        EXPECT_EQ(mapped.variant(), c.expected);
        // The InnerError row has no fixed text to compare, so its message is left out of the
        // check.
        if (c.message != nullptr) {
            EXPECT_EQ(mapped.message(), c.message);
        }
    }
}

}  // namespace
