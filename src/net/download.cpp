// A file download streamed into its part and never held in memory, resumed where it was cut.
#include "net/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/fd.hpp"
#include "base/strings.hpp"

namespace ztv::net {

const Error ErrTooLarge("larger than the limit");
const Error ErrPartFile("part file");
const Error ErrStartOver("starting over");

namespace {

constexpr std::size_t kMaxHeaderValue = 256;

// "bytes first-last/total": first and total; none when malformed or the total is unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> contentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = unsignedNumber(v.substr(0, dash));
  auto total = unsignedNumber(v.substr(slash + 1));
  if (!first || !total) return std::nullopt;
  return std::make_pair(*first, *total);
}

// "bytes */total", the length a 416 names.
std::optional<std::uint64_t> unsatisfiedLength(std::string_view v) {
  if (!v.starts_with("bytes */")) return std::nullopt;
  return unsignedNumber(v.substr(8));
}

// An encoded answer (gzip and the like) is decoded on the way in: its bytes are not the
// representation a Range counts in, nor is its Content-Length the stored size.
bool encoded(const HttpHeaders& headers) {
  std::string coding = toLower(headerOf(headers, "content-encoding"));
  return !coding.empty() && coding != "identity";
}

Validators validatorsOf(const HttpHeaders& headers) {
  return {headerOf(headers, "etag"), headerOf(headers, "last-modified")};
}

// The validators a resume sends and compares: each one the part names must be the answer's.
bool sameVersion(const Validators& part, const Validators& answer) {
  return (part.etag.empty() || answer.etag == part.etag) &&
         (part.lastModified.empty() || answer.lastModified == part.lastModified);
}

Error startOver(const std::string& why) { return Error(why, ErrStartOver); }
Error partFile(const std::string& what) { return Error(what + ": " + std::strerror(errno), ErrPartFile); }

// The state of one attempt, shared by the answer and body callbacks.
class Attempt {
 public:
  explicit Attempt(const FileDownload& d) : d_(d) {}
  ~Attempt() { closeFile(); }

  void prepare(std::vector<std::string>& conditions) {
    have_ = d_.resume.any() ? partSize(d_.partPath) : 0;
    if (have_ > 0) {
      conditions.push_back("Range: bytes=" + std::to_string(have_) + "-");
      conditions.push_back("If-Range: " + (!d_.resume.etag.empty() ? d_.resume.etag : d_.resume.lastModified));
      return;
    }
    dropPart();
    if (!d_.revalidate.etag.empty()) conditions.push_back("If-None-Match: " + d_.revalidate.etag);
    if (!d_.revalidate.lastModified.empty()) conditions.push_back("If-Modified-Since: " + d_.revalidate.lastModified);
    revalidating_ = d_.revalidate.any();
  }

  Done onAnswer(long status, const HttpHeaders& headers) {
    if (status == 304 && revalidating_) {
      done_.notModified = true;
      return {};
    }
    bool stored = status == 200 || (status == 206 && have_ > 0);
    if (stored && d_.accept) {
      if (auto st = d_.accept(status, headers); !st) return st;
    }
    if (status == 206 && have_ > 0) return resume(headers);
    if (status == 200) return restart(headers);
    if (status == 416 && have_ > 0) return unsatisfiable(headers);
    return fail(d_.statusError ? d_.statusError(status) : Error("unexpected status " + std::to_string(status)));
  }

