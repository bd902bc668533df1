// JSON forms of the desired-state records: one table per record, in wire order, drives both
// decoding and encoding. Decoding is lenient: every member that decodes is taken even when a
// sibling has the wrong type, and the first error is reported for whoever cares.
#include "state/records.hpp"

#include "base/json_table.hpp"

namespace ztv::state {

namespace {

using json::field;
using json::fieldOmit;

constexpr auto kContent = json::table(field("id", &Content::ID), field("name", &Content::Name),
                                      field("type", &Content::Type), field("config", &Content::Config));

constexpr auto kSchedule =
    json::table(field("id", &Schedule::ID), field("name", &Schedule::Name), field("days", &Schedule::Days),
                field("start_time", &Schedule::StartTime), field("end_time", &Schedule::EndTime),
                field("timezone", &Schedule::Timezone), field("priority", &Schedule::Priority),
                field("content", &Schedule::Content));

constexpr auto kPayload = json::table(field("default", &Payload::Default), field("schedules", &Payload::Schedules),
                                      field("source", &Payload::Source));

constexpr auto kSettings = json::table(
    field("rotation", &Settings::Rotation), field("refresh_seconds", &Settings::RefreshSeconds),
    field("screen_on", &Settings::ScreenOn), field("screen_off", &Settings::ScreenOff),
    field("timezone", &Settings::Timezone), field("hide_cursor", &Settings::HideCursor),
    field("kiosk_lock", &Settings::KioskLock), field("volume", &Settings::Volume),
    fieldOmit("os_updates", &Settings::OSUpdates), fieldOmit("wifi_country", &Settings::WifiCountry));

}  // namespace

Done decode(const json::Node& n, Content& v) { return json::decodeRecord(n, v, kContent); }
Done decode(const json::Node& n, Schedule& v) { return json::decodeRecord(n, v, kSchedule); }
Done decode(const json::Node& n, Payload& v) { return json::decodeRecord(n, v, kPayload); }
Done decode(const json::Node& n, Settings& v) { return json::decodeRecord(n, v, kSettings); }

void encode(json::Writer& w, const Content& v) { json::encodeRecord(w, v, kContent); }
void encode(json::Writer& w, const Schedule& v) { json::encodeRecord(w, v, kSchedule); }
void encode(json::Writer& w, const Payload& v) { json::encodeRecord(w, v, kPayload); }
void encode(json::Writer& w, const Settings& v) { json::encodeRecord(w, v, kSettings); }

}  // namespace ztv::state
