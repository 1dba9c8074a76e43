// The bytes a request builder signs. The path that answers at once builds its request before the
// call returns, so it only looks at the caller's bytes (a view stays a view when moved, as the
// builder is handed down); every copy of a builder, as the waiting path keeps one, owns its own.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace provider_orvo::session {

class RequestBytes {
  public:
    // A view of bytes that outlive every use of this object (not of its copies).
    static RequestBytes borrowed(std::span<const std::uint8_t> bytes) {
        return RequestBytes(bytes);
    }
    explicit RequestBytes(std::vector<std::uint8_t> bytes)
        : owned_(std::move(bytes)), view_(owned_), owns_(true) {}
    RequestBytes(const RequestBytes& other)
        : owned_(other.view_.begin(), other.view_.end()), view_(owned_), owns_(true) {}
    RequestBytes(RequestBytes&& other) noexcept
        : owned_(std::move(other.owned_)),
          view_(other.owns_ ? std::span<const std::uint8_t>(owned_) : other.view_),
          owns_(other.owns_) {}
    RequestBytes& operator=(const RequestBytes&) = delete;
    RequestBytes& operator=(RequestBytes&&) = delete;

    std::span<const std::uint8_t> view() const noexcept { return view_; }

  private:
    explicit RequestBytes(std::span<const std::uint8_t> bytes) : view_(bytes) {}
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> view_;
    bool owns_ = false;
};

}  // namespace provider_orvo::session
