#include "util/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tenvo {
namespace {

// Context added on the way up keeps the error's kind, so that a caller can
// still tell a missing row or a row that did not read from a failure, and its
// text is exactly the one the caller made: the log lines and alerts built
// from it stay as they are.
TEST(ErrorTest, AddedContextKeepsTheKindAndGivesTheCallersText) {
  const Error causes[] = {Error::NotFound("没有此帐单：B1"), Error::BadRow("reading column F_WHEN failed"),
                          Error::New("injected failure")};
  const struct {
    const char* form;
    std::function<Error(const Error&)> add;
    std::string (*text)(const std::string& cause);
  } forms[] = {
      {"prefix", [](const Error& e) { return e.Wrap("清空账单数据接待单出错， "); },
       [](const std::string& cause) { return "清空账单数据接待单出错， " + cause; }},
      {"cause at the end", [](const Error& e) { return e.Rewrite("表名：T_A  id: 7 错误： " + e.Text()); },
       [](const std::string& cause) { return "表名：T_A  id: 7 错误： " + cause; }},
      {"cause first", [](const Error& e) { return e.Rewrite(e.Text() + " handling 0002.sql"); },
       [](const std::string& cause) { return cause + " handling 0002.sql"; }},
  };
  for (const auto& f : forms) {
    for (const Error& cause : causes) {
      SCOPED_TRACE(std::string(f.form) + ": " + cause.Text());
      const Error added = f.add(cause);
      EXPECT_EQ(added.kind(), cause.kind());
      EXPECT_EQ(added.Text(), f.text(cause.Text()));
    }
  }
}

}  // namespace
}  // namespace tenvo
