// Where the service's standard-error diagnostics go on Windows: a program
// without a console writes them into its log file; one that was handed a
// standard error keeps writing there. Runs in the Windows cross-check with a
// small program linked for the GUI subsystem, as the service is.
#ifdef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "log/logfile.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::log {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDiagnostic[] = "诊断行 on standard error\n";

// Runs the program in the current folder with the given standard error (none
// when nullptr) and no console, and returns its exit status.
DWORD runWithStandardError(HANDLE standardError) {
  const fs::path app = platform::ExecutablePath().parent_path() / TENVO_STDERR_APP;
  std::wstring commandLine = L"\"" + app.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = standardError;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(app.wstring().c_str(), commandLine.data(), nullptr, nullptr,
                      /*bInheritHandles=*/standardError != nullptr, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "cannot start " << app.string() << ": " << GetLastError();
    return 255;
  }
  WaitForSingleObject(process.hProcess, 30000);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

TEST(StandardErrorWindowsTest, WithoutAConsoleDiagnosticsGoIntoTheLogFile) {
  testing::ScratchDir dir;
  ASSERT_EQ(runWithStandardError(nullptr), 0u);
  const std::string log = testing::ReadFile(GetLogFileFullPath());
  EXPECT_THAT(log, HasSubstr("\t日志行\n"));
  EXPECT_THAT(log, HasSubstr(kDiagnostic));
}

TEST(StandardErrorWindowsTest, AStandardErrorHandedOverIsKept) {
  testing::ScratchDir dir;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(L"stderr.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const DWORD status = runWithStandardError(file);
  CloseHandle(file);
  ASSERT_EQ(status, 0u);
  EXPECT_THAT(testing::ReadFile("stderr.txt"), HasSubstr("诊断行 on standard error"));
  const std::string log = testing::ReadFile(GetLogFileFullPath());
  EXPECT_THAT(log, HasSubstr("\t日志行\n"));
  EXPECT_THAT(log, Not(HasSubstr("诊断行")));
}

}  // namespace
}  // namespace tenvo::log

#endif  // _WIN32
