// A small host program that loads the built module the way OpenSSL does (dlopen, then
// OSSL_provider_init) and keeps going whatever the load does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/params.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_module.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace kestrion_host;

// Checks the built module from the outside, through the C functions that module() has resolved
// from the loaded library. The first tests call those functions without any load: null arguments,
// provider parameters, TLS groups and the operation query have to answer with a null or
// meaningless provider context. The last two go through try_load with an unreadable configuration
// and follow the refusing module across a second load and a fork. Those tests must set the
// environment variable before loading and tear down each context they obtained, because the
// module's state is shared within the process.
TEST(ProviderHost, ExportsOnlyTheEntryPointAndNamedDispatchFunctions) {
    ASSERT_NE(module().library, nullptr) << dlerror();
    EXPECT_NE(module().init, nullptr);
    EXPECT_NE(module().get_params, nullptr);
    EXPECT_NE(module().teardown, nullptr);
    // Internal symbols stay hidden from the host.
    EXPECT_EQ(dlsym(module().library,
                    "_ZN25kestrion_openssl_provider6facade13OpensslFacade10initializeEv"),
              nullptr);
}

TEST(ProviderHost, NullArgumentsFailBeforeAnythingElse) {
    const OSSL_DISPATCH* out = nullptr;
    void* provctx = nullptr;
    // One argument is null in each call, so each check is exercised by itself. An init result of 0
    // is how a provider tells OpenSSL that it did not load.
    EXPECT_EQ(module().init(nullptr, core_dispatch, &out, &provctx), 0);
    EXPECT_EQ(module().init(core_handle, nullptr, &out, &provctx), 0);
    EXPECT_EQ(module().init(core_handle, core_dispatch, nullptr, &provctx), 0);
    EXPECT_EQ(module().init(core_handle, core_dispatch, &out, nullptr), 0);
}

TEST(ProviderHost, ParametersAnswerWithoutInitialisation) {
    const char* name = nullptr;
    const char* version = nullptr;
    const char* buildinfo = nullptr;
    int status = 0;
    // With utf8_ptr parameters the module stores a pointer to its own string and copies nothing,
    // so the results are valid only while the library stays loaded.
    OSSL_PARAM params[] = {OSSL_PARAM_utf8_ptr("name", &name, 0),
                           OSSL_PARAM_utf8_ptr("version", &version, 0),
                           OSSL_PARAM_utf8_ptr("buildinfo", &buildinfo, 0),
                           OSSL_PARAM_int("status", &status), OSSL_PARAM_END};
    // The address of a local int stands for a context the module did not create. Parameters must
    // therefore be answered without reading through the pointer, while a null one is still
    // refused.
    int dummy = 0;
    ASSERT_EQ(module().get_params(&dummy, params), 1);
    EXPECT_STREQ(name, "QELVO Kestrion OpenSSL Provider");
    EXPECT_STREQ(version, "5.17.0");
    EXPECT_STREQ(buildinfo, "QELVO Kestrion OpenSSL Provider 5.17.0");
    EXPECT_EQ(status, 0);  // no HSM access before a start
    EXPECT_EQ(module().get_params(nullptr, params), 0);

    // A "name" of the wrong type fails and leaves "version" untouched.
    int wrong = 0;
    const char* untouched = nullptr;
    // The order matters: the badly typed "name" comes first, so an untouched "version" shows that
    // processing stopped at the failure.
    OSSL_PARAM bad[] = {OSSL_PARAM_int("name", &wrong),
                        OSSL_PARAM_utf8_ptr("version", &untouched, 0), OSSL_PARAM_END};
    EXPECT_EQ(module().get_params(&dummy, bad), 0);
    EXPECT_EQ(untouched, nullptr);

    const OSSL_PARAM* gettable = module().gettable(nullptr);
    std::vector<std::string> keys;
    // The list ends at an entry with a null key. The comparison below fixes both the set of keys
    // and their order.
    for (const OSSL_PARAM* p = gettable; p->key != nullptr; ++p) keys.emplace_back(p->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "buildinfo", "status"}));
}

