// The thread-exit hook of the per-thread slots, apart from its lock, so that its behaviour when
// the lock cannot be taken can be exercised.
#pragma once

namespace qelvo_lc {

// Runs the registered destructors over a thread's slot array and frees it. `lock_result` is
// what taking the destructor-table lock returned (0 when held).
void thread_local_destructor_locked(void* pointers, int lock_result);

}  // namespace qelvo_lc
