#include "types/interrupt.h"

#include <atomic>

namespace orvane {
namespace {

std::atomic<InterruptHook> g_hook{nullptr};

}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

EngineError interrupted() { return EngineError::unsupported("statement interrupted"); }

bool interrupt_question_due(uint64_t rows) {
  thread_local uint64_t since_last = 0;
  // One read and one write of the thread's count: each place it is named
  // looks the thread's storage up again.
  const uint64_t count = since_last + rows;
  const bool due = count >= kInterruptPollRows;
  since_last = due ? 0 : count;
  return due;
}

Status ask_interrupt_hook() {
  const InterruptHook hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr && hook()) return interrupted();
  return ok_status();
}

Status poll_interrupt(uint64_t rows) {
  if (interrupt_question_due(rows)) return ask_interrupt_hook();
  return ok_status();
}

}  // namespace orvane
