// Locks, once guards and the per-thread slots; platform failures here abort the process.
#pragma once

#include <pthread.h>

namespace qelvo_lc {

// For locks inside heap objects such as RSA: needs CRYPTO_MUTEX_init before use and
// CRYPTO_MUTEX_cleanup before its memory goes.
struct CRYPTO_MUTEX {
    pthread_rwlock_t lock;
};
// Ready from its initializer, so globals can use it without an init call.
struct CRYPTO_STATIC_MUTEX {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
};
using CRYPTO_once_t = pthread_once_t;
#define QELVO_LC_ONCE_INIT PTHREAD_ONCE_INIT

void CRYPTO_MUTEX_init(CRYPTO_MUTEX* lock);
void CRYPTO_MUTEX_lock_read(CRYPTO_MUTEX* lock);
void CRYPTO_MUTEX_lock_write(CRYPTO_MUTEX* lock);
void CRYPTO_MUTEX_unlock_read(CRYPTO_MUTEX* lock);
void CRYPTO_MUTEX_unlock_write(CRYPTO_MUTEX* lock);
void CRYPTO_MUTEX_cleanup(CRYPTO_MUTEX* lock);

void CRYPTO_STATIC_MUTEX_lock_read(CRYPTO_STATIC_MUTEX* lock);
void CRYPTO_STATIC_MUTEX_lock_write(CRYPTO_STATIC_MUTEX* lock);
void CRYPTO_STATIC_MUTEX_unlock_read(CRYPTO_STATIC_MUTEX* lock);
void CRYPTO_STATIC_MUTEX_unlock_write(CRYPTO_STATIC_MUTEX* lock);

// Concurrent callers wait until init has finished. init takes no argument, so its results go into
// globals.
void CRYPTO_once(CRYPTO_once_t* once, void (*init)());

// The values number the per-thread slots from 0. A new slot goes before NUM_OPENSSL_THREAD_LOCALS,
// which must then grow by one, as it is the slot count.
enum thread_local_data_t {
    OPENSSL_THREAD_LOCAL_ERR = 0,
    OPENSSL_THREAD_LOCAL_RAND = 1,
    OPENSSL_THREAD_LOCAL_FIPS_COUNTERS = 2,
    OPENSSL_THREAD_LOCAL_FIPS_SERVICE_INDICATOR_STATE = 3,
    OPENSSL_THREAD_LOCAL_TEST = 4,
    NUM_OPENSSL_THREAD_LOCALS = 5,
};
using thread_local_destructor_t = void (*)(void*);

void* CRYPTO_get_thread_local(thread_local_data_t slot);
// On failure calls destructor(value) itself: the caller never owns value after the call.
int CRYPTO_set_thread_local(thread_local_data_t slot, void* value,
                            thread_local_destructor_t destructor);

}  // namespace qelvo_lc
