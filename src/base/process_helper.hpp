// Privileged calls: every helper program and system action runs as "sudo" "-n" program args,
// without a shell, under its own time-out. The device's helpers, their verbs and their limits are
// rows of one table (helper/table.hpp), and Helpers is the one call that runs them. Development
// mode is a pretend back-end behind that call: nothing runs, and this is the one place that writes
// "dev: would run".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace ztv {

// One privileged operation: the program it runs (the default path; tests point some elsewhere),
// its verb (the first argument; empty for none) and its time limit.
struct HelperVerb {
  std::string_view program;
  std::string_view verb;
  Duration limit;
};

// One call of a helper program: "sudo" "-n" program args...
struct HelperCall {
  std::string program;             // the helper's absolute path
  std::vector<std::string> args;   // the verb and its arguments
  std::optional<std::string> secret;  // a key, fingerprint or password: one line on standard input
  Duration timeout{};

  // The call of a row: its verb and then args, under the row's limit; program, when given, in
  // place of the row's (tests point a helper elsewhere).
  static HelperCall of(const HelperVerb& row, std::vector<std::string> args = {},
                       std::optional<std::string> secret = std::nullopt, std::string_view program = {});
  // The command line as it is run, words joined by blanks.
  std::string line() const;
};

// The command line of a privileged call, as it is run.
Command sudoCommand(const std::string& program, const std::vector<std::string>& args);

// callHelper runs the call and gives its standard output. On failure the error text is standard
// error trimmed with one leading "error: " removed, else the process's own description, with
// "timed out: " in front when the call's context ended (its time-out or the caller's context).
// The error keeps its cause: the context's error when it ended (so is(err, ErrCanceled) tells a
// stop), else the process's own. The secret never reaches the argument vector, and is masked in
// the error text should a helper echo it back, even upper-cased, base64-encoded or cut short.
Result<std::string> callHelper(const Context& ctx, const HelperCall& call);

// The one way the agent makes a privileged call. One is made at start-up, with the real back-end
// (sudo) or the development stand-in, and handed to every component that calls a helper; no
// component asks which it got.
class Helpers {
 public:
  // A pretend helper of development mode: answers a call as the real helper would.
  using Pretend = std::function<Result<std::string>(const Context&, const HelperCall&)>;

  // standIn selects the development back-end: nothing runs; a call goes to the pretend helper of
  // its program, or else is logged as "dev: would run" with its command line and succeeds with no
  // output. Otherwise every call runs through sudo -n.
  Helpers(bool standIn, Logger log);

  // Gives the stand-in the pretend helper behind program. Each component registers its own while
  // it is built; the real back-end never asks them.
  void pretend(std::string program, Pretend answer);
  // Whether the back-end answers for program itself, without running anything: the stand-in with
  // a pretend helper for it. Such a helper is usable without a try.
  bool answersFor(std::string_view program) const;

  // A helper's answer: its standard output, or the error callHelper describes.
  Result<std::string> call(const Context& ctx, const HelperCall& call) const;
  // A whole-system action: output and error combined; a failure is logged as "command failed"
  // with the trimmed output and returned as the process's own error (no "timed out: " prefix; the
  // context's error stays its cause when the limit or the caller ended it).
  Done action(const Context& ctx, const HelperCall& call) const;
  // The whole run of a helper, for a caller that shows what it printed also when it failed (the
  // diagnostics bundle); output past the cap keeps its newest bytes. The stand-in's answer is the
  // output of a run that succeeded; its error the standard error of one that exited with status 1.
  ProcessResult output(const Context& ctx, const HelperCall& call) const;
  // A read that needs no rights: its program runs as it is, without sudo, under the call's limit,
  // and its standard output after exit status 0 is the answer. The stand-in asks the pretend
  // helper of its program.
  Result<std::string> ask(const Context& ctx, const HelperCall& call) const;
  // ask for a check whose exit status is its answer (0 is yes).
  Done check(const Context& ctx, const HelperCall& call) const;

 private:
  std::optional<Pretend> pretendOf(std::string_view program) const;
  Result<std::string> pretendCall(const Context& ctx, const HelperCall& call, const std::string& line) const;

  bool standIn_;
  Logger log_;
  mutable std::mutex mutex_;  // guards pretends_: components register while others may call
  std::map<std::string, Pretend, std::less<>> pretends_;
};

}  // namespace ztv
