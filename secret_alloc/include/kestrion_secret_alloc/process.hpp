#pragma once

#include <cstdint>

namespace kestrion_secret_alloc {

// The calling process's id, read from memory the kernel wipes in a child (any fork, whether or
// not it runs the fork handlers), so the steady path of a signature makes no system call to learn
// it; getpid() where the kernel offers no such memory.
std::uint32_t current_process_id() noexcept;

}  // namespace kestrion_secret_alloc
