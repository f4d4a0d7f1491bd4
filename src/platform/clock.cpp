/*
 * Splits a time into local calendar fields and its offset from UTC.
 */
#include "platform/platform.h"

namespace tenvo::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
#ifdef _WIN32
  localtime_s(&out.tm, &t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  // mktime reads both structures as local time, so they need the same daylight-saving flag; at
  // UTC+8, 08:00 less 00:00 gives 28800.
  utc.tm_isdst = out.tm.tm_isdst;
  out.utcOffsetSeconds = static_cast<long>(std::difftime(std::mktime(&out.tm), std::mktime(&utc)));
#else
  localtime_r(&t, &out.tm);
  out.utcOffsetSeconds = out.tm.tm_gmtoff;
#endif
  return out;
}

}  // namespace tenvo::platform
