// The ERROR events a thread logs during one call, kept for the caller: an entry point hands the
// reasons of its failure to OpenSSL's error queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrion_sdk_common::logging {

// Collects the text of the ERROR events this thread logs while it lives (only the innermost of
// nested collectors sees them).
class ErrorCollector {
  public:
    ErrorCollector() noexcept;
    ~ErrorCollector();
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;
    // The texts so far, oldest first: the first `capacity` of them.
    std::vector<std::string> take() noexcept;
    void add(std::string_view message) noexcept;

    static constexpr std::size_t capacity = 8;

  private:
    std::vector<std::string> messages_;
    ErrorCollector* outer_;
};

}  // namespace kestrion_sdk_common::logging
