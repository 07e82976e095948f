/*
 * Holds one process-wide executor pointer; each scope saves the pointer it replaces, so nested
 * scopes must end in reverse order.
 */
#include "sim/pei/module_call.h"

namespace sim {

namespace {
ModuleExecutor *g_executor = nullptr;
}

ModuleExecutor *CurrentModuleExecutor() { return g_executor; }

ModuleExecutorScope::ModuleExecutorScope(ModuleExecutor *executor) : previous_(g_executor) { g_executor = executor; }
ModuleExecutorScope::~ModuleExecutorScope() { g_executor = previous_; }

}  // namespace sim
