// The configuration tool as its users run it: the built binaries under each flavour name, their
// exit statuses, messages and the files they write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using kestrion_test_support::read_file;
using kestrion_test_support::run_program;
using kestrion_test_support::RunResult;
using kestrion_test_support::write_file;

// The result is joined to a flavour name with a slash, so an unset variable means the binaries are
// looked up in the current directory: "./setwright-jce". A variable that is set but empty is
// returned as it is and does not fall back to ".".
std::string bin_dir() {
    const char* dir = std::getenv("SETWRIGHT_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// Feeds the expected messages about the default configuration file and the checks whether its
// directory exists. The templates below spell /opt/kestrion out, so another value here changes
// those messages but not the expected file contents.
std::string prefix() {
    const char* value = std::getenv("KESTRION_INSTALL_PREFIX");
    return value != nullptr ? value : "/opt/kestrion";
}

// Compared byte for byte with the written file, so indentation counts and there is no newline
// after the last brace. The address placeholder stays because the runs compared with it pass no
// -a, and the level is the one those runs set.
const std::string kOpensslTemplateInfo = R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "/opt/kestrion/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "%%HSM_IP_ADDRESS%%",
            "port": 2223,
            "enable": true
          }
        ],
        "options": {
          "validate_key_at_init": false
        }
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "info"
  }
})";

// Joins raw string pieces around the two parts that vary. The comma before "options" belongs to
// the optional piece, so leaving it out still gives valid JSON: the server list is then the last
// member of the cluster.
std::string file_template_info(const std::string& log_name, bool with_options) {
    return std::string(R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "/opt/kestrion/etc/customerCA.crt",
        "servers": [
          {
            "hostname": "%%HSM_IP_ADDRESS%%",
            "port": 2223,
            "enable": true
          }
        ])") +
           (with_options ? R"(,
        "options": {
          "validate_key_at_init": false
        })"
                         : "") +
           R"(
      }
    }
  ],
  "logging": {
    "log_type": "file",
    "log_file": "/opt/kestrion/run/)" +
           log_name + R"(",
    "log_level": "info",
    "log_interval": "daily"
  }
})";
}

// Googletest builds a new fixture object for each test, so no test sees a file that another one
// wrote. Within one test the runs share config_, and a later run edits what an earlier one left
// unless the test removes or rewrites the file.
class SetwrightTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. The configuration file itself is not
    // created: a test that runs the tool straight away exercises the path where the file is first
    // made from the template.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/setwright-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        config_ = dir_ + "/kestrion.cfg";
    }
    // The mode is restored first because a test may stop while the directory is read-only, and a
    // user other than root could then not delete the entries in it.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    // Only runs and captures; checking the status is left to the caller. The name picks the
    // binary, and with it the template and the options on offer. No -p is added, so a caller that
    // leaves it out addresses the default file.
    RunResult tool(const std::vector<std::string>& args,
                   const std::string& name = "setwright-openssl-provider") {
        return run_program(bin_dir() + "/" + name, args);
    }
    // With the configuration path first.
    RunResult on_config(std::vector<std::string> args,
                        const std::string& name = "setwright-openssl-provider") {
        // The path goes before everything else, including a subcommand word: {"add-cluster"}
        // becomes -p, path, add-cluster. Subcommands take their own -p after the word, so calls
        // that should succeed with one use tool() instead.
        args.insert(args.begin(), {"-p", config_});
        return tool(args, name);
    }
    // The effective user decides whether permission bits are enforced, which is why
    // ReplacementIsAtomicAndKeepsMode asks for it before relying on file modes.
    static bool is_root() { return ::geteuid() == 0; }

    // Also where that test counts entries to detect leftover temporary files, so extra files
    // created here change its result.
    std::string dir_;
    // Only a path after SetUp; the file appears once the tool or write_file creates it.
    std::string config_;
};

