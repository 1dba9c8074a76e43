// Teardown while another thread is blocked in an HSM operation: the finalisation waits until that
// call has returned, and nothing of the provider keeps running afterwards. A private cluster
// holds the HSMs' replies back so that the call is surely in progress.
#include <gtest/gtest.h>
#include <openssl/core.h>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/event_loop.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "host_module.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"
#include "test_cluster.hpp"

namespace {
using namespace kestrion_host;
namespace OpensslFacade = kestrion_openssl_provider::facade::OpensslFacade;
using kestrion_core::session::Session;

class PrivateClusterEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { PrivateCluster::stop(); }
};
const auto* const private_cluster_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateClusterEnvironment);

boost::asio::awaitable<bool> list_users(std::shared_ptr<Session> session,
                                        std::atomic<bool>* entered, std::atomic<bool>* completed) {
    entered->store(true);
    auto users = co_await session->list_users();
    // Still inside the blocking call: the runtime lock is released only after this.
    completed->store(true);
    co_return users.has_value() && !users->empty();
}

TEST(ProviderTeardown, WaitsForABlockingHsmCallInProgress) {
    const Cluster* own = PrivateCluster::get();
    ASSERT_NE(own, nullptr) << "the private cluster did not start";
    own->use();
    const std::size_t alone = threads_without_the_module();
    const OSSL_DISPATCH* out = nullptr;
    void* provctx = nullptr;
    ASSERT_EQ(OSSL_provider_init(core_handle, core_dispatch, &out, &provctx), 1);
    auto session = OpensslFacade::get_session();
    ASSERT_TRUE(session.has_value());

    // Every HSM holds its user listing back for a while.
    ASSERT_EQ(own->ctl(R"({"cmd":"delay","ms":500,"opcode":253,"count":3})")["ok"], true);
    std::atomic<bool> entered{false};
    std::atomic<bool> completed{false};
    std::optional<bool> listed;
    std::thread caller([&] {
        auto result = kestrion_sdk_common::event_loop::block_on(
            list_users(std::move(*session), &entered, &completed));
        if (result) listed = *result;
    });
    while (!entered) std::this_thread::yield();
    kestrion_provider_teardown(provctx);
    EXPECT_TRUE(completed) << "teardown returned while the HSM call was still running";
    caller.join();
    // The call ran to its end on the runtime. Its answer may be a failure: the teardown releases
    // the cluster before it waits, so a reply still outstanding is not awaited.
    EXPECT_TRUE(listed.has_value()) << "the call never ran";
    EXPECT_FALSE(OpensslFacade::is_initialized());
    EXPECT_TRUE(threads_settle_to(alone));
}

}  // namespace
