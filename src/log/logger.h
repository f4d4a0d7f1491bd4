// The process logger: one plain-text line per entry, written to the day's file
// below "synclogs/" (standard output in debug runs, the most recent lines
// also kept in memory for "/logs").
//
// Line layout, fields separated by one tab:
//   2019-03-05T14:07:09.123+0800  info  db/config.cpp:42  message  {"错误": "..."}
// The JSON object of structured fields appears only when fields are given; error
// and fatal entries are followed by a stack trace of the logging thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "platform/platform.h"

namespace tenvo {
class Error;
}

namespace tenvo::log {

// One structured field of an entry: a text or an integer value.
struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const Error& e);
  template <class I>
    requires std::is_integral_v<I>
  Field(std::string k, I v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}

  std::string key;
  std::variant<std::string, int64_t> value;
};

using Fields = std::initializer_list<Field>;

class StructuredLogger {
 public:
  void info(std::string_view msg, Fields fields = {},
            std::source_location where = std::source_location::current());
  // Something an operator should look at that is no failure (no stack trace).
  void warn(std::string_view msg, Fields fields = {},
            std::source_location where = std::source_location::current());
  void error(std::string_view msg, Fields fields = {},
             std::source_location where = std::source_location::current());
  // Writes and flushes the entry, then ends the process at once with status 1.
  // Nothing registered for clean-up runs.
  [[noreturn]] void fatal(std::string_view msg, Fields fields = {},
                          std::source_location where = std::source_location::current());

  // Installs the output. Until then entries go to standard error.
  void setSink(spdlog::sink_ptr sink);

 private:
  void write(spdlog::level::level_enum level, std::string_view msg, Fields fields,
             const std::source_location& where);
};

// The process logger: made at static initialisation, its sink set by
// InitLogger at start-up; thread-safe.
extern StructuredLogger Logger;

// While alive, hands every error entry written on the constructing thread to
// observe (the message with its fields, no stack trace); the scheduler uses it
// to keep the last error of each job. Observers nest: the previous one is
// restored on destruction. Fatal entries are not observed.
class ScopedErrorObserver {
 public:
  using Observe = std::function<void(std::string_view text)>;
  explicit ScopedErrorObserver(Observe observe);
  ~ScopedErrorObserver();
  ScopedErrorObserver(const ScopedErrorObserver&) = delete;
  ScopedErrorObserver& operator=(const ScopedErrorObserver&) = delete;

 private:
  Observe observe_;
  Observe* previous_;
};

// Creates the logger's output: the log file for today (created with its folder
// when missing, opened for appending), or standard output when debug is set,
// and then also RecentLinesSink(). Failures are reported on standard error
// and end the process with status 1.
void InitLogger(bool debug);

// Debug runs write no log file, so the logger keeps the most recent lines in
// memory for "/logs": as many as it shows from a file (500 segments, each at
// most a block of 8 KiB; see logfile.cpp).
inline constexpr size_t kRecentLinesKept = 500;
inline constexpr size_t kRecentBytesKept = 500 * 8192;
// The process's sink into those lines, laid out as the log lines are.
spdlog::sink_ptr RecentLinesSink();
// The last `count` lines the sink kept, oldest first, each ended by a line
// feed; "" when nothing was logged to it.
std::string GetRecentLines(int64_t count);

// The text of one entry as the logger lays it out, without the stack trace.
// Exposed for tests and for the formatter.
std::string FormatFields(Fields fields);
std::string FormatCaller(std::string_view file, int line);
// The trace under an error entry: the frames from the logger's caller outwards,
// one per line. When no frame can be told for the logger's own (a build
// without symbol names), every frame is kept.
std::string FormatStackTrace(const std::vector<platform::StackFrame>& frames);
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace tenvo::log
