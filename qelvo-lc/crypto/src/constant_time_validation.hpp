// Where the constant-time discipline meets values that are public by design: a padding check's
// verdict, a signature's r and s, a rejected random candidate. The library built for the valgrind
// check (QELVO_LC_CONSTANT_TIME_VALIDATION) tells memcheck about them, and marks the random
// generator's output secret so that key generation and nonces are checked too; every other
// build compiles these to nothing.
#pragma once

#include <cstddef>

#ifdef QELVO_LC_CONSTANT_TIME_VALIDATION
#include <valgrind/memcheck.h>
#define QELVO_LC_CT_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define QELVO_LC_CT_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define QELVO_LC_CT_SECRET(p, n) ((void)(p), (void)(n))
#define QELVO_LC_CT_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace qelvo_lc {

#ifdef QELVO_LC_CONSTANT_TIME_VALIDATION
// Whether the random generator's output is marked secret (the default). The check turns it off
// while it draws public values, such as domain parameters, that are not under test.
void constant_time_validation_set_random_secret(bool secret);
#endif

// v itself, from here on treated as public. Only for values whose disclosure is harmless.
template <typename T>
inline T constant_time_declassify(T v) {
    QELVO_LC_CT_DECLASSIFY(&v, sizeof v);
    return v;
}

}  // namespace qelvo_lc
