// The life of a self-update as one state machine: every step of a run (download, checks,
// install), of a start and of a session's confirmation is one transition of the table below.
// Between runs the state is what the files show (update-pending), so a process killed at any
// step finds the right state again at its next start.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ztv::update {

enum class State {
  Idle,         // nothing pending; no run under way
  Downloading,  // the executable arrives in its staging file (a part a later run can resume)
  Downloaded,   // the whole file is in the staging file, not yet checked
  Staged,       // digest and signature checked; the pending mark goes down next, then the install
  Installed,    // this process installed it: the agent restarts into it
  Pending,      // running a new executable that no session has confirmed yet; its starts counted
  Committed,    // a session confirmed it: the previous executable dropped, the mark removed
  RolledBack,   // too many starts without a confirmation: the previous executable is back and
                // the process ends with exit status 3
};

enum class Event {
  Fetch,           // a run starts (or goes on) downloading
  Cut,             // the download stopped short; a part it can resume stays on disk
  Completed,       // the whole file is on the storage
  Dropped,         // the download failed for good (nothing of it left but a resumable part)
  Refused,         // digest or signature mismatch: the file is removed
  Verified,        // digest and signature match
  Marked,          // update-pending holds 0: the executable may change now
  Installed,       // the executable is replaced (the previous one kept)
  InstallFailed,   // the install or its mark failed: the staged file removed, the mark restored
  Started,         // a start of an unconfirmed executable is counted
  Confirmed,       // a session is established: commit, then the mark goes
  CommitFailed,    // the commit failed: the mark stays, the next session tries again
  RolledBack,      // the fourth start restored the previous executable
  RollbackFailed,  // no previous executable could be restored: the new one stays, unmarked
};

struct Transition {
  State from;
  Event on;
  State to;
};

// Every allowed transition. A failed run ends in Idle, which then reads the files again: an
// earlier update whose mark was kept is still Pending.
std::span<const Transition> transitions();

// The state after from on event; none when the event is not allowed there (a confirmation
// while this process's own install waits for its restart, for instance).
std::optional<State> next(State from, Event on);

std::string_view name(State s);
std::string_view name(Event e);

}  // namespace ztv::update
