// The one download path of files: the body goes into a part on disk as it arrives, and a part
// cut short is resumed with a Range request that its validators guard (If-Range), so that two
// versions of a file are never spliced together. The caller keeps the part's record (its own
// file format) and adds its own rules through the hooks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace ztv::net {

// What names one version of a file: a part is resumed only while the origin still names it so.
struct Validators {
  std::string etag;
  std::string lastModified;
  bool any() const { return !etag.empty() || !lastModified.empty(); }
};

// The answer whose body is about to be stored, told to the caller before any of it.
struct Start {
  long status = 0;                     // 200: from zero; 206: continues the part
  const HttpHeaders* headers = nullptr;
  std::uint64_t offset = 0;            // bytes of the part kept
  std::optional<std::uint64_t> total;  // the whole file's size, when the answer declares it
  Validators validators;               // as the answer names its version (200) or the part's (206)
  bool resumable = false;              // a cut of this answer can be resumed (validators, no encoding)
};

// One attempt of a download into partPath.
struct FileDownload {
  // The caller's request: url, time-outs, trust, shownURL, onConnect. The download sets its
  // conditions, encoding, limit, onAnswer and sink.
  HttpRequest request;
  std::string partPath;  // created with mode, never through a link
  mode_t mode = 0600;
  Validators resume;      // the part's, as the caller recorded them; none: the part is dropped
  Validators revalidate;  // of a complete copy: asked conditionally, and a 304 is notModified
  std::uint64_t maxBytes = 0;  // more bytes than this fail with ErrTooLarge and drop the part
  // Called first for an answer whose body would be stored (200, or a 206 to a resume): an error
  // ends the download, the part as it was.
  std::function<Done(long status, const HttpHeaders& headers)> accept;
  // Called once the answer is known to be stored, before its first byte (a 200 has dropped the
  // old part by then): the caller records the new part's validators here.
  std::function<Done(const Start& start)> onStart;
  // Called after each piece written, with the part's size: an error ends the download, keeping
  // the part.
  std::function<Done(std::uint64_t size)> onWritten;
  // The error of an answer that is neither stored nor a 304 nor a 416; null: "unexpected status N".
  std::function<Error(long status)> statusError;
};

struct Downloaded {
  bool notModified = false;  // the complete copy is still current; the part is untouched
  std::uint64_t size = 0;    // otherwise the part is the whole file, flushed to the storage
  Validators validators;     // of the file in the part
  bool resumed = false;      // the part was continued, not started over
};

// More bytes than maxBytes arrived; the part is gone.
extern const Error ErrTooLarge;
// The part could not be created or written; the text says why.
extern const Error ErrPartFile;
// The origin answered another version than the part's, or a range that does not continue it:
// the part is gone and the next attempt starts from zero.
extern const Error ErrStartOver;

// Carries one HTTP request: httpDo, or a source that adds settings of its own (trust, time-outs).
using Transport = std::function<Result<HttpResult>(const Context& ctx, const HttpRequest& req)>;

// One attempt. A part with validators is continued (Range + If-Range); a 200 starts it over; a 206
// of another version or at another offset drops it (ErrStartOver); a 416 whose length is the
// part's completes it, another drops it (ErrStartOver). Identity encoding is asked for; an
// encoded answer is decoded and cannot be resumed. A failure keeps the part unless it says
// otherwise; a length that differs from the declared one drops it.
Result<Downloaded> downloadFile(const Context& ctx, const FileDownload& download, const Transport& transport = httpDo);

// The size of the regular file at path, never through a link; 0 when there is none.
std::uint64_t partSize(const std::string& path);
// The value of a header of the answer (names in lower case), or "" when it is missing, longer than
// 256 bytes or holds control characters: what a hook may compare or log.
std::string headerOf(const HttpHeaders& headers, std::string_view name);

}  // namespace ztv::net
