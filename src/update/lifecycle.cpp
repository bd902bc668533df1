// The table of the self-update's life.
#include "update/lifecycle.hpp"

#include <array>

namespace ztv::update {

namespace {

using S = State;
using E = Event;

// Each pair of state and event appears at most once, so a lookup has one answer and the order of
// rows carries no meaning. A pair left out is a refusal. Committed and RolledBack have no row
// leaving them, so both are final for the machine. The Transitions test lists every row, so a new
// one must be added there too.
constexpr std::array kTable{
    // A run: from nothing, from an unconfirmed executable (the mark it had is restored when the
    // run fails), or again before the restart into the last one.
    Transition{S::Idle, E::Fetch, S::Downloading},
    Transition{S::Pending, E::Fetch, S::Downloading},
    Transition{S::Installed, E::Fetch, S::Downloading},
    Transition{S::Downloading, E::Cut, S::Downloading},
    Transition{S::Downloading, E::Fetch, S::Downloading},
    Transition{S::Downloading, E::Dropped, S::Idle},
    Transition{S::Downloading, E::Completed, S::Downloaded},
    Transition{S::Downloaded, E::Refused, S::Idle},
    Transition{S::Downloaded, E::Verified, S::Staged},
    Transition{S::Staged, E::Marked, S::Staged},
    Transition{S::Staged, E::InstallFailed, S::Idle},
    Transition{S::Staged, E::Installed, S::Installed},
    // The starts of the new executable, and what ends them.
    Transition{S::Pending, E::Started, S::Pending},
    Transition{S::Pending, E::RolledBack, S::RolledBack},
    Transition{S::Pending, E::RollbackFailed, S::Idle},
    Transition{S::Pending, E::Confirmed, S::Committed},
    Transition{S::Pending, E::CommitFailed, S::Pending},
};

}  // namespace

// The view points at static storage and stays valid for the whole run.
std::span<const Transition> transitions() { return kTable; }

// Scans for the first row matching both fields. An allowed step may keep the state: Staged on
// Marked gives Staged, while Idle on Confirmed gives nullopt. Callers must therefore test for a
// value rather than compare the states.
std::optional<State> next(State from, Event on) {
  for (const auto& t : kTable) {
    if (t.from == from && t.on == on) return t.to;
  }
  return std::nullopt;
}

// With no default case, compilers can warn when a new enumerator lacks its text.
std::string_view name(State s) {
  switch (s) {
    case S::Idle: return "idle";
    case S::Downloading: return "downloading";
    case S::Downloaded: return "downloaded";
    case S::Staged: return "staged";
    case S::Installed: return "installed";
    case S::Pending: return "pending";
    case S::Committed: return "committed";
    case S::RolledBack: return "rolled back";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

// "installed" and "rolled back" are also state names, so the text alone does not tell an event
// from a state.
std::string_view name(Event e) {
  switch (e) {
    case E::Fetch: return "fetch";
    case E::Cut: return "cut";
    case E::Completed: return "completed";
    case E::Dropped: return "dropped";
    case E::Refused: return "refused";
    case E::Verified: return "verified";
    case E::Marked: return "marked";
    case E::Installed: return "installed";
    case E::InstallFailed: return "install failed";
    case E::Started: return "started";
    case E::Confirmed: return "confirmed";
    case E::CommitFailed: return "commit failed";
    case E::RolledBack: return "rolled back";
    case E::RollbackFailed: return "rollback failed";
  }
  return "?";
}

}  // namespace ztv::update
