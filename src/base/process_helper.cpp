// Privileged calls through sudo -n, their error texts and the development-mode lines.
#include "base/process_helper.hpp"

#include "base/strings.hpp"

namespace ztv {

namespace {

std::string masked(std::string text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return text;
  for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
    text.replace(at, secret->size(), "<redacted>");
    at += 10;
  }
  return text;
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
  bool ended = callCtx.done();
  callCtx.cancel();
  if (r.ok()) return std::move(r.out);
  std::string text(trimSpace(r.err));
  if (text.starts_with("error: ")) text.erase(0, 7);
  if (text.empty()) text = r.error.text();
  text = masked(std::move(text), call.secret);
  if (ended) text = "timed out: " + text;
  return fail(std::move(text));
}

Done runAction(const Context& ctx, const Logger& log, bool dev, Duration limit, const std::string& name,
               const std::vector<std::string>& args) {
  if (dev) {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    log.info("dev: would run", {{"cmd", line}});
    return {};
  }
  auto callCtx = ctx.withTimeout(limit);
  ProcessResult r = run(callCtx, Command{.program = name, .args = args, .combined = true});
  callCtx.cancel();
  if (r.ok()) return {};
  log.error("command failed", {{"cmd", name}, {"args", args}, {"out", std::string(trimSpace(r.out))}, {"err", r.error}});
  return fail(r.error);
}

}  // namespace ztv
