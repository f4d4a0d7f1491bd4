/*
 * Runs ParseFlags over two tables of command lines: accepted ones, checked for the debug value,
 * and refused ones, checked for exit code and message. Each row gets its own Flags result, and the
 * expectations do not stop the loop, so one run reports every failing row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flags.h"

namespace tenvo::app {
namespace {

TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  } cases[] = {
      {{}, false},
      {{"-debug"}, true},
      {{"--debug"}, true},
      {{"-debug=true"}, true},
      {{"--debug=false"}, false},
      {{"-debug=1"}, true},
      {{"-debug=F"}, false},
      {{"-debug", "-debug=false"}, false},
      {{"-debug", "extra", "-x"}, true},  // flags end at the first other argument
      {{"--", "-x"}, false},
  };
  for (const Case& c : cases) {
    Flags f = ParseFlags("tenvo-sync", c.args);
    // -1 marks a command line that gives no reason to exit; the message is printed if a row is
    // refused unexpectedly.
    EXPECT_EQ(f.exitCode, -1) << ::testing::PrintToString(c.args) << f.message;
    EXPECT_EQ(f.debug, c.debug) << ::testing::PrintToString(c.args);
  }
}

// The problem text names an unknown flag with one dash and without its value: "--verbose=1" is
// reported as "-verbose".
TEST(ParseFlags, AnythingElsePrintsUsageAndExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-debug", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-h"}, "flag provided but not defined: -h"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
  };
  for (const Case& c : cases) {
    Flags f = ParseFlags("tenvo-sync", c.args);
    EXPECT_EQ(f.exitCode, 2) << c.problem;
    // The whole message is compared, so a change to the usage text, even its spaces and tab, must
    // be made here too.
    EXPECT_EQ(f.message, c.problem + "\nUsage of tenvo-sync:\n  -debug\n    \tisDebug\n");
  }
}

}  // namespace
}  // namespace tenvo::app
