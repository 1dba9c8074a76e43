// The cost of one load-balancer pick over the three HSMs of a simulated cluster, with 0, 40 000
// and 160 000 recent data points on each HSM (three successes to one error). Every request that
// may go to any HSM pays for one pick.
//
//   build/dev/bench/kestrion_load_balancer_bench
#include <provider_orvo/cluster/connection_pool.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>
#include <provider_orvo/hsm_connection/hsm_connection_metrics.hpp>

#include <kestrion_sdk_common/event_loop.hpp>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "sim_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using provider_orvo::connection::load_balancer::DefaultLoadBalancer;
using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
using provider_orvo::test_support::run;

// A three-HSM simulator in a fresh directory, stopped when the benchmark ends.
class Simulator {
  public:
    Simulator()
        : dir_(fs::temp_directory_path() / ("kestrion-lb-bench-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        std::vector<std::string> argv{KESTRION_HSM_SIM, "serve",  "--dir",
                                      dir_.string(),    "--hsms", "3"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start the simulator");
        for (int i = 0; i < 400 && !fs::exists(dir_ / "ready"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(dir_ / "ready")) throw std::runtime_error("the simulator did not start");
    }
    ~Simulator() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
    pid_t pid_ = -1;
};

struct Cluster {
    Simulator simulator;
    std::shared_ptr<provider_orvo::wire::PoolSessionCluster> pool;
    std::vector<std::shared_ptr<HsmConnection>> connections;
    std::size_t points = 0;

    Cluster() : pool(provider_orvo::test_support::pool_of(simulator.dir())) {
        for (auto& [info, connection] : run(pool->pool()->connections_snapshot()))
            connections.push_back(connection);
    }

    // Tops every HSM up to `target` data points.
    void fill_to(std::size_t target) {
        if (target <= points) return;
        const std::size_t add = target - points;
        for (auto& connection : connections) {
            run([](std::shared_ptr<HsmConnection> connection,
                   std::size_t add) -> boost::asio::awaitable<void> {
                auto metrics = co_await connection->metrics();
                if (!metrics) throw std::runtime_error("no metrics");
                for (std::size_t i = 0; i < add; ++i) {
                    if (i % 4 == 3) {
                        co_await (*metrics)->add_error();
                    } else {
                        co_await (*metrics)->add_success();
                    }
                }
            }(connection, add));
        }
        points = target;
    }
};

// Made on first use; main() takes it down (pool, runtime, then the simulator).
std::unique_ptr<Cluster> shared_cluster;

Cluster& cluster() {
    if (!shared_cluster) {
        if (!kestrion_sdk_common::event_loop::initialize_runtime())
            throw std::runtime_error("no runtime");
        shared_cluster = std::make_unique<Cluster>();
    }
    return *shared_cluster;
}

void BM_Pick(benchmark::State& state) {
    auto& shared = cluster();
    shared.fill_to(static_cast<std::size_t>(state.range(0)));
    auto balancer = DefaultLoadBalancer::new_();
    // The loop runs on the runtime, as a request's pick does; the calling thread only waits.
    run([](benchmark::State& state, DefaultLoadBalancer& balancer,
           std::vector<std::shared_ptr<HsmConnection>> candidates) -> boost::asio::awaitable<void> {
        for (auto _ : state) {
            auto picked = co_await balancer.get_connection(candidates);
            benchmark::DoNotOptimize(picked);
        }
    }(state, *balancer, shared.connections));
    state.counters["hsms"] = static_cast<double>(shared.connections.size());
}
// Ascending, so each run only adds points to the previous one's.
BENCHMARK(BM_Pick)->Arg(0)->Arg(40000)->Arg(160000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (shared_cluster) {
        shared_cluster->connections.clear();
        shared_cluster->pool.reset();
        kestrion_sdk_common::event_loop::finalize_runtime();
        shared_cluster.reset();
    }
    return 0;
}