// Gathers what the capability callback receives, one entry per group in the three vectors. When
// stop_at names a group, the callback answers answer_at_stop for it and 1 for the others, which
// lets a test end or colour the enumeration at a chosen point.
struct GroupCollector {
    std::vector<std::string> names;
    std::vector<unsigned int> ids;
    std::vector<std::string> algorithms;
    std::string stop_at;
    int answer_at_stop = 0;
};

int collect_group(const OSSL_PARAM params[], void* argument) {
    auto* collector = static_cast<GroupCollector*>(argument);
    const char* name = nullptr;
    const char* algorithm = nullptr;
    unsigned int id = 0;
    OSSL_PARAM_get_utf8_string_ptr(OSSL_PARAM_locate_const(params, "tls-group-name"), &name);
    OSSL_PARAM_get_utf8_string_ptr(OSSL_PARAM_locate_const(params, "tls-group-alg"), &algorithm);
    OSSL_PARAM_get_uint(OSSL_PARAM_locate_const(params, "tls-group-id"), &id);
    collector->names.emplace_back(name);
    collector->algorithms.emplace_back(algorithm);
    collector->ids.push_back(id);
    // The group is recorded before the answer is chosen, so the one that stops the enumeration is
    // counted too: stopping at "P-256", the second entry, leaves two names.
    return collector->names.back() == collector->stop_at ? collector->answer_at_stop : 1;
}

TEST(ProviderHost, TlsGroupCapability) {
    GroupCollector all;
    EXPECT_EQ(module().capabilities(nullptr, "tls-group", collect_group, &all), 1);
    const std::vector<std::string> own{"secp256r1", "P-256",     "secp384r1",
                                       "P-384",     "secp521r1", "P-521"};
    // Must be an ASSERT, since the ranges below read six elements from the start of the vectors.
    ASSERT_GT(all.names.size(), own.size());
    EXPECT_EQ(std::vector(all.names.begin(), all.names.begin() + 6), own);
    // Each curve is announced under two names that share one TLS group id, hence 23, 23 for
    // secp256r1 and P-256, and likewise 24 and 25.
    EXPECT_EQ(std::vector(all.ids.begin(), all.ids.begin() + 6),
              (std::vector<unsigned int>{23, 23, 24, 24, 25, 25}));
    // Then the software provider's other EC groups, which the module's EC key management takes
    // from it when preferred; never its groups of other algorithms, never one of the table again.
    for (std::size_t i = own.size(); i < all.names.size(); ++i) {
        EXPECT_EQ(all.algorithms[i], "EC") << all.names[i];
        EXPECT_EQ(std::count(own.begin(), own.end(), all.names[i]), 0) << all.names[i];
    }
    for (const char* name : {"secp224r1", "P-224", "secp256k1", "brainpoolP256r1"}) {
        // A count of exactly 1 catches a missing group as well as one announced twice.
        EXPECT_EQ(std::count(all.names.begin(), all.names.end(), name), 1) << name;
    }

    // The upper-case name must match as the lower-case one did above. A callback answer of 0 ends
    // the enumeration and becomes the result.
    GroupCollector stopped{.stop_at = "P-256", .answer_at_stop = 0};
    EXPECT_EQ(module().capabilities(nullptr, "TLS-GROUP", collect_group, &stopped), 0);
    EXPECT_EQ(stopped.names.size(), 2u);

    // An answer other than 0 or 1 must come back unchanged instead of being reduced to 1.
    GroupCollector two{.stop_at = "secp256r1", .answer_at_stop = 2};
    EXPECT_EQ(module().capabilities(nullptr, "TLS-GROUP", collect_group, &two), 2);
    EXPECT_EQ(module().capabilities(nullptr, "TLS-SIGALG", collect_group, &all), 0);
    EXPECT_EQ(module().capabilities(nullptr, nullptr, collect_group, &all), 0);
}

