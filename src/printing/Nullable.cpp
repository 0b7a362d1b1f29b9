/*
 * Turns Unix times into broken-down UTC times and prints them as fixed-width text.
 */
#include "printing/Nullable.h"

#include <cstdio>

namespace velm {

TDateTime TDateTime::FromUnixTime(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return TDateTime{
      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, 0};
}

std::string TDateTime::ToText() const {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Year, Month, Day, Hour, Minute,
                Second, Millisecond);
  return text;
}

}  // namespace velm