// Each flavour name: its template, its own options, and its default configuration file.
TEST_F(SetwrightTest, FlavourNamesSelectTemplateOptionsAndDefaultFile) {
    // One row per flavour. The row drives a plain run, one run for each flavour option, and the
    // message for a missing default file.
    struct Case {
        std::string name;
        std::string expected_template;
        // Holds no option or one; the loop below looks at the first element only, so a second
        // entry would be ignored.
        std::vector<std::string> own_option;  // accepted by this flavour only
        // Base name without directory or extension; the expected message adds the prefix, "/etc/"
        // and ".cfg".
        std::string config_name;
    };
    // Two pairs share a template: dyn writes the same text as the provider, and ksp logs to the
    // pkcs11 file name although its default configuration file has its own name. The cli and dyn
    // rows have no option of their own, so they must reject all four.
    const std::vector<Case> cases = {
        {"setwright-openssl-provider",
         kOpensslTemplateInfo,
         {"--enable-standalone-mode-for-tls"},
         "kestrion-openssl-provider"},
        {"setwright-dyn", kOpensslTemplateInfo, {}, "kestrion-dyn"},
        {"setwright-jce",
         file_template_info("kestrion-jce.log", true),
         {"--disable-clear-key-extraction-in-software"},
         "kestrion-jce"},
        {"setwright-cli", file_template_info("kestrion-cli.log", false), {}, "kestrion-cli"},
        {"setwright-pkcs11",
         file_template_info("kestrion-pkcs11.log", false),
         {"--disable-certificate-storage"},
         "kestrion-pkcs11"},
        {"setwright-ksp",
         file_template_info("kestrion-pkcs11.log", false),
         {"--enable-prevgen-compatibility-mode"},
         "kestrion-ksp"},
    };
    // Crossed with the six rows above this gives 24 runs, of which four must succeed. A new
    // flavour option belongs both here and in its row, otherwise its rejection by the other
    // flavours is not checked.
    const std::vector<std::string> flavour_options = {
        "--enable-standalone-mode-for-tls", "--disable-clear-key-extraction-in-software",
        "--disable-certificate-storage", "--enable-prevgen-compatibility-mode"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the tool would edit the file the previous flavour left, and the comparison
        // would show that flavour's template.
        fs::remove(config_);
        // The level equals the one already in the template, so the run has something to do yet
        // leaves the template text as it is.
        RunResult plain = on_config({"--log-level", "info"}, c.name);
        EXPECT_EQ(plain.status, 0) << plain.err;
        // Joining both streams checks in one comparison that a successful run prints nothing.
        EXPECT_EQ(plain.out + plain.err, "");
        EXPECT_EQ(read_file(config_), c.expected_template);

        for (const std::string& option : flavour_options) {
            fs::remove(config_);
            RunResult run = on_config({"--log-level", "info", option}, c.name);
            // The emptiness test has to come first, since front() on an empty vector is undefined.
            const bool own = !c.own_option.empty() && c.own_option.front() == option;
            // Status 2 is the parser's usage error, so a foreign option is refused as unknown
            // rather than accepted and ignored.
            EXPECT_EQ(run.status, own ? 0 : 2) << option << ": " << run.err;
            if (!own) {
                EXPECT_NE(run.err.find("error: unexpected argument '" + option + "' found"),
                          std::string::npos)
                    << run.err;
            }
        }

        // Without -p the default file under the prefix is used.
        if (!fs::exists(prefix() + "/etc")) {
            // Guarded by the check above because with an existing directory this run would create
            // or edit a real configuration on the machine.
            RunResult run = tool({"--log-level", "info"}, c.name);
            EXPECT_EQ(run.status, 65);
            // With the default prefix the jce row expects /opt/kestrion/etc/kestrion-jce.cfg in
            // the message.
            EXPECT_EQ(run.err, "Unable to find config file " + prefix() + "/etc/" + c.config_name +
                                   ".cfg\n");
        }
    }
    // Subcommands exist for pkcs11 and cli only.
    EXPECT_EQ(tool({"add-cluster"}, "setwright-cli").status, 2);
    // on_config puts -p first, and the provider has no such subcommand, so the word is taken as a
    // stray argument and named in the error.
    RunResult run = on_config({"add-cluster"}, "setwright-openssl-provider");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("unexpected argument 'add-cluster'"), std::string::npos);
}

