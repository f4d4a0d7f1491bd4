#include "log/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log/logfile.h"
#include "log/recent_lines.h"
#include "platform/platform.h"
#include "util/error.h"

namespace tenvo::log {

StructuredLogger Logger;

namespace {

// The frames that belong to the logger itself and to the stack capture. They
// are told by name, not counted: how many there are depends on inlining and on
// what else sits on top (a sanitizer's interceptor of backtrace, say).
bool isOwnFrame(const platform::StackFrame& frame) {
  return frame.function.starts_with("tenvo::log::StructuredLogger::") ||
         frame.function.starts_with("tenvo::platform::CaptureStack");
}

std::string_view levelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return "fatal";
    case spdlog::level::err:
      return "error";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::info:
      return "info";
    default:
      return "debug";
  }
}

// Lays out the fixed part of a line (time, level, caller) in front of the text
// that write() already built (message, fields, stack trace).
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string head = FormatTime(msg.time);
    head += '\t';
    head += levelName(msg.level);
    head += '\t';
    head += FormatCaller(msg.source.filename ? msg.source.filename : "", msg.source.line);
    head += '\t';
    dest.append(head.data(), head.data() + head.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("tenvo", std::move(sink));
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::info);
  // Every entry reaches the file at once: "/logs" reads it while we write, and
  // a fatal entry must be on disk before the process ends.
  logger->flush_on(spdlog::level::info);
  return logger;
}

std::atomic<std::shared_ptr<spdlog::logger>>& current() {
  static std::atomic<std::shared_ptr<spdlog::logger>> logger{
      makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>())};
  return logger;
}

RecentLines& recentLines() {
  static RecentLines lines(kRecentLinesKept, kRecentBytesKept);
  return lines;
}

// Lays an entry out with the logger's formatter (set on every sink it has)
// and keeps its lines.
class RecentLinesSinkImpl final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    recentLines().Add(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}
};

// Appends s as a JSON string: quoted, with the usual escapes, characters outside
// ASCII left as they are; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    bool valid = len != 0 && c < 0xf5 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len == 2) valid = c >= 0xc2;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

thread_local ScopedErrorObserver::Observe* threadObserver = nullptr;

void failStart(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

Field::Field(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}

std::string FormatFields(Fields fields) {
  std::string out = "{";
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ", ";
    first = false;
    appendJsonString(out, f.key);
    out += ": ";
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      appendJsonString(out, *text);
    } else {
      out += std::to_string(std::get<int64_t>(f.value));
    }
  }
  out += '}';
  return out;
}

std::string FormatStackTrace(const std::vector<platform::StackFrame>& frames) {
  auto from = frames.begin();
  auto own = std::find_if(frames.begin(), frames.end(), isOwnFrame);
  if (own != frames.end()) from = std::find_if_not(own, frames.end(), isOwnFrame);
  std::string out;
  for (auto it = from; it != frames.end(); ++it) {
    if (!out.empty()) out += '\n';
    out += it->text;
  }
  return out;
}

std::string FormatCaller(std::string_view file, int line) {
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Keep the last folder and the file name.
  auto last = path.rfind('/');
  if (last != std::string::npos && last > 0) {
    auto before = path.rfind('/', last - 1);
    path = path.substr(before == std::string::npos ? 0 : before + 1);
  }
  return path + ":" + std::to_string(line);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);  // times before the epoch round down
  auto millis = duration_cast<milliseconds>(t - secs).count();
  platform::LocalTime lt = platform::ToLocalTime(system_clock::to_time_t(secs));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                static_cast<int>(millis));
  std::string out = buf;
  long off = lt.utcOffsetSeconds;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

void StructuredLogger::setSink(spdlog::sink_ptr sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  current().store(makeLogger(std::move(sink)));
}

void StructuredLogger::write(spdlog::level::level_enum level, std::string_view msg,
                             Fields fields, const std::source_location& where) {
  std::string payload(msg);
  if (fields.size() > 0) {
    payload += '\t';
    payload += FormatFields(fields);
  }
  if (level >= spdlog::level::err) {
    payload += '\n';
    payload += FormatStackTrace(platform::CaptureStack());
  }
  auto logger = current().load();
  logger->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()),
                                 where.function_name()},
              level, spdlog::string_view_t(payload.data(), payload.size()));
}

void StructuredLogger::info(std::string_view msg, Fields fields, std::source_location where) {
  write(spdlog::level::info, msg, fields, where);
}

void StructuredLogger::warn(std::string_view msg, Fields fields, std::source_location where) {
  write(spdlog::level::warn, msg, fields, where);
}

void StructuredLogger::error(std::string_view msg, Fields fields, std::source_location where) {
  write(spdlog::level::err, msg, fields, where);
  if (threadObserver && *threadObserver) {
    std::string text(msg);
    if (fields.size() > 0) text += "\t" + FormatFields(fields);
    (*threadObserver)(text);
  }
}

ScopedErrorObserver::ScopedErrorObserver(Observe observe)
    : observe_(std::move(observe)), previous_(threadObserver) {
  threadObserver = &observe_;
}

ScopedErrorObserver::~ScopedErrorObserver() { threadObserver = previous_; }

void StructuredLogger::fatal(std::string_view msg, Fields fields, std::source_location where) {
  write(spdlog::level::critical, msg, fields, where);
  current().load()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

spdlog::sink_ptr RecentLinesSink() {
  static const spdlog::sink_ptr sink = std::make_shared<RecentLinesSinkImpl>();
  return sink;
}

std::string GetRecentLines(int64_t count) { return recentLines().Last(count); }

void InitLogger(bool debug) {
  namespace fs = std::filesystem;
  const std::string path = GetLogFileFullPath();
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec == std::errc::permission_denied) {
    failStart("Permission :stat " + path + ": " + ec.message());
  }
  if (!fs::exists(st)) {
    std::error_code mk;
    fs::create_directories(getLogFilePath(), mk);
    if (mk) failStart("mkdir " + getLogFilePath() + ": " + mk.message());
  }
  spdlog::sink_ptr sink;
  try {
    if (debug) {
      sink = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{
          std::make_shared<spdlog::sinks::stdout_sink_mt>(), RecentLinesSink()});
    } else {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
    }
  } catch (const std::exception& e) {
    failStart(std::string("init logger error: ") + e.what());
  }
  Logger.setSink(std::move(sink));
  // The few diagnostics that go to standard error rather than the log stay
  // visible on a Windows PC, where the service has no console: they go to
  // the end of the log file, between its lines.
  if (!debug) platform::StandardErrorToFile(path);
}

}  // namespace tenvo::log
