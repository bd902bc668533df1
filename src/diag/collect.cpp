// Collection of the bundle: files and tools run one after another, each bounded, every failure
// written into its section.
#include <unistd.h>

#include <functional>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/process_helper.hpp"
#include "base/strings.hpp"
#include "diag/diag.hpp"
#include "helper/table.hpp"

namespace ztv::diag {

namespace {

std::string fileBody(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) return "not available: " + text.error().text();
  return *text;
}

std::string hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string header(const Options& opts) {
  Time now = Time::now();
  now.nsec = 0;
  // The monotonic clock: a board without a real-time clock sets its wall clock after boot.
  Duration up = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - opts.Started);
  return "Zentrova diagnostics\ncollected: " + formatRFC3339(now) + "\nagent: " + opts.Agent +
         "\nmodel: " + opts.Model + "\nhost: " + hostName() + "\nworker: " + opts.Worker +
         "\nagent uptime: " + formatUptime(up) + "\n";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The text of a command's section: its standard output, or, when it fails, that output and a line
// saying why. A program that is not installed is not run; runIt runs it under the bounded context.
std::string commandText(const Context& ctx, const std::vector<std::string>& argv, Duration limit,
                        const std::function<ProcessResult(const Context&)>& runIt) {
  if (argv.empty()) return "";
  if (!lookPath(argv[0])) return "not available: " + argv[0] + " is not installed";
  Context bounded = ctx.withTimeout(limit);
  std::string out, reason;
  bool timedOut = bounded.done();
  if (timedOut) {
    // The caller's deadline has passed: nothing is started any more.
    reason = bounded.err().text();
  } else {
    ProcessResult r = runIt(bounded);
    if (r.ok()) return r.out;
    out = std::move(r.out);
    timedOut = r.contextEnded || bounded.done();
    reason = std::string(trimSpace(r.err));
    if (reason.empty()) reason = r.error().text();
  }
  bounded.cancel();
  if (timedOut) reason = "timed out: " + reason;
  return out + "\n(" + joined(argv) + " failed: " + reason + ")";
}

std::string privilegedSection(const Context& ctx, const Options& opts) {
  if (opts.HelperReady && !opts.HelperReady(ctx)) {
    return section("privileged sections",
                   "not available: the zentrova-diag helper is missing (image before 0.2.11) or not usable yet");
  }
  // The helper's failures belong in its section with what it printed, so its whole run is asked
  // for rather than the call that turns failures into errors.
  HelperCall call = HelperCall::of(helper::kDiagReport, {}, std::nullopt, opts.Helper);
  Command line = sudoCommand(call.program, call.args);
  std::vector<std::string> argv{line.program};
  argv.insert(argv.end(), line.args.begin(), line.args.end());
  auto report = [&](const Context& bounded) { return opts.HelperCalls->output(bounded, call); };
  return section("privileged sections (zentrova-diag)", commandText(ctx, argv, call.timeout, report));
}

}  // namespace

std::string cmd(const Context& ctx, const std::vector<std::string>& argv, Duration limit) {
  return commandText(ctx, argv, limit, [&](const Context& bounded) {
    return run(bounded, Command{.program = argv[0],
                                .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                .keepLast = true});
  });
}

std::string Collect(const Context& ctx, const Options& opts, const Limits& limits) {
  auto tool = [&](std::vector<std::string> argv) { return cmd(ctx, argv, limits.command); };
  std::string text = header(opts);
  text += section("os-release", fileBody("/etc/os-release"));
  text += section("kernel", tool({"uname", "-a"}));
  text += section("uptime and load", fileBody("/proc/loadavg"));
  text += section("addresses", tool({"ip", "-4", "addr", "show"}));
  text += section("routes", tool({"ip", "route", "show"}));
  text += section("resolv.conf", fileBody("/etc/resolv.conf"));
  text += section("network devices", tool({"nmcli", "-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "dev", "status"}));
  text += section("active connections", tool({"nmcli", "-t", "-f", "NAME,TYPE,DEVICE,STATE", "con", "show", "--active"}));
  text += section("services", tool({"systemctl", "show", "-p", "Id,ActiveState,SubState,NRestarts,ExecMainStartTimestamp",
                                    "ztv-agent.service", "zentrova-kiosk.service", "ssh.service",
                                    "NetworkManager.service", "zentrova-os-update.timer"}));
  text += section("listening sockets", tool({"ss", "-tln"}));
  text += section("disk", tool({"df", "-h", "/", "/boot/firmware"}));
  text += section("memory", tool({"free", "-m"}));
  text += section("cpu temperature (millidegrees)", fileBody("/sys/class/thermal/thermal_zone0/temp"));
  text += section("throttling", tool({"vcgencmd", "get_throttled"}));
  if (!opts.StateDir.empty()) text += section("state directory (names only)", tool({"ls", "-la", opts.StateDir}));
  // std::map keeps its keys in ascending byte order.
  for (const auto& [title, body] : opts.Extra) text += section(title, body);
  if (!opts.Helper.empty() && opts.HelperCalls) text += privilegedSection(ctx, opts);
  return limitBundle(Redact(text));
}

}  // namespace ztv::diag
