// The orderly end of a session and the abort of a failed start-up.

#include "agent/agent_internal.h"
#include "audit/logger.h"
#include "ctxmgr/manager.h"

namespace tidewell::agent {

void Close(Session& s) {
  if (s.history && s.log) {
    journal(s, memory::JournalEntry{.kind = memory::JournalKind::Session, .text = "session end"});
    saveState(s);
  }
  s.instanceLock.Unlock();
  if (!s.log) return;
  s.log->Infof("tidewell stopped");
  std::ignore = s.log->Close();  // the process ends next; nothing is left to report it to
}

Error fail(Session& s, Error err) {
  s.instanceLock.Unlock();
  s.log->Action({{"task", "startup"},
                 {"action", "bootstrap"},
                 {"result", "error"},
                 {"error", err.Message()}});
  return err;
}

}  // namespace tidewell::agent
