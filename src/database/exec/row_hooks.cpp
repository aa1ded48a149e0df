/*
 * Keeps one hooks pointer per thread; a scope saves the previous one and restores it, so scopes
 * must end innermost first.
 */
#include "database/exec/row_hooks.h"

namespace orvane::exec {

namespace {
thread_local const RowHooks* t_hooks = nullptr;
}  // namespace

const RowHooks* row_hooks() { return t_hooks; }

RowHooksScope::RowHooksScope(const RowHooks* hooks) : previous_(t_hooks) { t_hooks = hooks; }
RowHooksScope::~RowHooksScope() { t_hooks = previous_; }

}  // namespace orvane::exec
