// The command line: one boolean switch, -debug, in the forms -debug, --debug,
// -debug=true and -debug=false (any spelling a Go-style boolean flag accepts).
#pragma once

#include <string>
#include <vector>

namespace tenvo::app {

struct Flags {
  bool debug = false;
  // -1: go on with start-up. Otherwise the process prints `message` to standard
  // error and ends with this status.
  int exitCode = -1;
  std::string message;
};

Flags ParseFlags(const std::string& program, const std::vector<std::string>& args);

}  // namespace tenvo::app
