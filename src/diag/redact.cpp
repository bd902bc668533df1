// Redaction of secrets before a bundle leaves the device.
#include <re2/re2.h>

#include "diag/diag.hpp"

namespace ztv::diag {

namespace {

// Latin-1 lets every byte be one character, so output that is not valid UTF-8 (a binary file, a
// tool's garbled line) is still searched instead of silently not matching.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& secretAssignments() {
  static const RE2 re(
      R"((?im)^(\s*(?:export\s+)?[A-Za-z0-9_.-]*(?:psk|password|passphrase|passwd|token|secret|api[_-]?key|private[_-]?key)[A-Za-z0-9_.-]*\s*[=:]\s*)(\S.*)$)",
      bytewise());
  return re;
}

const RE2& authorizations() {
  static const RE2 re(R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9+/=._-]{8,})", bytewise());
  return re;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, secretAssignments(), R"(\1<redacted>)");
  RE2::GlobalReplace(&out, authorizations(), R"(\1 <redacted>)");
  return out;
}

}  // namespace ztv::diag
