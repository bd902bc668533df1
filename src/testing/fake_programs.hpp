// Outside programs faked at the process boundary: small shell scripts in a temporary directory that
// is put first on PATH, each recording its arguments (and, if asked, its standard input) before it
// does what the test scripted. The code under test runs them exactly as it would run the real ones.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"

namespace ztv::testing {

struct FakeCall {
  std::string program;            // the name it was called by
  std::vector<std::string> args;  // argv[1..]
  std::string input;              // standard input, when the program records it
};

class FakePrograms {
 public:
  FakePrograms();
  // Writes an executable `name` whose body is POSIX sh run after the call is recorded, with "$@"
  // as given; the default body succeeds silently. Replaces an earlier fake of the same name.
  // recordInput saves standard input before the body runs (the body then reads the saved copy):
  // only for programs whose caller closes their input, or the fake waits for it.
  bool add(std::string_view name, std::string_view body = "exit 0", bool recordInput = false);

  const std::string& dir() const { return bin_.path(); }
  // dir() followed by the PATH of this process: the value a child's PATH should have.
  std::string path() const;
  // Every call so far, in the order they started; only those of one program with a name.
  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> calls(std::string_view program) const;

 private:
  TempDir bin_;
  TempDir records_;
};

// Writes a whole file under another name and renames it into place, unsynced (test files only): a
// fake is never run or read half-written, and no descriptor stays open for writing, which would
// make exec fail with "text file busy".
bool replaceFile(const std::string& path, std::string_view text, mode_t mode);

// Sets PATH for this whole process while it lives and puts the old value back afterwards. Set it
// before the code under test starts threads: the environment is not safe to change while another
// thread may read it.
class ScopedPath {
 public:
  explicit ScopedPath(const FakePrograms& fakes);
  explicit ScopedPath(const std::string& value);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace ztv::testing