// The name comes from the file that runs: extensions are dropped, links resolved, and a name
// without a flavour offers the common options with the general template.
TEST_F(SetwrightTest, NameIsTheExecutedFilesStem) {
    const std::string tool_path = bin_dir() + "/setwright-openssl-provider";
    // Makes a real copy because a link would be resolved back to the original name. copy_file
    // throws when the target exists, so each name can be used once per test.
    auto copy_as = [&](const std::string& name) {
        const std::string path = dir_ + "/" + name;
        fs::copy_file(tool_path, path);
        return path;
    };
    const std::string plain = copy_as("mytool");
    RunResult run = run_program(plain, {"-p", config_, "--log-level", "info"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(config_), file_template_info("kestrion-pkcs11.log", false));
    // Without a flavour in the name just the common options exist, so even the option of the
    // flavour this binary was copied from is unknown.
    EXPECT_EQ(run_program(plain, {"-p", config_, "--enable-standalone-mode-for-tls"}).status, 2);
    // Same guard as in the flavour test: these runs use the default file and must not reach a real
    // one.
    if (!fs::exists(prefix() + "/etc")) {
        EXPECT_EQ(run_program(plain, {"--log-level", "info"}).err,
                  "Unable to find config file " + prefix() + "/etc/mytool.cfg\n");
        // Shows that each "setwright" in the stem turns into "kestrion", not just the first:
        // setwright-x-setwright-cli gives kestrion-x-kestrion-cli.
        const std::string twice = copy_as("setwright-x-setwright-cli");
        EXPECT_EQ(run_program(twice, {"--log-level", "info"}).err,
                  "Unable to find config file " + prefix() + "/etc/kestrion-x-kestrion-cli.cfg\n");
    }

    // The earlier mytool run left the general template here.
    fs::remove(config_);
    // Dropping ".bin" leaves setwright-openssl-provider. The option in the next run belongs to
    // that flavour alone, so status 0 proves the flavour was recognised.
    const std::string with_extension = copy_as("setwright-openssl-provider.bin");
    run = run_program(with_extension,
                      {"-p", config_, "--log-level", "info", "--enable-standalone-mode-for-tls"});
    EXPECT_EQ(run.status, 0) << run.err;

    // A symbolic link under another name is the tool it points to.
    const std::string link = dir_ + "/setwright-pkcs11";
    // The link's own name would select the file logging template of pkcs11. Finding the OpenSSL
    // template afterwards shows that the target's name won.
    fs::create_symlink(tool_path, link);
    // Needed so that the template is written afresh; an existing file would keep its contents and
    // say nothing about the name.
    fs::remove(config_);
    run = run_program(link, {"-p", config_, "--log-level", "info"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(config_), kOpensslTemplateInfo);

    // The JCE switches warn under a JCE name that is not exactly setwright-jce.
    const std::string other_jce = copy_as("test-setwright-jce");
    // The name contains the JCE flavour but is not equal to it, so the switch is accepted and
    // applied, and the only difference is a warning on standard error with status 0.
    run = run_program(other_jce, {"-p", config_, "--enable-clear-key-extraction-in-software"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              "WARNING: You have configured a JCE option on an SDK that does not appear to be "
              "JCE. This configuration option will only affect the JCE SDK. This flag may be "
              "removed in subsequent releases of non-JCE configurators.\n");
    // Same switch under the exact name: no warning.
    run = tool({"-p", config_, "--enable-clear-key-extraction-in-software"}, "setwright-jce");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

// Every value the provider flavour can set, in the model's key order and layout.
TEST_F(SetwrightTest, WritesEveryProviderSettingInKeyOrder) {
    // The arguments are deliberately not in the file's key order, so the expected text proves that
    // the model decides the order. "+30" checks that a leading plus is accepted and stored as the
    // number 30. The two proxy entries name their keys in opposite order, and the second has a
    // port without a host; both forms are valid.
    RunResult run = on_config({"-a",
                               "10.0.0.1",
                               "10.0.0.2",
                               "fe80::1",
                               "--hsm-ca-cert",
                               "/etc/k/hsm_ca.pem",
                               "--server-client-cert-file",
                               "/etc/k/c.pem",
                               "--server-client-key-file",
                               "/etc/k/c.key",
                               "--client-cert-hsm-tls-file",
                               "/etc/k/h.pem",
                               "--client-key-hsm-tls-file",
                               "/etc/k/h.key",
                               "--disable-key-availability-check",
                               "--enable-key-availability-check-at-creation",
                               "--disable-3des-key-reuse",
                               "--enable-validate-key-at-init",
                               "--use-static-object-handle",
                               "--client-execution-timeout-in-seconds",
                               "+30",
                               "--enable-ecdh-without-kdf",
                               "--disable-basic-constraints-validation",
                               "--enable-ecdsa-with-weak-hash-function",
                               "--enable-ephemeral-software-keys-for-tls",
                               "--enable-standalone-mode-for-tls",
                               "--default-retry-mode",
                               "off",
                               "--proxy-type",
                               "strict",
                               "--proxies",
                               "proxy-hostname=proxy.example:3000,hsm-hostname=10.0.0.1",
                               "hsm-hostname=10.0.0.2,proxy-hostname=:4000",
                               "--enable-validate-cluster-connection-at-init",
                               "--log-type",
                               "file",
                               "--log-file",
                               "/var/log/kestrion/p.log",
                               "--log-level",
                               "debug",
                               "--log-rotation",
                               "hourly"});
    // Fatal, because comparing the file after a failed run would only add noise.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // A "disable" switch does not map to one fixed value: --disable-key-availability-check stores
    // true under a key that says "disable", while --disable-3des-key-reuse stores false under
    // "triple_des_key_reuse". The connection check goes to the top-level options rather than the
    // cluster's, and --log-rotation is stored as "log_interval".
    EXPECT_EQ(read_file(config_), R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "client_cert_path": "/etc/k/c.pem",
        "client_key_path": "/etc/k/c.key",
        "client_cert_hsm_tls_path": "/etc/k/h.pem",
        "client_key_hsm_tls_path": "/etc/k/h.key",
        "hsm_ca_file": "/etc/k/hsm_ca.pem",
        "servers": [
          {
            "hostname": "10.0.0.1",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "10.0.0.2",
            "port": 2223,
            "enable": true
          },
          {
            "hostname": "fe80::1",
            "port": 2223,
            "enable": true
          }
        ],
        "options": {
          "disable_key_availability_check": true,
          "validate_key_at_init": true,
          "use_static_object_handle": true,
          "client_execution_timeout_in_seconds": 30,
          "check_key_availability_at_creation": true,
          "triple_des_key_reuse": false,
          "ecdh_without_kdf": true,
          "disable_basic_constraints_validation": true,
          "enable_ecdsa_with_weak_hash": true,
          "ephemeral_software_keys_for_tls": true,
          "standalone_mode_for_tls": true
        },
        "retries": {
          "default": {
            "mode": "off"
          }
        },
        "proxy_hostnames": {
          "proxy_type": "strict",
          "proxy_map": [
            {
              "hsm_hostname": "10.0.0.1",
              "proxy_hostname": "proxy.example:3000"
            },
            {
              "hsm_hostname": "10.0.0.2",
              "proxy_hostname": ":4000"
            }
          ]
        }
      }
    }
  ],
  "options": {
    "validate_cluster_connection_at_init": true
  },
  "logging": {
    "log_type": "file",
    "log_file": "/var/log/kestrion/p.log",
    "log_level": "debug",
    "log_interval": "hourly"
  }
})");

    // A second run changes only what it names; new addresses replace the whole server list.
    run = on_config({"-a", "10.1.1.1", "--disable-standalone-mode-for-tls", "--log-level", "warn"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = read_file(config_);
    // The pattern runs up to the closing bracket, so it matches only if the list holds this one
    // server and none of the three earlier addresses.
    EXPECT_NE(text.find(R"("servers": [
          {
            "hostname": "10.1.1.1",
            "port": 2223,
            "enable": true
          }
        ],)"),
              std::string::npos);
    // The opposite switch overwrites the stored true with false instead of removing the key.
    EXPECT_NE(text.find(R"("standalone_mode_for_tls": false)"), std::string::npos);
    EXPECT_NE(text.find(R"("log_level": "warn")"), std::string::npos);
    // Not named in the second run, so the value from the first must survive.
    EXPECT_NE(text.find(R"("ephemeral_software_keys_for_tls": true)"), std::string::npos);
}

// Unknown keys go, key order follows the model; several clusters all take a non-specific option.
TEST_F(SetwrightTest, RewritesThroughTheModel) {
    // The input differs from the tool's own output in every way the test cares about: one dense
    // layout, logging before clusters, "type" after "cluster", "hsm_ca_file" after "servers", and
    // the unknown key "extra".
    write_file(config_, R"({"logging":{"log_level":"error","log_type":"term"},"extra":1,
      "clusters":[{"cluster":{"servers":[],"hsm_ca_file":"/a","cluster_id":"cluster-1"},"type":"orvo"},
                  {"type":"orvo","cluster":{"hsm_ca_file":"/b","servers":[]}}]})");
    // With two clusters this still succeeds, unlike --hsm-ca-cert in
    // FailuresLeaveTheFileUnchanged, because the option makes sense for each cluster alike.
    RunResult run = on_config({"--disable-key-availability-check"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Neither cluster had an options section, so one is created in both. Keys move into model
    // order but array order is kept: /a stays before /b. An absent cluster_id is not written as an
    // empty value.
    EXPECT_EQ(read_file(config_), R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "/a",
        "cluster_id": "cluster-1",
        "servers": [],
        "options": {
          "disable_key_availability_check": true
        }
      }
    },
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "/b",
        "servers": [],
        "options": {
          "disable_key_availability_check": true
        }
      }
    }
  ],
  "logging": {
    "log_type": "term",
    "log_level": "error"
  }
})");
}

