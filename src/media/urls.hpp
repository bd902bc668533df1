// Which URLs the media cache keeps: every http(s) image and video address a desired state can
// show, named on disk by a hash of the URL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/records.hpp"

namespace ztv::media {

// The image and video URLs of the default content and of every schedule, each once, in the
// order they first appear.
std::vector<std::string> MediaURLs(const state::Payload& payload);

// Why url is never fetched (not http or https, no host, the local server at selfAddr, control
// characters); empty when it may be.
std::string Refusal(std::string_view url, std::string_view selfAddr);

// The entry's file name: the URL's SHA-256 in hexadecimal, so no text of the URL reaches a path.
std::string EntryName(std::string_view url);
bool IsEntryName(std::string_view name);

// The URL as logs and reports show it: without user information, query and fragment.
std::string ShownURL(std::string_view url);

}  // namespace ztv::media
