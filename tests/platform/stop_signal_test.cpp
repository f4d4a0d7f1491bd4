// Stop requests reaching the thread that waits for them: the service's own
// request (an update that ends the running copy) as well as the signals.
// Each case runs in a process of its own (a "threadsafe" death test starts
// the test binary afresh), because the stop signals must be blocked before
// any other thread exists, and on POSIX the request goes to the whole process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace tenvo::platform {
namespace {

// Blocks the stop signals, then asks for a stop before or after a thread
// starts waiting, and ends with status 0 when the waiter returned `expected`
// (2 when it is still waiting long after).
[[noreturn]] void stopAndExit(const std::function<void()>& request, bool beforeWaiting,
                              const std::string& expected) {
  BlockStopSignals();
  if (beforeWaiting) request();
  std::future<std::string> got = std::async(std::launch::async, WaitForStopRequest);
  if (!beforeWaiting) request();
  if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "still waiting\n");
    std::_Exit(2);
  }
  const std::string name = got.get();
  std::fprintf(stderr, "stopped: %s\n", name.c_str());
  std::exit(name == expected ? 0 : 1);
}

TEST(StopRequestDeathTest, WaiterReturnsWhatStoppedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RequestStop", [] { RequestStop("自动更新"); }, "自动更新"},
#ifndef _WIN32
      // No request remembered: the signal's own name, as before.
      {"SIGTERM", [] { kill(getpid(), SIGTERM); }, "SIGTERM"},
      {"SIGINT", [] { kill(getpid(), SIGINT); }, "SIGINT"},
#endif
  };
  for (const Case& c : cases) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (before ? ", before waiting" : ", while waiting"));
      EXPECT_EXIT(stopAndExit(c.request, before, c.expected), ::testing::ExitedWithCode(0), "");
    }
  }
}

}  // namespace
}  // namespace tenvo::platform
