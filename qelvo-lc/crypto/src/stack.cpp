/*
 * Implements a growable array of untyped pointers that keeps a count, a capacity, an optional
 * comparison function and a sorted flag. Pushing is an insertion at the end, and insertion is
 * where the array grows. The stack owns its pointer array but not the elements: OPENSSL_sk_free
 * leaves them alone, while OPENSSL_sk_pop_free_ex releases them first.
 */
#include "qelvo_lc/stack.hpp"

#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/stack/stack";
constexpr std::size_t kMinSize = 4;
}  // namespace

OPENSSL_STACK* OPENSSL_sk_new(OPENSSL_sk_cmp_func comp) {
    auto* ret = static_cast<OPENSSL_STACK*>(OPENSSL_zalloc(sizeof(OPENSSL_STACK)));
    if (ret == nullptr) return nullptr;
    ret->data = static_cast<void**>(OPENSSL_calloc(kMinSize, sizeof(void*)));
    if (ret->data == nullptr) {
        OPENSSL_free(ret);
        return nullptr;
    }
    ret->comp = comp;
    ret->num_alloc = kMinSize;
    return ret;
}

OPENSSL_STACK* OPENSSL_sk_new_null() {
    return OPENSSL_sk_new(nullptr);
}

std::size_t OPENSSL_sk_num(const OPENSSL_STACK* sk) {
    return sk == nullptr ? 0 : sk->num;
}

void* OPENSSL_sk_value(const OPENSSL_STACK* sk, std::size_t i) {
    if (sk == nullptr || i >= sk->num) return nullptr;
    return sk->data[i];
}

// Returns the new count, or 0 on failure, in which case the existing contents are unchanged.
std::size_t OPENSSL_sk_insert(OPENSSL_STACK* sk, void* p, std::size_t where) {
    if (sk == nullptr) return 0;
    if (sk->num >= 0x7FFFFFFF) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::overflow, kFile);
        return 0;
    }
    // Grows one slot early: with capacity 4 and three elements, 4 <= 4 holds and the capacity
    // becomes 8 before the fourth is stored.
    if (sk->num_alloc <= sk->num + 1) {
        std::size_t new_alloc = sk->num_alloc << 1;
        std::size_t alloc_size = new_alloc * sizeof(void*);
        // If doubling overflows, either as a count or in bytes, growth falls back to a single
        // slot, which is checked the same way below.
        if (new_alloc < sk->num_alloc || alloc_size / sizeof(void*) != new_alloc) {
            new_alloc = sk->num_alloc + 1;
            alloc_size = new_alloc * sizeof(void*);
        }
        if (new_alloc < sk->num_alloc || alloc_size / sizeof(void*) != new_alloc) return 0;
        auto* data = static_cast<void**>(OPENSSL_realloc(sk->data, alloc_size));
        if (data == nullptr) return 0;
        sk->data = data;
        sk->num_alloc = new_alloc;
    }
    // A position at or past the end appends, so no gap can arise.
    if (where >= sk->num) {
        sk->data[sk->num] = p;
    } else {
        std::memmove(&sk->data[where + 1], &sk->data[where], sizeof(void*) * (sk->num - where));
        sk->data[where] = p;
    }
    sk->num++;
    // The new element may break the order, so the flag is dropped.
    sk->sorted = 0;
    return sk->num;
}

std::size_t OPENSSL_sk_push(OPENSSL_STACK* sk, void* p) {
    return OPENSSL_sk_insert(sk, p, sk->num);
}

void OPENSSL_sk_free(OPENSSL_STACK* sk) {
    if (sk == nullptr) return;
    OPENSSL_free(sk->data);
    OPENSSL_free(sk);
}

void OPENSSL_sk_pop_free_ex(OPENSSL_STACK* sk, OPENSSL_sk_call_free_func call_free_func,
                            OPENSSL_sk_free_func free_func) {
    if (sk == nullptr) return;
    for (std::size_t i = 0; i < sk->num; ++i)
        if (sk->data[i] != nullptr) call_free_func(free_func, sk->data[i]);
    OPENSSL_sk_free(sk);
}

// Shallow copy: both stacks then point to the same elements, so only one of them may free those
// elements.
OPENSSL_STACK* OPENSSL_sk_dup(const OPENSSL_STACK* sk) {
    if (sk == nullptr) return nullptr;
    auto* ret = static_cast<OPENSSL_STACK*>(OPENSSL_zalloc(sizeof(OPENSSL_STACK)));
    if (ret == nullptr) return nullptr;
    ret->data = static_cast<void**>(OPENSSL_memdup(sk->data, sizeof(void*) * sk->num_alloc));
    if (ret->data == nullptr) {
        OPENSSL_free(ret);
        return nullptr;
    }
    ret->num = sk->num;
    ret->sorted = sk->sorted;
    ret->num_alloc = sk->num_alloc;
    ret->comp = sk->comp;
    return ret;
}

}  // namespace qelvo_lc
