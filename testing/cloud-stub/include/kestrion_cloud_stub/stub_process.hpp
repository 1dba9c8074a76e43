// The cloud stand-in as a child process of a test binary, and its control port.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrion_cloud_stub {

// Starts `stub` (the stand-in's executable) on ports of the kernel's choosing, in a directory of
// its own, and stops it when destroyed.
class StubProcess {
  public:
    // Returns once the child has written its control port, or after about 30 seconds (3000 waits
    // of 10 ms). If the port files are still missing by then, the port strings are left empty and
    // nothing is thrown.
    explicit StubProcess(std::string stub, std::vector<std::string> args = {}) {
        using namespace std::chrono_literals;
        // The process id keeps test binaries apart and the counter keeps objects in one binary
        // apart: process 4120 uses cloud-stub-test-4120-0, then cloud-stub-test-4120-1.
        dir_ = std::filesystem::temp_directory_path() /
               ("cloud-stub-test-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
        // A control-port file left by an earlier process with the same id would end the wait below
        // at once and give stale ports, so the directory is emptied before the fork.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The stand-in ends with the tests, even when they are killed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Owns the text that argv points into, so it must not change once the pointers are
            // taken.
            std::vector<std::string> all = {std::move(stub), "--dir", dir_.string()};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Ready once the control port is written (it is written last).
        for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / "control-port"); ++i)
            std::this_thread::sleep_for(10ms);
        https_port = first_line(dir_ / "https-port");
        http_port = first_line(dir_ / "http-port");
        control_port = first_line(dir_ / "control-port");
    }
    // The child is waited for before its directory goes, so it cannot still be writing there, and
    // no zombie is left.
    ~StubProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    // A copy would signal the same process and delete the same directory a second time.
    StubProcess(const StubProcess&) = delete;
    StubProcess& operator=(const StubProcess&) = delete;

    std::filesystem::path dir() const { return dir_; }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::string http(std::string_view path = "") const {
        return "http://127.0.0.1:" + http_port + std::string(path);
    }
    std::string https(std::string_view path = "") const {
        return "https://localhost:" + https_port + std::string(path);
    }

    // The HTTP status is not reported, so a refusal comes back as its JSON body. A failed transfer
    // is recorded as a test failure, and an answer that is not JSON makes parse throw.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const std::string& body = {}) const {
        CURL* c = curl_easy_init();
        std::string url = "http://127.0.0.1:" + control_port + path, out;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        // curl keeps only the pointer, which is enough because body outlives the transfer.
        if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        // The unary plus turns the lambda into a plain function pointer, which a variadic call
        // needs. Returning fewer bytes than were offered would abort the transfer.
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
        curl_easy_cleanup(c);
        return nlohmann::json::parse(out);
    }

    std::string https_port, http_port, control_port;

  private:
    static std::string first_line(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::string s;
        std::getline(in, s);
        return s;
    }
    static inline int count_ = 0;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace kestrion_cloud_stub
