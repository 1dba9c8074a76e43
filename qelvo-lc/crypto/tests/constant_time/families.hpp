// The constant-time check of each family of routines that take secrets. Each runs under valgrind
// memcheck (one CTest entry per family): the library is the build that marks the random
// generator's output secret, so generated keys, nonces and blinding values are secret without
// further marking, and declassifies only what is public by design.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constant_time_util.hpp"
#include "constant_time_validation.hpp"

namespace constant_time {

void check_rsa();
void check_bn_exp();
void check_ec();
void check_dh();
void check_dsa();
void check_curve25519();
void check_ml_dsa();
void check_ml_kem();
void check_aead();

// Public bytes made secret-free in place, after a result has left the library.
template <typename T>
void publish(T& v) {
    declassify(&v, sizeof v);
}

}  // namespace constant_time
