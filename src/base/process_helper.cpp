// Privileged calls through sudo -n, their error texts and the pretend back-end of development mode.
#include "base/process_helper.hpp"

#include <algorithm>
#include <string_view>

#include "base/base64.hpp"
#include "base/strings.hpp"

namespace ztv {

namespace {

// The forms in which a helper may echo a secret: as it is, and base64-encoded. Inside a longer
// encoding the secret's bytes can start at any of three positions of a 3-byte group; the other
// two are covered by the encodings of its full groups after its first one or two bytes.
std::vector<std::string> echoForms(const std::string& secret) {
  std::vector<std::string> forms{secret, base64Encode(secret)};
  for (std::size_t skip = 1; skip <= 2 && secret.size() >= skip + 3; ++skip) {
    std::size_t whole = (secret.size() - skip) / 3 * 3;
    forms.push_back(base64Encode(std::string_view(secret).substr(skip, whole)));
  }
  return forms;
}

// The shortest start of a form that is masked on its own (a helper that cut the secret short):
// half of it, but at least 4 and at most 8 bytes; a shorter form only whole.
std::size_t shortestStart(std::size_t size) { return std::clamp<std::size_t>(size / 2, 4, 8); }

// How many leading bytes of `form` the text repeats from `at` on, ignoring ASCII letter case.
std::size_t sameStart(std::string_view text, std::size_t at, std::string_view form) {
  std::size_t n = 0;
  while (n < form.size() && at + n < text.size() && toLower(text[at + n]) == toLower(form[n])) ++n;
  return n;
}

// Masks every echo of the secret: in any letter case, base64-encoded, or cut short. Each step
// either moves one byte or skips a masked echo and compares at most a few bytes per form before
// that, so a long text of near-misses costs little.
std::string masked(std::string_view text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return std::string(text);
  const auto forms = echoForms(*secret);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t echo = 0;
    for (const auto& form : forms) {
      std::size_t n = sameStart(text, at, form);
      if (n == form.size() || n >= shortestStart(form.size())) echo = std::max(echo, n);
    }
    if (echo == 0) {
      out += text[at++];
    } else {
      out += "<redacted>";
      at += echo;
    }
  }
  return out;
}

}  // namespace

Command sudoCommand(const std::string& program, const std::vector<std::string>& args) {
  Command c{.program = "sudo", .args = {"-n", program}};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

Result<std::string> callHelper(const Context& ctx, const HelperCall& call) {
  auto callCtx = ctx.withTimeout(call.timeout);
  Command command = sudoCommand(call.program, call.args);
  if (call.secret) command.input = *call.secret + "\n";
  ProcessResult r = run(callCtx, command);
  // The context's own error (canceled or past its deadline) stays the cause, so a caller still
  // tells a stop from a failure of the helper.
  Error ended = callCtx.err();
  callCtx.cancel();
  if (r.ok()) return std::move(r.out);
  std::string text(trimSpace(r.err));
  if (text.starts_with("error: ")) text.erase(0, 7);
  if (text.empty()) text = r.error().text();
  text = masked(text, call.secret);
  if (ended) return fail(Error("timed out: " + text, ended));
  return fail(Error(std::move(text), r.error()));
}

HelperCall HelperCall::of(const HelperVerb& row, std::vector<std::string> args, std::optional<std::string> secret,
                          std::string_view program) {
  HelperCall c{.program = std::string(program.empty() ? row.program : program),
               .secret = std::move(secret),
               .timeout = row.limit};
  if (!row.verb.empty()) c.args.emplace_back(row.verb);
  c.args.insert(c.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return c;
}

std::string HelperCall::line() const {
  Command c = sudoCommand(program, args);
  std::string out = c.program;
  for (const auto& a : c.args) out += " " + a;
  return out;
}

Helpers::Helpers(bool standIn, Logger log) : standIn_(standIn), log_(std::move(log)) {}

void Helpers::pretend(std::string program, Pretend answer) {
  std::lock_guard lock(mutex_);
  pretends_[std::move(program)] = std::move(answer);
}

bool Helpers::answersFor(std::string_view program) const { return standIn_ && pretendOf(program).has_value(); }

std::optional<Helpers::Pretend> Helpers::pretendOf(std::string_view program) const {
  std::lock_guard lock(mutex_);
  if (auto found = pretends_.find(program); found != pretends_.end()) return found->second;
  return std::nullopt;
}

Result<std::string> Helpers::pretendCall(const Context& ctx, const HelperCall& call, const std::string& line) const {
  if (auto answer = pretendOf(call.program)) return (*answer)(ctx, call);
  log_.info("dev: would run", {{"cmd", line}});
  return std::string();
}

Result<std::string> Helpers::call(const Context& ctx, const HelperCall& call) const {
  return standIn_ ? pretendCall(ctx, call, call.line()) : callHelper(ctx, call);
}

Done Helpers::action(const Context& ctx, const HelperCall& call) const {
  if (standIn_) {
    if (auto out = pretendCall(ctx, call, call.line()); !out) return fail(out.error());
    return {};
  }
  auto callCtx = ctx.withTimeout(call.timeout);
  Command command = sudoCommand(call.program, call.args);
  command.combined = true;
  ProcessResult r = run(callCtx, command);
  Error ended = callCtx.err();
  callCtx.cancel();
  if (r.ok()) return {};
  log_.error("command failed", {{"cmd", command.program},
                                {"args", command.args},
                                {"out", std::string(trimSpace(r.out))},
                                {"err", r.error()}});
  return fail(ended ? Error(r.error().text(), ended) : r.error());
}

ProcessResult Helpers::output(const Context& ctx, const HelperCall& call) const {
  if (standIn_) {
    auto answer = pretendCall(ctx, call, call.line());
    if (answer) return ProcessResult{.out = std::move(*answer), .started = true};
    return ProcessResult{.err = answer.error().text(), .status = fail("exit status 1"), .started = true};
  }
  auto callCtx = ctx.withTimeout(call.timeout);
  Command command = sudoCommand(call.program, call.args);
  if (call.secret) command.input = *call.secret + "\n";
  command.keepLast = true;
  ProcessResult r = run(callCtx, command);
  callCtx.cancel();
  return r;
}

Result<std::string> Helpers::ask(const Context& ctx, const HelperCall& call) const {
  Command command{.program = call.program, .args = call.args};
  if (standIn_) {
    std::string line = command.program;
    for (const auto& a : command.args) line += " " + a;
    return pretendCall(ctx, call, line);
  }
  auto callCtx = ctx.withTimeout(call.timeout);
  ProcessResult r = run(callCtx, command);
  callCtx.cancel();
  if (!r.ok()) return fail(r.error());
  return std::move(r.out);
}

Done Helpers::check(const Context& ctx, const HelperCall& call) const {
  if (auto answer = ask(ctx, call); !answer) return fail(answer.error());
  return {};
}

}  // namespace ztv
