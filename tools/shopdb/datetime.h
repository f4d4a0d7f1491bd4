// Date and time text as the emulator stores it. Every date/time column holds
// one canonical text form per type ("2019-03-05 14:30:00.120" for datetime)
// so that SQLite compares and sorts them as SQL Server would; this file parses
// the forms T-SQL accepts and writes the canonical ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tenvo::shopdb {

// A point on the calendar: a day and the time into it, with an optional
// offset from UTC (datetimeoffset).
struct Moment {
  int64_t days = 0;   // days since 1970-01-01
  int64_t nanos = 0;  // nanoseconds into the day
  int offsetMinutes = 0;
  bool hasDate = false;
  bool hasTime = false;
  bool hasOffset = false;

  // The same instant with the offset taken off (the day and time in UTC).
  Moment Utc() const;
};

// Orders two moments by day, then by time of day (each a count of its own, so
// the whole calendar compares: nanoseconds since 1970 in 64 bits end in
// 2262). Offsets are not looked at; compare Utc() for datetimeoffset.
int CompareMoments(const Moment& a, const Moment& b);

// The first and last day SQL Server's date types hold, as days since 1970.
inline constexpr int64_t kFirstDay = -719162;  // 0001-01-01
inline constexpr int64_t kLastDay = 2932896;   // 9999-12-31

int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int* year, int* month, int* day);

// Parses "2019-03-05", "2019-03-05 14:30:00.12", "2019-03-05T14:30:00Z",
// "20190305", "03/05/2019 2:30 PM", "14:30", "2019-03-05 14:30:00 +08:00".
// A time without a date lies on 1900-01-01, as in SQL Server.
bool ParseMoment(std::string_view text, Moment* out);

// Rounds the time of day to `digits` decimals of a second (0..7).
Moment RoundToDigits(Moment m, int digits);
// Rounds to datetime's 1/300 s ticks and shows them as milliseconds (.003, .007).
Moment RoundToDatetimeTicks(Moment m);
// Rounds to the minute (smalldatetime).
Moment RoundToMinute(Moment m);
// Adds a (possibly fractional) number of days.
Moment AddDays(Moment m, double days);
Moment AddNanos(Moment m, int64_t nanos);

std::string FormatDate(const Moment& m);                  // 2019-03-05
std::string FormatTime(const Moment& m, int digits);      // 14:30:00.1200000 with `digits` decimals
std::string FormatDateTime(const Moment& m, int digits);  // date, space, time
std::string FormatOffset(int offsetMinutes);              // +08:00

// Local clock reading of the machine running the emulator, to the millisecond.
Moment LocalNow();
Moment UtcNow();

}  // namespace tenvo::shopdb
