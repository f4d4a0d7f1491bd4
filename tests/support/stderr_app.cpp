// A small program linked like the service on Windows (GUI subsystem, no
// console): it sets up the logger the way the service does, logs one line
// and writes one diagnostic to standard error, for the test that checks where
// those diagnostics end up.
#include <cstdio>

#include "log/logger.h"

int main() {
  tenvo::log::InitLogger(false);
  tenvo::log::Logger.info("日志行");
  std::fputs("诊断行 on standard error\n", stderr);
  return 0;
}
