/*
 * Helpers are scripts in files_ that the fake `sudo` looks up anew on each call, so a test may add
 * or replace one after construction, while FakePrograms does the recording.
 */
#include "testing/fake_sudo.hpp"

#include "base/fs.hpp"

namespace ztv::testing {

namespace {

// The input is recorded before this runs and is standard input again by then.
std::string sudoScript(const std::string& helpers) {
  // `sudo -n /opt/zentrova-wifi scan` runs helpers/zentrova-wifi with "scan", and exec passes on
  // its exit status. Status 90 marks a call without -n, 1 a helper that is not scripted.
  return "[ \"$1\" = -n ] || { echo 'fake sudo: -n missing' >&2; exit 90; }\n"
         "shift\n"
         "h='" + helpers + "'/\"$(basename \"$1\")\"\n"
         "shift\n"
         "[ -x \"$h\" ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
         "exec \"$h\" \"$@\"";
}

bool writeUnder(const TempDir& dir, const std::string& name, std::string_view text, mode_t mode) {
  std::string path = dir.file(name);
  return fs::mkdirAll(fs::dirName(path), 0755) && replaceFile(path, text, mode);
}

}  // namespace

FakeSudo::FakeSudo() : files_("ztv-fakesudo"), path_(programs_) {
  programs_.add("sudo", sudoScript(files_.file("helpers")), /*recordInput=*/true);
}

void FakeSudo::helper(const std::string& name, const std::string& body) {
  writeUnder(files_, "helpers/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

void FakeSudo::program(const std::string& name, const std::string& body) { programs_.add(name, body); }

std::string FakeSudo::file(const std::string& name, const std::string& text) {
  writeUnder(files_, name, text, 0644);
  return files_.file(name);
}

}  // namespace ztv::testing
