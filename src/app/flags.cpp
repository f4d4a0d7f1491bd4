#include "app/flags.h"

#include <optional>

namespace tenvo::app {

namespace {

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

Flags usageError(const std::string& program, const std::string& problem) {
  Flags f;
  f.exitCode = 2;
  f.message = problem + "\nUsage of " + program + ":\n  -debug\n    \tisDebug\n";
  return f;
}

}  // namespace

// Flags come first; the first argument that is not a flag (or "--") ends them,
// and whatever follows is left alone.
Flags ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  Flags flags;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageError(program, "bad flag syntax: " + arg);
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name != "debug") return usageError(program, "flag provided but not defined: -" + name);
    if (!value) {
      flags.debug = true;
      continue;
    }
    std::optional<bool> b = parseBool(*value);
    if (!b) {
      return usageError(program, "invalid boolean value \"" + *value + "\" for -debug: parse error");
    }
    flags.debug = *b;
  }
  return flags;
}

}  // namespace tenvo::app
