// Marking of secrets for the valgrind constant-time checks: memcheck reports any branch or
// memory index that depends on memory marked undefined.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdlib>

namespace constant_time {

template <typename T>
void secret(T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <typename T>
void declassify(T* p, std::size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}
inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace constant_time
