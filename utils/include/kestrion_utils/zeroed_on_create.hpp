// Zero-filled C records and scalars for the vendor request builders, which expect every byte
// they do not fill (padding included) to be zero.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace kestrion_utils::zeroed_on_create {

// A new heap instance of the record with every byte zero.
template <typename T>
requires std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>
    std::unique_ptr<T> zeroed_on_create() {
    auto record = std::make_unique<T>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(T));
    return record;
}

// A heap cell holding one C scalar, whose address a builder may take.
template <typename T>
requires std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::int32_t>
class ZeroedOnCreateWrapper {
  public:
    explicit ZeroedOnCreateWrapper(T value) : cell_(zeroed_on_create<T>()) { *cell_ = value; }

    T value() const noexcept { return *cell_; }
    T* get() noexcept { return cell_.get(); }
    const T* get() const noexcept { return cell_.get(); }

  private:
    std::unique_ptr<T> cell_;
};

}  // namespace kestrion_utils::zeroed_on_create
