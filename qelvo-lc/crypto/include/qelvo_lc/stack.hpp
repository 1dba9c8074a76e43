// The generic pointer stack. Elements are borrowed: the stack frees its array, not them.
#pragma once

#include <cstddef>

namespace qelvo_lc {

using OPENSSL_sk_cmp_func = int (*)(const void** a, const void** b);
using OPENSSL_sk_free_func = void (*)(void* ptr);
using OPENSSL_sk_call_free_func = void (*)(OPENSSL_sk_free_func free_func, void* ptr);

// num counts the elements in use and num_alloc the slots of data. comp receives pointers to
// elements, so a comparison function dereferences once more than its element type suggests.
struct OPENSSL_STACK {
    std::size_t num;
    void** data;
    int sorted;
    std::size_t num_alloc;
    OPENSSL_sk_cmp_func comp;
};

OPENSSL_STACK* OPENSSL_sk_new(OPENSSL_sk_cmp_func comp);
OPENSSL_STACK* OPENSSL_sk_new_null();
std::size_t OPENSSL_sk_num(const OPENSSL_STACK* sk);
void* OPENSSL_sk_value(const OPENSSL_STACK* sk, std::size_t i);
std::size_t OPENSSL_sk_insert(OPENSSL_STACK* sk, void* p, std::size_t where);
std::size_t OPENSSL_sk_push(OPENSSL_STACK* sk, void* p);
void OPENSSL_sk_free(OPENSSL_STACK* sk);
// call_free_func converts free_func back to its real type before the call, since calling through a
// mismatched function pointer type is undefined.
void OPENSSL_sk_pop_free_ex(OPENSSL_STACK* sk, OPENSSL_sk_call_free_func call_free_func,
                            OPENSSL_sk_free_func free_func);
// Copies pointers, not elements, so only one of the two stacks may free them.
OPENSSL_STACK* OPENSSL_sk_dup(const OPENSSL_STACK* sk);

}  // namespace qelvo_lc
