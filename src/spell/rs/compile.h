// The Rust-syntax procedure front end: one `fn` in a small, deterministic
// subset of Rust, parsed by this module's own parser and compiled into an
// `EmittedProc`. Bindings are block-scoped and shadow; `/` and `%` are the
// truncating integer pair. Every refusal is an Unsupported error positioned
// by line and column (`compile_error("rs", …)`), except the emitter's two
// size limits; a source that does not parse is "syntax error: …" at the
// parser's position.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>

#include "spell/emit/emit.h"
#include "types/result.h"

namespace orvane::spell::rs {

Result<EmittedProc> compile_rust_proc(std::string_view source);

}  // namespace orvane::spell::rs
