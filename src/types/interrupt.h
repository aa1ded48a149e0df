// Stopping a running statement at the host's request (Ctrl-C in Python).
//
// The host installs one hook for the process. Loops that read rows charge
// their work here as they go; every kInterruptPollRows rows on a thread the
// hook is asked whether the statement must stop, and a yes ends the statement
// with interrupted(), through the same error road as any other failure (its
// snapshot released, its writes rolled back).
//
// The hook is called on the engine's own threads too; it decides which
// threads it answers for. Safe to call from any thread.
#pragma once

#include <cstdint>

#include "types/result.h"

namespace orvane {

// Rows of work between two questions to the hook: a question may take a
// host lock, a row costs well under a microsecond.
inline constexpr uint64_t kInterruptPollRows = 16384;

// True when the statement running on the calling thread must stop.
using InterruptHook = bool (*)();

// Installs the process's hook (null: none). Call before statements run.
void set_interrupt_hook(InterruptHook hook);

// The error a stopped statement ends with.
EngineError interrupted();

// Counts `rows` of work on this thread and asks the hook once the count
// passes kInterruptPollRows since the last question.
Status poll_interrupt(uint64_t rows);

// poll_interrupt in its two halves, for a loop that counts a row at a time
// and builds no Status for the rows between two questions: counts `rows`
// and says whether the hook is due a question now (the count then starts
// again) ...
bool interrupt_question_due(uint64_t rows);
// ... and asks it: interrupted() when the statement must stop.
Status ask_interrupt_hook();

}  // namespace orvane
