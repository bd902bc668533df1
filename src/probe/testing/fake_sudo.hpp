// Test support: a fake `sudo` first on PATH. It records each call's arguments and standard input,
// then runs the scripted fake of the helper it was asked for (by the helper's base name), or
// fails like a sudo without a rule ("a password is required") when no fake is scripted.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ztv::fake {

struct SudoCall {
  std::vector<std::string> args;  // argv[1..] of sudo: "-n", the helper, the verb, ...
  std::string input;              // what arrived on standard input
};

class FakeSudo {
 public:
  FakeSudo() {
    char tmpl[] = "/tmp/ztv-fake-sudo-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/helpers");
    std::filesystem::create_directories(dir_ + "/calls");
    write(dir_ + "/bin/sudo",
          "#!/bin/sh\n"
          "d='" + dir_ + "'\n"
          "n=\"$(date +%s%N)-$$\"\n"
          "printf '%s\\0' \"$@\" > \"$d/calls/$n.args.tmp\"\n"
          "cat > \"$d/calls/$n.input\"\n"
          "mv \"$d/calls/$n.args.tmp\" \"$d/calls/$n.args\"\n"
          "[ \"$1\" = -n ] || { echo 'fake sudo: -n missing' >&2; exit 90; }\n"
          "shift\n"
          "h=\"$d/helpers/$(basename \"$1\")\"\n"
          "shift\n"
          "[ -x \"$h\" ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
          "exec \"$h\" \"$@\" < \"$d/calls/$n.input\"\n");
    const char* old = ::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
  }
  ~FakeSudo() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeSudo(const FakeSudo&) = delete;
  FakeSudo& operator=(const FakeSudo&) = delete;

  // Scripts the helper named `name` (a base name such as "zentrova-wifi"): a POSIX sh body that
  // gets the verb and arguments as "$@" and the recorded input on standard input.
  void helper(const std::string& name, const std::string& body) { write(dir_ + "/helpers/" + name, "#!/bin/sh\n" + body + "\n"); }
  // Another fake program first on PATH (such as systemctl, iw or vcgencmd), run without sudo.
  void program(const std::string& name, const std::string& body) { write(dir_ + "/bin/" + name, "#!/bin/sh\n" + body + "\n"); }
  // A fixture file the helper scripts can print: "$FAKE/name".
  std::string file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    write(dir_ + "/" + name, text, 0644);
    return dir_ + "/" + name;
  }
  const std::string& dir() const { return dir_; }

  std::vector<SudoCall> calls() const {
    std::vector<SudoCall> out;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/calls")) {
      auto file = e.path().filename().string();
      if (file.ends_with(".args")) names.push_back(file.substr(0, file.size() - 5));
    }
    std::sort(names.begin(), names.end());  // start times of equal length: their order
    for (const auto& name : names) {
      std::ifstream args(dir_ + "/calls/" + name + ".args", std::ios::binary);
      SudoCall call;
      std::string word;
      while (std::getline(args, word, '\0')) call.args.push_back(word);
      std::ifstream in(dir_ + "/calls/" + name + ".input", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      call.input = ss.str();
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  static void write(const std::string& path, const std::string& text, mode_t mode = 0755) {
    std::ofstream(path + ".new", std::ios::binary) << text;
    ::chmod((path + ".new").c_str(), mode);
    std::filesystem::rename(path + ".new", path);
  }
  std::string dir_;
  std::string oldPath_;
};

}  // namespace ztv::fake
