// Which schedule is live at an instant, and whether the screen hours have the screen on.
#pragma once

#include <chrono>
#include <string_view>

#include "state/records.hpp"

namespace ztv::state {

// Minute of the day (0..1439) of a strict "HH:MM" text, else fallback.
int clock(std::string_view text, int fallback);

// Whether the schedule's daily window covers now, read in its zone (UTC when empty or unknown).
bool scheduleLive(std::chrono::system_clock::time_point now, const Schedule& s);

// Whether the settings give screen hours at all: both an on and an off time.
bool hasScreenHours(const Settings& s);

// Whether the screen hours of the settings have the screen on at now, read in the settings'
// zone (the device's local zone when empty or unknown). Without both times it is always on.
bool screenHoursOn(std::chrono::system_clock::time_point now, const Settings& s);

}  // namespace ztv::state
