/*
 * Prints the failed condition and its source label to stderr, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"

namespace qelvo_lc::cipher_internal {

void assert_fail(const char* what, const char* source) {
    std::fprintf(stderr, "%s: assertion failed: %s\n", source, what);
    std::abort();
}

}  // namespace qelvo_lc::cipher_internal
