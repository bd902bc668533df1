// JSON forms of the desired-state records. Decoding is lenient: every member that decodes is
// taken even when a sibling has the wrong type, and the first error is reported for whoever cares.
#include "state/records.hpp"

namespace ztv::state {

Done decode(const json::Node& n, Content& v) {
  return json::Fields(n)("id", v.ID)("name", v.Name)("type", v.Type)("config", v.Config).status();
}

Done decode(const json::Node& n, Schedule& v) {
  return json::Fields(n)("id", v.ID)("name", v.Name)("days", v.Days)("start_time", v.StartTime)(
             "end_time", v.EndTime)("timezone", v.Timezone)("priority", v.Priority)("content", v.Content)
      .status();
}

Done decode(const json::Node& n, Payload& v) {
  return json::Fields(n)("default", v.Default)("schedules", v.Schedules)("source", v.Source).status();
}

Done decode(const json::Node& n, Settings& v) {
  return json::Fields(n)("rotation", v.Rotation)("refresh_seconds", v.RefreshSeconds)("screen_on", v.ScreenOn)(
             "screen_off", v.ScreenOff)("timezone", v.Timezone)("hide_cursor", v.HideCursor)(
             "kiosk_lock", v.KioskLock)("volume", v.Volume)("os_updates", v.OSUpdates)("wifi_country", v.WifiCountry)
      .status();
}

void encode(json::Writer& w, const Content& v) {
  w.beginObject();
  w.field("id", v.ID).field("name", v.Name).field("type", v.Type).field("config", v.Config);
  w.endObject();
}

void encode(json::Writer& w, const Schedule& v) {
  w.beginObject();
  w.field("id", v.ID).field("name", v.Name).field("days", v.Days);
  w.field("start_time", v.StartTime).field("end_time", v.EndTime).field("timezone", v.Timezone);
  w.field("priority", v.Priority).field("content", v.Content);
  w.endObject();
}

void encode(json::Writer& w, const Payload& v) {
  w.beginObject();
  w.field("default", v.Default).field("schedules", v.Schedules).field("source", v.Source);
  w.endObject();
}

void encode(json::Writer& w, const Settings& v) {
  w.beginObject();
  w.field("rotation", v.Rotation).field("refresh_seconds", v.RefreshSeconds);
  w.field("screen_on", v.ScreenOn).field("screen_off", v.ScreenOff).field("timezone", v.Timezone);
  w.field("hide_cursor", v.HideCursor).field("kiosk_lock", v.KioskLock).field("volume", v.Volume);
  w.fieldOmit("os_updates", v.OSUpdates).fieldOmit("wifi_country", v.WifiCountry);
  w.endObject();
}

}  // namespace ztv::state
