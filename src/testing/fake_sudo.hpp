// A fake `sudo` first on PATH for the code that makes privileged calls. It records each call's
// arguments and standard input, then runs the scripted fake of the helper it was asked for (found
// by the helper's base name), or fails like a sudo without a rule ("a password is required") when
// none is scripted. Other programs the code looks up on PATH (systemctl, iw, ...) can be faked too.
#pragma once

#include <string>
#include <vector>

#include "testing/fake_programs.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::testing {

class FakeSudo {
 public:
  FakeSudo();  // puts the fakes first on PATH until it goes
  FakeSudo(const FakeSudo&) = delete;
  FakeSudo& operator=(const FakeSudo&) = delete;

  // Scripts the helper named `name` (a base name such as "zentrova-wifi") as dir()/helpers/name: a
  // POSIX sh body that gets the verb and arguments as "$@" and the recorded input on standard input.
  void helper(const std::string& name, const std::string& body);
  // Another fake program first on PATH, run without sudo; its calls are not among calls().
  void program(const std::string& name, const std::string& body);
  // A fixture file dir()/name (name may contain slashes) for helper scripts to read; its path.
  std::string file(const std::string& name, const std::string& text);
  const std::string& dir() const { return files_.path(); }

  // The calls of sudo so far, in the order they started; args are argv[1..]: "-n", the helper, ...
  std::vector<FakeCall> calls() const { return programs_.calls("sudo"); }

 private:
  TempDir files_;
  FakePrograms programs_;
  ScopedPath path_;
};

}  // namespace ztv::testing
