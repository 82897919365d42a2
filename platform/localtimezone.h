#pragma once

// How the process reads the system's time zone.
//
// While TZ is unset, glibc reads the zone anew at every tzset(): it looks the zone file up
// (/etc/localtime) each time, and Qt calls tzset() before every conversion to local time, so
// each QDateTime::currentDateTime() cost a file lookup, several a request on a serving thread.
// readZoneOnce() names that file in TZ (when TZ is unset and the file exists): glibc then reads
// it once and later compares only the name, and Qt takes ":/etc/localtime" as the system's
// zone as before. A change of the system's zone is then seen at the next start. Called once,
// first thing in main(), before any thread starts (it changes the environment); elsewhere than
// glibc, or with TZ set, it changes nothing and returns false.
namespace LocalTimeZone {

bool readZoneOnce();

} // namespace LocalTimeZone
