// The service manager's notify protocol: readiness, watchdog pets and stopping, sent as datagrams to
// the socket systemd names in NOTIFY_SOCKET. Outside systemd every call does nothing.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ztv::sdnotify {

// Sends one notification ("READY=1", "WATCHDOG=1", "STOPPING=1"); success when there is no socket.
Done send(std::string_view state);

// How often systemd wants a watchdog pet (WATCHDOG_USEC, when WATCHDOG_PID names this process or is
// absent); none when the watchdog is off.
std::optional<Duration> watchdogInterval();

}  // namespace ztv::sdnotify
