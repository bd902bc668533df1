// Makes one atomic write of the text given, so that a test can watch its system calls.
#include <cstdio>

#include "base/fs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto written = ztv::fs::writeAtomic(argv[1], argv[2], 0600);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