// add-cluster fills an untouched template, else appends a copy of the template's cluster;
// remove-cluster removes the entries with the identifier.
TEST_F(SetwrightTest, AddAndRemoveClusters) {
    // on_config places -p before the word, which turns add-cluster into an unexpected argument.
    RunResult run =
        on_config({"add-cluster", "-a", "10.0.0.1", "--hsm-ca-cert", "/ca1"}, "setwright-cli");
    // Subcommand options follow the word: -p is the subcommand's here.
    EXPECT_EQ(run.status, 2);
    // The word comes first here, so the parser enters the subcommand and -p is read as its option.
    run = tool({"add-cluster", "-p", config_, "-a", "10.0.0.1", "--hsm-ca-cert", "/ca1",
                "--proxy-type", "strict", "--proxies", "hsm-hostname=a,proxy-hostname=b"},
               "setwright-cli");
    ASSERT_EQ(run.status, 0) << run.err;
    std::string text = read_file(config_);
    EXPECT_NE(text.find(R"("hsm_ca_file": "/ca1")"), std::string::npos) << text;
    // The placeholder marks a template that has not been filled yet; once it is gone, the next
    // add-cluster has to append.
    EXPECT_EQ(text.find("%%HSM_IP_ADDRESS%%"), std::string::npos);
    // The proxy options are accepted by the subcommand but leave no section in the file.
    EXPECT_EQ(text.find("proxy_hostnames"), std::string::npos);

    // No CA file is given, so the appended cluster keeps the one from the template, not the /ca1
    // of the cluster already present.
    run = tool({"add-cluster", "-p", config_, "-a", "10.0.0.2"}, "setwright-cli");
    ASSERT_EQ(run.status, 0) << run.err;
    text = read_file(config_);
    EXPECT_NE(text.find(R"("hostname": "10.0.0.2")"), std::string::npos);
    EXPECT_NE(text.find(R"("hsm_ca_file": "/opt/kestrion/etc/customerCA.crt")"), std::string::npos);

    // The first and third entries share an identifier and the middle one has none, so the removal
    // must take both matches and not stop at the first.
    write_file(config_, R"({"clusters":[
      {"type":"orvo","cluster":{"hsm_ca_file":"/a","cluster_id":"cluster-a","servers":[]}},
      {"type":"orvo","cluster":{"hsm_ca_file":"/b","servers":[]}},
      {"type":"orvo","cluster":{"hsm_ca_file":"/c","cluster_id":"cluster-a","servers":[]}}]})");
    run = tool({"remove-cluster", "-p", config_, "--cluster-id", "cluster-a"}, "setwright-pkcs11");
    ASSERT_EQ(run.status, 0) << run.err;
    // The input has no logging section, and removing clusters neither demands nor adds one.
    EXPECT_EQ(read_file(config_), R"({
  "clusters": [
    {
      "type": "orvo",
      "cluster": {
        "hsm_ca_file": "/b",
        "servers": []
      }
    }
  ]
})");
    // An identifier that matches nothing is not an error: the run ends with 0 and the remaining
    // cluster stays.
    run =
        tool({"remove-cluster", "-p", config_, "--cluster-id", "cluster-none"}, "setwright-pkcs11");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(read_file(config_).find(R"("hsm_ca_file": "/b")"), std::string::npos);

    // Without an identifier the entries that have none go; the others stay in order.
    write_file(config_, R"({"clusters":[
      {"type":"orvo","cluster":{"hsm_ca_file":"/a","cluster_id":"cluster-a","servers":[]}},
      {"type":"orvo","cluster":{"hsm_ca_file":"/b","servers":[]}},
      {"type":"orvo","cluster":{"hsm_ca_file":"/c","cluster_id":"cluster-c","servers":[]}}]})");
    // Leaving the identifier out does not mean "remove everything"; it selects the entries that
    // lack one, here only /b.
    run = tool({"remove-cluster", "-p", config_}, "setwright-cli");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    text = read_file(config_);
    EXPECT_EQ(text.find(R"("hsm_ca_file": "/b")"), std::string::npos) << text;
    // Comparing the two positions checks the order of the survivors: cluster-a was before
    // cluster-c and must stay so.
    EXPECT_LT(text.find(R"("cluster_id": "cluster-a")"), text.find(R"("cluster_id": "cluster-c")"))
        << text;
    // On a fresh template that leaves no cluster at all.
    const std::string fresh = dir_ + "/fresh.cfg";
    // The file does not exist, so the template is the starting point. Its single cluster carries
    // no identifier and is therefore removed, but "clusters" is kept as an empty array.
    run = tool({"remove-cluster", "-p", fresh}, "setwright-pkcs11");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(read_file(fresh).find(R"("clusters": [])"), std::string::npos) << read_file(fresh);
}

