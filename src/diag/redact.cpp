// Redaction of secrets before a bundle leaves the device: the two substitutions every bundle has
// always had, then a pass for the forms of secrets they miss.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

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

// A name that marks its value as a secret: one of the words anywhere in it, or "pass" and "pwd"
// as a whole part of it (db_pass, PWD, smtp.pass-file; not bypass or passed).
const std::string kSecretName =
    R"((?:[A-Za-z0-9_.-]*(?:psk|password|passphrase|passwd|token|secret|api[_-]?key|private[_-]?key|cookie|credential)[A-Za-z0-9_.-]*)"
    R"(|(?:[A-Za-z0-9_.-]*[_.-])?(?:pass|pwd)(?:[_.-][A-Za-z0-9_.-]*)?))";

// One substitution of the extra pass.
struct Rule {
  std::unique_ptr<RE2> re;
  const char* replacement;
};

const std::vector<Rule>& extraRules() {
  static const auto* rules = [] {
    auto* r = new std::vector<Rule>;
    auto add = [&](const std::string& expression, const char* replacement) {
      r->push_back(Rule{std::make_unique<RE2>(expression, bytewise()), replacement});
    };
    // Private keys in PEM form: whole blocks, the start of a block whose end was cut off, and the
    // end of a block whose start was cut off (a section keeps only its last bytes).
    add(R"((?s)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----).*?(-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----))",
        "\\1\n<redacted>\n\\2");
    add(R"((?m)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----)(?:\r?\n(?:[A-Za-z0-9+/=]*|[A-Za-z-]+: .*)\r?$)+)",
        "\\1\n<redacted>");
    add(R"((?m)(?:^[A-Za-z0-9+/=]+\r?\n)+(-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----))", "<redacted>\n\\1");
    // JSON members with a secret name: "psk": "…".
    add(R"re((?i)("(?:)re" + kSecretName + R"re()"\s*:\s*")(?:[^"\\\n]|\\.)*")re", "\\1<redacted>\"");
    // Authorization headers of any scheme (Token, Digest, …): the scheme stays, the rest goes, up
    // to a closing quote of the line around it.
    add(R"((?i)\b((?:Proxy-)?Authorization[ \t]*:[ \t]*)([A-Za-z][A-Za-z0-9._-]*[ \t]+)?\S(?:.*[^\s'"])?)",
        "\\1\\2<redacted>");
    // The password of a URL: https://user:pw@host.
    add(R"((?i)\b([a-z][a-z0-9+.-]*://[^\s/?#@:]*:)[^\s/?#@]+@)", "\\1<redacted>@");
    // Settings with a secret name anywhere in a line, whatever comes before the name: wifi: psk=X,
    // Environment=ZTV_TOKEN=X, ?access_token=X, Cookie: X, pass=X, pwd: X. The value goes to the
    // end of the line, like the assignments above.
    add(R"((?im)((?:^|[^A-Za-z0-9_.-]))" + kSecretName + R"([ \t]*[=:][ \t]*)[^\s].*)", "\\1<redacted>");
    // Settings whose value follows a blank: wpa-psk X in /etc/network/interfaces.
    add(R"((?im)\b(wpa[_-](?:psk|passphrase|password)[ \t]+)[^\s=:].*)", "\\1<redacted>");
    return r;
  }();
  return *rules;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, secretAssignments(), R"(\1<redacted>)");
  RE2::GlobalReplace(&out, authorizations(), R"(\1 <redacted>)");
  for (const auto& rule : extraRules()) RE2::GlobalReplace(&out, *rule.re, rule.replacement);
  return out;
}

}  // namespace ztv::diag