TEST(ProviderHost, QueryOperationOffersKeyManagementAndSignaturesOnly) {
    // Operations the module does not offer yield no table, and no_cache is still written, so
    // OpenSSL is told not to remember the answer.
    for (int id : {1, 2, 21, 22, 23, 0, -1}) {
        int no_cache = 0;
        EXPECT_EQ(module().query(nullptr, id, &no_cache), nullptr) << id;
        EXPECT_EQ(no_cache, 1);
    }
    // Outside standalone mode: RSA, RSA-PSS, EC and Ed25519 keys, RSA, ECDSA and Ed25519
    // signatures.
    const std::pair<int, std::vector<std::string>> offered[] = {
        {OSSL_OP_KEYMGMT,
         {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10",
          "EC:id-ecPublicKey:1.2.840.10045.2.1", "ED25519:1.3.101.112"}},
        {OSSL_OP_SIGNATURE,
         {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "ECDSA", "ED25519:1.3.101.112"}}};
    for (const auto& [id, names] : offered) {
        std::vector<std::string> found;
        // The query has to accept a null no_cache pointer. A null table gives an empty list, so a
        // missing operation fails the comparison below and does not crash.
        for (const OSSL_ALGORITHM* a = module().query(nullptr, id, nullptr);
             a != nullptr && a->algorithm_names != nullptr; ++a) {
            found.emplace_back(a->algorithm_names);
            EXPECT_STREQ(a->property_definition, "provider=zirazevuriz_averezo_zuvidiva");
        }
        EXPECT_EQ(found, names) << id;
    }
}

// Returns -1 when the query itself fails, which keeps that case apart from 0, the answer of an
// inactive module.
int status_of(void* provctx) {
    int status = -1;
    OSSL_PARAM params[] = {OSSL_PARAM_int("status", &status), OSSL_PARAM_END};
    return module().get_params(provctx, params) == 1 ? status : -1;
}

// A configuration that cannot be read does not leave key files to software: the module loads
// refusing, shows itself inactive, and tears down cleanly. A second load (another library
// context) joins the refusing module, inactive too, and its teardown leaves the first refusing.
TEST(ProviderHost, MissingConfigurationLoadsRefusingAndTheHostGoesOn) {
    // Has to be set before the load, because the configuration is read from there.
    setenv("KESTRION_CONFIG_FILENAME", "/nonexistent/kestrion-openssl-provider.cfg", 1);
    const OSSL_DISPATCH* out = nullptr;
    void* provctx = nullptr;
    ASSERT_EQ(try_load(&out, &provctx), 1);
    EXPECT_NE(out, nullptr);
    EXPECT_NE(provctx, nullptr);
    EXPECT_EQ(status_of(provctx), 0);
    const OSSL_DISPATCH* second_out = nullptr;
    void* second = nullptr;
    ASSERT_EQ(try_load(&second_out, &second), 1);
    // Each load gets a context of its own, although both share the one refusing module.
    EXPECT_NE(second, provctx);
    EXPECT_EQ(status_of(second), 0);
    // The second context goes first, so that the first can be asked again afterwards: one teardown
    // must not pull down state that another context still uses.
    module().teardown(second);
    EXPECT_EQ(status_of(provctx), 0);
    module().teardown(provctx);
    unsetenv("KESTRION_CONFIG_FILENAME");
}

TEST(ProviderHost, ForkAfterARefusingLoadLeavesBothProcessesUsable) {
    setenv("KESTRION_CONFIG_FILENAME", "/nonexistent/kestrion-openssl-provider.cfg", 1);
    const OSSL_DISPATCH* out = nullptr;
    void* provctx = nullptr;
    ASSERT_EQ(try_load(&out, &provctx), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, because a failed EXPECT there would be lost to the
    // parent. _exit skips the exit handlers and the flushing of output buffers inherited from the
    // parent.
    if (child == 0) _exit(status_of(provctx) == 0 ? 0 : 1);
    int child_status = 0;
    ASSERT_EQ(waitpid(child, &child_status, 0), child);
    EXPECT_TRUE(WIFEXITED(child_status));
    EXPECT_EQ(WEXITSTATUS(child_status), 0);
    // Asked again once the child has ended, to show that the child's use and exit left the
    // parent's module as it was.
    EXPECT_EQ(status_of(provctx), 0);
    module().teardown(provctx);
    unsetenv("KESTRION_CONFIG_FILENAME");
}

}  // namespace
