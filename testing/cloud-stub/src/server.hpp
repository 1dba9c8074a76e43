// The stand-in's listeners on 127.0.0.1 with kernel-chosen ports: HTTPS and plain HTTP for the
// service routes, plain HTTP for the control interface.
#pragma once

#include <cstdint>
#include <memory>

#include "pki.hpp"
#include "stub.hpp"

namespace kestrion_cloud_stub {

class Server {
  public:
    struct Options {
        int min_tls = 0x0303;  // TLS 1.2
        int max_tls = 0x0304;  // TLS 1.3
    };
    Server(Routes& routes, const Pki& pki, const Options& options);
    ~Server();
    std::uint16_t https_port() const;
    std::uint16_t http_port() const;
    std::uint16_t control_port() const;
    void run();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrion_cloud_stub
