/*
 * Keeps application data attached to library objects in a stack of pointers that is looked up by
 * index. A fresh record has no stack, which reads as null at every index. Freeing takes a snapshot
 * of the class's callbacks, runs them while the stored values can still be read, then drops the
 * stack.
 */
#include "qelvo_lc/ex_data.hpp"

#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

void CRYPTO_new_ex_data(CRYPTO_EX_DATA* ad) {
    ad->sk = nullptr;
}

void* CRYPTO_get_ex_data(const CRYPTO_EX_DATA* ad, int index) {
    if (index < 0 || ad->sk == nullptr || static_cast<std::size_t>(index) >= OPENSSL_sk_num(ad->sk))
        return nullptr;
    return OPENSSL_sk_value(ad->sk, static_cast<std::size_t>(index));
}

void CRYPTO_free_ex_data(CRYPTO_EX_DATA_CLASS* ex_data_class, void* obj, CRYPTO_EX_DATA* ad) {
    if (ad->sk == nullptr) return;
    // Callbacks run on a copy taken under the lock, so none runs while it is held.
    CRYPTO_STATIC_MUTEX_lock_read(&ex_data_class->lock);
    OPENSSL_STACK* funcs =
        ex_data_class->meth != nullptr ? OPENSSL_sk_dup(ex_data_class->meth) : nullptr;
    CRYPTO_STATIC_MUTEX_unlock_read(&ex_data_class->lock);
    const std::size_t n = OPENSSL_sk_num(funcs);
    for (std::size_t i = 0; i < n; ++i) {
        auto* f = static_cast<CRYPTO_EX_DATA_FUNCS*>(OPENSSL_sk_value(funcs, i));
        // Registered callbacks are numbered after the reserved slots: with num_reserved 1, the
        // callback at i = 2 serves index 3.
        const int index = static_cast<int>(i) + ex_data_class->num_reserved;
        if (f != nullptr && f->free_func != nullptr)
            f->free_func(obj, CRYPTO_get_ex_data(ad, index), ad, index, f->argl, f->argp);
    }
    OPENSSL_sk_free(funcs);
    // Must follow the loop, since the callbacks are handed ad and values read from this stack.
    OPENSSL_sk_free(ad->sk);
    ad->sk = nullptr;
}

}  // namespace qelvo_lc