// Failures: status, message, and the file left byte for byte.
TEST_F(SetwrightTest, FailuresLeaveTheFileUnchanged) {
    // None of these inputs uses the tool's own layout, so even a rewrite that changed no value
    // would alter the bytes and fail the final comparison.
    const std::string two_clusters = R"({"clusters":[
      {"type":"orvo","cluster":{"hsm_ca_file":"/a","servers":[]}},
      {"type":"orvo","cluster":{"hsm_ca_file":"/b","servers":[]}}],
      "logging":{"log_type":"term","log_level":"info"}})";
    const std::string no_clusters =
        R"({"clusters":[],"logging":{"log_type":"term","log_level":"info"}})";
    // Lacks the logging section altogether, for the cases where the tool must insist on the log
    // parameters.
    const std::string no_logging = R"({"clusters":[]})";
    const std::string term = no_clusters;
    const std::string one_cluster =
        R"({"clusters":[{"type":"orvo","cluster":{"hsm_ca_file":"/a","servers":[]}}],
      "logging":{"log_type":"term","log_level":"info"}})";
    // Has a complete file logging section, so the relative path given in its case is the only
    // thing wrong.
    const std::string file_logging = R"({"clusters":[],"logging":{"log_type":"file",
      "log_file":"/var/log/p.log","log_level":"info","log_interval":"daily"}})";
    // The whole of standard error is compared, so err must hold the full message with its closing
    // newline.
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> args;
        int status;
        std::string err;  // "%P" stands for the configuration path
        // Rows that leave this out run the provider.
        std::string tool = "setwright-openssl-provider";
    };
    // Validation looks at the result of merging options and file: --log-file alone conflicts
    // because the file says "term". A command that needs one cluster fails with two and also with
    // none, with the same message. The bad proxy hosts are tried with two clusters and still
    // report the host, so that check comes before the cluster count. Here 65 covers settings that
    // cannot be applied, 66 a file that cannot be parsed, and 64 a bad endpoint.
    const std::vector<Case> cases = {
        {"no logging section",
         no_logging,
         {"--disable-key-availability-check"},
         65,
         "Setwright tool requires parameters log-type to be passed in.\n"},
        {"cluster value with two clusters",
         two_clusters,
         {"--hsm-ca-cert", "/x"},
         65,
         "Cannot apply command to config at %P. Arguments are ambiguous as there are multiple "
         "cluster blocks present.\n"},
        {"addresses with no cluster",
         no_clusters,
         {"-a", "10.0.0.1"},
         65,
         "Cannot apply command to config at %P. Arguments are ambiguous as there are multiple "
         "cluster blocks present.\n"},
        {"log file with term logging",
         term,
         {"--log-file", "/x.log"},
         65,
         "Config has conflicting values log-type and log-file in the JSON.\n"},
        {"rotation with term logging",
         term,
         {"--log-rotation", "daily"},
         65,
         "Config has conflicting values log-type and log-rotation in the JSON.\n"},
        {"relative log file",
         file_logging,
         {"--log-file", "p.log"},
         65,
         "Config Validation Error: The log-file parameter must be an absolute path\n"},
        {"file logging without rotation",
         term,
         {"--log-type", "file", "--log-level", "info", "--log-file", "/p.log"},
         65,
         "Setwright tool requires parameters log-rotation to be passed in.\n"},
        {"new logging without level",
         no_logging,
         {"--log-type", "term"},
         65,
         "Setwright tool requires parameters log-level to be passed in.\n"},
        {"term logging with a file",
         term,
         {"--log-type", "term", "--log-level", "info", "--log-file", "/p.log"},
         65,
         "Config has conflicting values log-type and log-file in the JSON.\n"},
        {"bad proxy type",
         one_cluster,
         {"--proxy-type", "bogus", "--proxies", "hsm-hostname=a,proxy-hostname=b"},
         65,
         "Config Validation Error: Invalid proxy type provided: bogus. The valid values are loose, "
         "passthrough, strict.\n"},
        {"bad HSM host in proxy map",
         two_clusters,
         {"--proxy-type", "strict", "--proxies", "hsm-hostname=bad_host,proxy-hostname=b"},
         65,
         "Config Validation Error: Hostname does not conform to IETF RFC 1123. hsm-hostname has "
         "invalid value bad_host\n"},
        {"bad proxy host in proxy map",
         two_clusters,
         {"--proxy-type", "loose", "--proxies", "hsm-hostname=a,proxy-hostname=p:1:2"},
         65,
         "Config Validation Error: Address not correctly formatted: p:1:2. proxy-hostname has "
         "invalid value p:1:2\n"},
        {"not JSON",
         "{clusters",
         {"--log-level", "info"},
         66,
         "Unable to read config JSON. Caused by: Config does not satisfy the required "
         "KestrionConfig data structure.\n"},
        {"missing required key",
         R"({"clusters":[{"type":"orvo"}]})",
         {"--log-level", "info"},
         66,
         "Unable to read config JSON. Caused by: Config does not satisfy the required "
         "KestrionConfig data structure.\n"},
        {"discovery endpoint that is not a URI",
         term,
         {"--cluster-id", "cluster-abc1", "--endpoint", "a b"},
         64,
         "'Endpoint a b is an invalid URI. Please supply a valid endpoint argument to the "
         "script.'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so a case that did change the file cannot affect the next
        // one.
        write_file(config_, c.content);
        std::vector<std::string> args = c.args;
        // Works on a copy of the arguments, since the case table is const.
        for (auto& arg : args)
            if (arg == "%P") arg = config_;
        // A remove-cluster row has to bring its own -p, with "%P" as the path, because the option
        // must follow the word. Other rows get it from on_config.
        RunResult run =
            args.front() == "remove-cluster" ? tool(args, c.tool) : on_config(args, c.tool);
        std::string expected = c.err;
        // Replaces the first marker only, so a message may contain "%P" once.
        if (auto at = expected.find("%P"); at != std::string::npos)
            expected.replace(at, 2, config_);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_file(config_), c.content);
    }

    // A missing file in an existing directory is created from the template, but a missing
    // directory is an error and is not created.
    RunResult run = tool({"-p", dir_ + "/no/such/dir.cfg", "--log-level", "info"});
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.err, "Unable to find config file " + dir_ + "/no/such/dir.cfg\n");
}

