#include "types/stack_depth.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>

namespace orvane {
namespace {

// The lowest usable address of this thread's stack (stacks grow down on
// every platform we build for), or 0 when it could not be read.
uintptr_t read_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  size_t guard = 0;
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return 0;
  // The main thread's reported size follows RLIMIT_STACK; a guard page, where
  // the library counts it inside the range, is never usable.
  return reinterpret_cast<uintptr_t>(addr) + guard;
}

// Touches one byte per page of a `bytes` deep stack frame, so the kernel maps
// those pages now; answers the frame's lowest address. Not inlined: the
// frame must really be this large.
[[gnu::noinline]] uintptr_t touch_stack(size_t bytes) {
  auto* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (size_t at = 0; at < bytes; at += 4096) frame[at] = 0;
  return reinterpret_cast<uintptr_t>(frame);
}

// The depth mapped ahead of use: what walks and unwinding reach in practice.
constexpr size_t kMappedStackBytes = size_t{1} << 20;

}  // namespace

void map_thread_stack() {
  thread_local bool mapped = false;
  if (mapped) return;
  mapped = true;
  const size_t room = stack_room();
  if (room == SIZE_MAX || room <= kStackReserveBytes) return;
  const uintptr_t low = touch_stack(std::min(kMappedStackBytes, room - kStackReserveBytes));
  // What had to be taken ahead is the stack's address range, which stays
  // the thread's; the page contents are not needed, so they go back to the
  // system until a walk really reaches that deep (it then takes fresh pages
  // without growing the stack). The pages next to this frame stay.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t from = (low + 4095) & ~uintptr_t{4095};
  const uintptr_t to = here > kStackReserveBytes ? (here - kStackReserveBytes) & ~uintptr_t{4095} : 0;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

EngineError expression_too_deep() { return EngineError::parse("expression nested too deeply", 0); }

size_t stack_room() {
  thread_local const uintptr_t floor = read_stack_floor();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (floor == 0) return SIZE_MAX;
  return here > floor ? here - floor : 0;
}

}  // namespace orvane
