// The stand-in's own check of version-4 signatures (headers or presigned query), written from
// the algorithm and apart from the client's signer, so that a fault shared by both shows.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "stub.hpp"

namespace kestrion_cloud_stub {

struct IssuedKey {
    std::string secret;
    std::string session_token;  // empty: none
};

// Every access key the stand-in has handed out, by access key id.
class KeyStore {
  public:
    void add(const std::string& access_key_id, IssuedKey key);
    std::optional<IssuedKey> find(const std::string& access_key_id) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, IssuedKey> keys_;
};

struct Verified {
    std::string access_key_id;
    std::string region;
    std::string service;
};

// The request's signer, or the reason the signature is refused.
std::optional<Verified> verify_qsig4(const Request& request, const KeyStore& keys,
                                     std::string& reason);

}  // namespace kestrion_cloud_stub