// The file is replaced through a temporary file: its mode stays, a link keeps pointing at it,
// and a write that cannot finish (read-only directory, disk full, read-only file, unreadable
// file) leaves file and link as they were.
TEST_F(SetwrightTest, ReplacementIsAtomicAndKeepsMode) {
    // The mode set next, 0640, is neither the 0600 of a typical temporary file nor the common
    // 0644, so it can only match if the tool carries it over to the replacement.
    write_file(config_, kOpensslTemplateInfo);
    ::chmod(config_.c_str(), 0640);
    RunResult run = on_config({"--log-level", "debug"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat info {};
    ::stat(config_.c_str(), &info);
    // The mask drops the file type bits and keeps permissions together with the set-id and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(config_).find(R"("log_level": "debug")"), std::string::npos);
    if (is_root()) {
        // Root rewriting a service user's file leaves it that user's.
        ASSERT_EQ(::chown(config_.c_str(), 65534, 65534), 0);
        // A replacement file created by root would belong to root, so the owner and group have to
        // be put back as well as the mode.
        run = on_config({"--log-level", "warn"});
        ASSERT_EQ(run.status, 0) << run.err;
        ::stat(config_.c_str(), &info);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        ASSERT_EQ(::chown(config_.c_str(), 0, 0), 0);
    }

    const std::string link = dir_ + "/link.cfg";
    fs::create_symlink(config_, link);
    run = tool({"-p", link, "--log-level", "trace"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Renaming onto the link's own path would have turned it into a regular file; the tool has to
    // replace the target instead.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_file(config_).find(R"("log_level": "trace")"), std::string::npos);
    // Serves as the baseline for the rejected run below and for the full disk run after it.
    const std::string before = read_file(config_);
    // Fails in validation, because the file logs to "term", and so before anything is replaced.
    run = tool({"-p", link, "--log-file", "/x.log"});
    EXPECT_EQ(run.status, 65);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(config_), before);

    // Disk full: no byte can be written.
    run = run_program("/bin/sh", {"-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"",
                                  bin_dir() + "/setwright-openssl-provider", "-p", config_,
                                  "--log-level", "info"});
    // The shell sets the file size limit to zero and ignores XFSZ. Both carry over through exec,
    // so the tool gets a failed write it can report instead of being killed by the signal.
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.err, "Unable to write updated config to config file " + config_ + ".\n");
    EXPECT_EQ(read_file(config_), before);
    // The two entries are the configuration file and the link; a third would be an abandoned
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "a temporary file was left behind";

    // Permissions do not bind root: then the tool runs as nobody.
    std::vector<std::string> prefix_args;
    std::string program = bin_dir() + "/setwright-openssl-provider";
    if (is_root()) {
        // The skip ends the test here, but the checks above have already run.
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root without setpriv";
        // The other user must own both the directory and the file, so that the owner bits changed
        // below are the ones that apply.
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(config_.c_str(), 65534, 65534), 0);
        // The tool becomes an argument of setpriv: setpriv, its three options, the tool's path,
        // then the tool's own arguments.
        prefix_args = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
        program = "/usr/bin/setpriv";
    }
    // Takes the arguments by value because the prefix is inserted in front of them. Without root
    // the prefix is empty and the tool runs directly.
    auto unprivileged = [&](std::vector<std::string> args) {
        args.insert(args.begin(), prefix_args.begin(), prefix_args.end());
        return run_program(program, args);
    };
    ::chmod(dir_.c_str(), 0755);
    // Must succeed while the modes still allow it; this shows that the later failures come from
    // the changed modes and not from the switch of user.
    ASSERT_EQ(unprivileged({"-p", config_, "--log-level", "info"}).status, 0);
    // Holds level "info", so a later run that got its "debug" through would show as a difference.
    const std::string owned = read_file(config_);

    ::chmod(dir_.c_str(), 0555);
    // The file is still writable for its owner; only the directory refuses new entries. The tool
    // must give up, not fall back to writing in place.
    run = unprivileged({"-p", config_, "--log-level", "debug"});
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.err, "Unable to access config file " + config_ + ".\n");
    EXPECT_EQ(read_file(config_), owned);
    ::chmod(dir_.c_str(), 0755);

    ::chmod(config_.c_str(), 0444);
    // Now the directory is writable, so replacing the file would be possible for the system. The
    // tool still respects the read-only mode of the file itself.
    run = unprivileged({"-p", config_, "--log-level", "debug"});
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.err, "Unable to access config file " + config_ + ".\n");
    EXPECT_EQ(read_file(config_), owned);

    ::chmod(config_.c_str(), 0);
    run = unprivileged({"-p", config_, "--log-level", "debug"});
    // Same message as the two cases above but another status: 66 when the file cannot be read, 65
    // when it cannot be written.
    EXPECT_EQ(run.status, 66);
    EXPECT_EQ(run.err, "Unable to access config file " + config_ + ".\n");
    ::chmod(config_.c_str(), 0600);
    // Read permission had to be given back first, or the test itself could not read the file when
    // not run as root.
    EXPECT_EQ(read_file(config_), owned);
}

