// Per-object extra-data slots (RSA, EC and DSA keys carry one). Nothing registers callbacks or
// stores values in this system, so slots stay empty; the calls keep their contracts all the same.
#pragma once

#include "qelvo_lc/stack.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

struct CRYPTO_EX_DATA {
    OPENSSL_STACK* sk;
};

using CRYPTO_EX_free = void (*)(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int index, long argl,
                                void* argp);

struct CRYPTO_EX_DATA_FUNCS {
    long argl;
    void* argp;
    CRYPTO_EX_free free_func;
};

struct CRYPTO_EX_DATA_CLASS {
    CRYPTO_STATIC_MUTEX lock;
    OPENSSL_STACK* meth;  // of CRYPTO_EX_DATA_FUNCS*
    int num_reserved;
};

void CRYPTO_new_ex_data(CRYPTO_EX_DATA* ad);
void* CRYPTO_get_ex_data(const CRYPTO_EX_DATA* ad, int index);
void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS* ex_data_class, void* obj, CRYPTO_EX_DATA* ad);

}  // namespace qelvo_lc
