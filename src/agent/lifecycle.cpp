// The orderly end of a session and the abort of a failed start-up.

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "ctxmgr/manager.h"

namespace tidewell::agent {

void Close(Agent& a) {
  if (a.ctx && a.log) {
    journal(a, memory::JournalEntry{.kind = "session", .text = "session end"});
    saveState(a);
  }
  a.unlock.Unlock();
  if (!a.log) return;
  a.log->Infof("tidewell stopped");
  std::ignore = a.log->Close();  // the process ends next; nothing is left to report it to
}

Error fail(Agent& a, Error err) {
  a.unlock.Unlock();
  a.log->Action({{"task", "startup"}, {"action", "bootstrap"}, {"result", "error"},
                 {"error", err.Message()}});
  return err;
}

}  // namespace tidewell::agent
