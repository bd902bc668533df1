// Bounds on what the browser can make the player hold or repeat: texts end up in the player
// status, which goes out with every heartbeat, and in log lines; ids and their numbers are kept
// in memory. None may grow with what a peer chooses to send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ztv::player {

inline constexpr std::size_t kMaxPeerText = 256;     // one value from the browser (a realm, an address, a reply's error)
inline constexpr std::size_t kMaxStatusText = 1024;  // the player's last error
inline constexpr std::size_t kMaxSessionId = 128;    // the browser's session ids are 32 characters
inline constexpr std::size_t kMaxSessions = 256;     // attached frames and pages remembered at once
inline constexpr std::size_t kMaxAttempts = 1000;    // challenges answered with credentials, remembered

// s itself when it fits in max bytes, else its longest prefix that ends on a character boundary
// followed by "…". Never splits a UTF-8 sequence.
std::string clip(std::string_view s, std::size_t max);

}  // namespace ztv::player