  Done onBody(std::string_view piece) {
    if (!fd_.open()) return fail("body without an answer");
    // Counted on the bytes written (decoded ones included), whatever the answer declared.
    if (written_ + piece.size() > d_.maxBytes) {
      dropPart();
      return fail(ErrTooLarge);
    }
    while (!piece.empty()) {
      ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(partFile("write"));
      piece.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return d_.onWritten ? d_.onWritten(written_) : Done{};
  }

  Result<Downloaded> finish(const Result<HttpResult>& res) {
    if (done_.notModified) return done_;
    if (!res) {
      closeFile();
      return fail(res.error());
    }
    if (complete_) return done_;
    if (!fd_.open()) return fail("no answer");
    if (expected_ && written_ != *expected_) {
      dropPart();
      return fail("length mismatch: " + std::to_string(written_) + " bytes of " + std::to_string(*expected_));
    }
    if (::fsync(fd_.get()) != 0) {
      closeFile();
      return fail(std::string("fsync: ") + std::strerror(errno));
    }
    closeFile();
    done_.size = written_;
    return done_;
  }

 private:
  Done resume(const HttpHeaders& headers) {
    auto range = contentRange(headerOf(headers, "content-range"));
    if (!range || range->first != have_) {
      dropPart();
      return fail(startOver("range answer does not continue the part"));
    }
    // An origin that ignored If-Range may send the rest of another version: its validators
    // must be the part's, or the file would be two versions spliced together.
    if (!sameVersion(d_.resume, validatorsOf(headers))) {
      dropPart();
      return fail(startOver("range answer of another version than the part's; starting over"));
    }
    if (encoded(headers)) {
      dropPart();
      return fail(startOver("range answer of an encoded representation; starting over"));
    }
    done_.validators = d_.resume;
    done_.resumed = true;
    expected_ = range->second;
    if (auto st = started(206, headers, true); !st) return st;
    fd_ = Fd(::open(d_.partPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.open()) return fail(std::string("open part: ") + std::strerror(errno));
    written_ = have_;
    return {};
  }

  // A whole answer (also to a Range request whose validator no longer matched): from zero.
  Done restart(const HttpHeaders& headers) {
    dropPart();
    bool decoded = encoded(headers);
    if (!decoded) expected_ = unsignedNumber(headerOf(headers, "content-length"));
    done_.validators = validatorsOf(headers);
    if (auto st = started(200, headers, !decoded && done_.validators.any()); !st) return st;
    fd_ = Fd(::open(d_.partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, d_.mode));
    if (!fd_.open()) return fail(partFile("create part"));
    return {};
  }

  // The part already ends where the file does: it is whole, provided the file is still the
  // part's version. Any other 416 means the part no longer lies within the file.
  Done unsatisfiable(const HttpHeaders& headers) {
    auto length = unsatisfiedLength(headerOf(headers, "content-range"));
    if (length && *length == have_ && sameVersion(d_.resume, validatorsOf(headers))) {
      complete_ = true;
      done_.size = have_;
      done_.validators = d_.resume;
      done_.resumed = true;
      return {};
    }
    dropPart();
    return fail(startOver("range not satisfiable; starting over"));
  }

  Done started(long status, const HttpHeaders& headers, bool resumable) {
    if (!d_.onStart) return {};
    return d_.onStart(Start{status, &headers, status == 206 ? have_ : 0, expected_, done_.validators, resumable});
  }

  void dropPart() {
    closeFile();
    ::unlink(d_.partPath.c_str());
    have_ = 0;
  }

  void closeFile() {
    fd_.reset();
  }

  const FileDownload& d_;
  Downloaded done_;
  Fd fd_;
  std::uint64_t have_ = 0, written_ = 0;
  std::optional<std::uint64_t> expected_;
  bool revalidating_ = false, complete_ = false;
};

}  // namespace

std::uint64_t partSize(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<Downloaded> downloadFile(const Context& ctx, const FileDownload& download, const Transport& transport) {
  Attempt attempt(download);
  HttpRequest req = download.request;
  // One byte over the most that is kept tells a file that is too large from one that fits.
  req.limit = download.maxBytes < std::numeric_limits<std::size_t>::max() ? download.maxBytes + 1 : download.maxBytes;
  // Stored bytes are the representation itself: no encoding is asked for, and one sent all the
  // same is decoded.
  req.acceptEncoding = "identity";
  // Only a stored answer's body is read (a 416's page is not).
  req.wantBody = [](long status) { return status == 200 || status == 206; };
  attempt.prepare(req.conditions);
  req.onAnswer = [&attempt](long status, const HttpHeaders& headers) { return attempt.onAnswer(status, headers); };
  req.sink = [&attempt](std::string_view piece) { return attempt.onBody(piece); };
  return attempt.finish(transport(ctx, req));
}

std::string headerOf(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v.size() <= kMaxHeaderValue && !hasControlCharacters(v) ? v : std::string();
  }
  return {};
}

}  // namespace ztv::net