// Usage errors: status 2 and the parser's message; help: status 0 on standard output.
TEST_F(SetwrightTest, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        // A fragment is enough here, unlike in the failure test, because the parser adds usage
        // text around its message.
        std::string expected;  // part of standard error
        std::string tool = "setwright-openssl-provider";
    };
    // The largest unsigned 64-bit number. It must pass below, while the table holds the value one
    // higher as an invalid timeout.
    const std::string u64_max = "18446744073709551615";
    // Zero is recognised by value, so "000" and "+0" get the zero message, whereas "30s", "-5" and
    // an empty value are not numbers in range. A pair list is split at commas:
    // "hsm-hostname=a,proxy-hostname=b,c" has a third item and is refused. The first key wrap row
    // gives three pairs where two are the limit. The third uses the default provider, which does
    // not know the option. In the add-cluster row after --hsm-ca-cert, the word comes too late to
    // start a subcommand.
    const std::vector<Case> cases = {
        {{"-a", "10-0-0-1"},
         "error: invalid value '10-0-0-1' for '-a <HSM ENI IP>...': Should be a valid HSM address"},
        {{"-a", "10.0.0.1,10.0.0.2"}, "Should be a valid HSM address"},
        {{"--cluster-id", "cluster-"}, "Should be a valid cluster id"},
        {{"--cluster-id", "Cluster-abc"}, "Should be a valid cluster id"},
        {{"--cluster-id", "cluster-a_b"}, "Should be a valid cluster id"},
        {{"--cluster-id", "cluster-abc", "-a", "10.0.0.1"},
         "error: the argument '--cluster-id <CLUSTER ID>' cannot be used with '-a <HSM ENI "
         "IP>...'"},
        {{"--client-execution-timeout-in-seconds", "0"}, "Timeout cannot be 0 seconds"},
        {{"--client-execution-timeout-in-seconds", "000"}, "Timeout cannot be 0 seconds"},
        {{"--client-execution-timeout-in-seconds", "+0"}, "Timeout cannot be 0 seconds"},
        {{"--client-execution-timeout-in-seconds=-5"}, "Invalid timeout value"},
        {{"--client-execution-timeout-in-seconds="}, "Invalid timeout value"},
        {{"--client-execution-timeout-in-seconds", "30s"}, "Invalid timeout value"},
        {{"--client-execution-timeout-in-seconds", "18446744073709551616"},
         "Invalid timeout value"},
        {{"--proxy-type", "strict", "--proxies", "hsm-hostname=a"}, "Expected value not found"},
        {{"--proxy-type", "strict", "--proxies", "hsm-hostname=a,proxy-hostname=b,c"},
         "Extra key/value pair(s) were found."},
        {{"--proxy-type", "strict", "--proxies", "hsm-hostname=a,hsm-hostname=b"},
         "Expected hsm-hostname or proxy-hostname value missing in: "
         "hsm-hostname=a,hsm-hostname=b"},
        {{"--proxies", "hsm-hostname=a,proxy-hostname=b"},
         "the following required arguments were not provided:\n  --proxy-type <PROXY TYPE>"},
        {{"--proxy-type", "strict"}, "the following required arguments were not provided:"},
        {{"--enable-key-availability-check", "--disable-key-availability-check"},
         "cannot be used with"},
        {{"--log-level", "info", "--log-level", "info"},
         "error: the argument '--log-level <LOG LEVEL>' cannot be used multiple times"},
        {{"--log-level", "INFO"},
         "error: invalid value 'INFO' for '--log-level <LOG LEVEL>'\n  [possible values: error, "
         "warn, info, debug, trace]"},
        {{"--region", "xy-east-1"},
         "the following required arguments were not provided:\n  -a <HSM ENI IP>..."},
        {{"-p", "x.cfg"}, "the following required arguments were not provided:"},
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP_PAD=ZERO_PADDING",
          "CKM_AES_KEY_WRAP=NO_PADDING"},
         "found; no more were expected",
         "setwright-pkcs11"},
        {{"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=no_padding"},
         "Expected padding type key or value not found in: CKM_AES_KEY_WRAP=no_padding",
         "setwright-pkcs11"},
        {{"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING"},
         "unexpected argument '--aes-key-wrap-mapping'"},
        {{"--hsm-ca-cert", "/x", "add-cluster"},
         "error: unexpected argument 'add-cluster' found",
         "setwright-pkcs11"},
        {{"add-cluster", "--region", "r", "-a", "10.0.0.1"},
         "the following required arguments were not provided:\n  --cluster-id <CLUSTER ID>",
         "setwright-pkcs11"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        // The rows have no name, so the joined command line identifies a failing one.
        SCOPED_TRACE(joined);
        RunResult run = tool(c.args, c.tool);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        // The hint marks the error as coming from the parser, before any configuration file was
        // worked on.
        EXPECT_NE(run.err.find("For more information, try '--help'."), std::string::npos);
        EXPECT_EQ(run.out, "");
    }

    // The values that pass.
    RunResult run = on_config({"--client-execution-timeout-in-seconds", u64_max});
    EXPECT_EQ(run.status, 0) << run.err;
    // Looks for the bare digits after the key, so a value stored as a signed or floating-point
    // number would not match.
    EXPECT_NE(read_file(config_).find("\"client_execution_timeout_in_seconds\": " + u64_max),
              std::string::npos);
    // Two pairs in one argument, separated by a comma, are within the limit that the table's
    // three-pair row exceeds.
    run = on_config(
        {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP_PAD=ZERO_PADDING",
         "--log-level", "info"},
        "setwright-pkcs11");
    EXPECT_EQ(run.status, 0) << run.err;
    run = on_config(
        {"--aes-key-wrap-mapping", "CKM_AES_KEY_WRAP=NO_PADDING", "CKM_AES_KEY_WRAP=PKCS5_PADDING"},
        "setwright-pkcs11");
    EXPECT_EQ(run.status, 0) << run.err;
    // The same mechanism was given twice in separate arguments, and the later padding wins. The
    // pattern includes the closing brace, so the mapping must hold one entry.
    EXPECT_NE(read_file(config_).find(R"("pkcs_aes_key_wrap_mapping": {
            "CKM_AES_KEY_WRAP": "PKCS5_PADDING"
          })"),
              std::string::npos)
        << read_file(config_);

    // Help: on request to standard output with 0; with no arguments to standard error with 2.
    run = tool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Populates the Kestrion Client config file with HSM IP address"),
              std::string::npos);
    EXPECT_NE(run.out.find("--hsm-ca-cert <HSM CA CERTIFICATE FILE>"), std::string::npos);
    // The option is accepted, as the flavour test shows, but kept out of the help text.
    EXPECT_EQ(run.out.find("--enable-standalone-mode-for-tls"), std::string::npos) << "hidden";
    run = tool({});
    EXPECT_EQ(run.status, 2);
    // Having no arguments counts as a usage error, so the help text must not land on standard
    // output, where a script would take it for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: setwright-openssl-provider"), std::string::npos);
    run = tool({"add-cluster"}, "setwright-pkcs11");
    EXPECT_EQ(run.status, 2);
    // The subcommand follows the same rule as the tool itself: without arguments its help goes to
    // standard error with status 2.
    EXPECT_NE(run.err.find("Adds a new cluster to the configuration"), std::string::npos);
    // The "help" word with a subcommand name counts as a request, so that text goes to standard
    // output with status 0.
    run = tool({"help", "remove-cluster"}, "setwright-pkcs11");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Removes all cluster entries"), std::string::npos);
}

}  // namespace
