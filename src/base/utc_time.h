// Points in time written as RFC 3339 in UTC, to the second: 2027-06-30T00:00:00Z.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tq {

/// The time that `text` names, or nothing when it is not exactly of the form
/// YYYY-MM-DDTHH:MM:SSZ with a real date and a time of day from 00:00:00 to 23:59:59.
[[nodiscard]] std::optional<std::chrono::sys_seconds> ParseUtcTime(std::string_view text);

/// The current time, to the second: what times read by ParseUtcTime are compared with
/// (whole seconds reach far beyond the year 2262, where nanoseconds end).
std::chrono::sys_seconds CurrentUtcSecond();

/// `time` in the form ParseUtcTime reads.
std::string FormatUtcTime(std::chrono::sys_seconds time);

}  // namespace tq
