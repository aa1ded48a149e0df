#include "types/interrupt.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<InterruptHook> g_hook{nullptr};

}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

EngineError interrupted() { return EngineError::unsupported("statement interrupted"); }

Status poll_interrupt(uint64_t rows) {
  thread_local uint64_t since_last = 0;
  since_last += rows;
  if (since_last < kInterruptPollRows) return ok_status();
  since_last = 0;
  const InterruptHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && hook()) return interrupted();
  return ok_status();
}

}  // namespace orvane
