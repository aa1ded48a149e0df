// The one depth guard of every recursive walk over syntax and bound trees.
//
// A walker that recurses in proportion to its input asks, at each level,
// whether the calling thread's machine stack still has room; when it does not
// the walker fails with its own "too deep" error instead of overflowing the
// stack and killing the host process. The room is measured against the
// thread's real stack (its bounds read once per thread from the thread
// library), so a host thread started with a 256 KiB stack is as safe as the
// main thread with 8 MiB.
//
// Safe to call from any thread; the bounds are cached per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types/result.h"

namespace orvane {

// What a walker keeps in reserve below its check: room for the frames of the
// deepest non-recursive call it makes between two checks (formatting an
// error, an allocation, a comparison) and for unwinding.
inline constexpr size_t kStackReserveBytes = size_t{64} << 10;

// Bytes of machine stack left below the caller's frame on this thread, or
// SIZE_MAX when the thread's bounds cannot be read.
size_t stack_room();

// True when fewer than `reserve` bytes remain: the caller must not recurse.
inline bool stack_exhausted(size_t reserve = kStackReserveBytes) { return stack_room() < reserve; }

// Stack one level of the deepest walk over a tree takes (copying it, binding
// it, lowering it), with room to spare: a tree is only as tall as its
// thread's stack can walk.
inline constexpr size_t kStackBytesPerTreeLevel = 1024;

// True when the calling thread's stack can walk a tree `levels` tall after
// keeping the reserve.
inline bool stack_holds_levels(uint64_t levels) {
  return stack_room() >= kStackReserveBytes + levels * kStackBytesPerTreeLevel;
}

// The refusal of a SQL text whose tree is too deep for a walk after parsing:
// the parser's nesting error, at the start of the text.
EngineError expression_too_deep();

// One level of a walker over SQL syntax or bound trees: expression_too_deep()
// when the stack has no room for it.
inline Status enter_expression_level() {
  if (stack_exhausted()) return expression_too_deep();
  return ok_status();
}

}  // namespace orvane
