#pragma once
// A number of a document format: unsigned, negative or floating.

#include <cstdint>
#include <variant>

namespace qelvo_vennic_types {

struct PosInt {
    std::uint64_t value;
    bool operator==(const PosInt&) const = default;
};
struct NegInt {
    std::int64_t value;
    bool operator==(const NegInt&) const = default;
};
struct Float {
    double value;
    bool operator==(const Float&) const = default;
};
using Number = std::variant<PosInt, NegInt, Float>;

}  // namespace qelvo_vennic_types
