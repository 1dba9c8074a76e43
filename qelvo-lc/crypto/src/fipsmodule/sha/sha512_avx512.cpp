// The one- and two-block SHA-512 routines with AVX-512 rotations and three-way XORs in their
// schedules. This
// file alone is built with AVX-512 enabled; it runs only when the capability words report it.
#include "fipsmodule/sha/sha512_x2.hpp"

namespace qelvo_lc {

__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx512(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    sha512x2_blocks<true>(h, in, num);
}

__attribute__((optimize("no-tree-slp-vectorize"))) void sha512_block_data_order_avx512_1(
    uint64_t h[8], const uint8_t* in, std::size_t num) {
    sha512x1_blocks<true>(h, in, num);
}

}  // namespace qelvo_lc
