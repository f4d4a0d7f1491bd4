// A small executable standing in for a release of the service in the Windows
// self-replace test: built twice, each release ends with its own exit status
// (TENVO_RELEASE_STATUS). With a file name as argument it first waits until
// that file exists, so that a test can replace it while it runs.
#include <chrono>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[1])) {
      if (std::chrono::steady_clock::now() > deadline) return 99;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return TENVO_RELEASE_STATUS;
}
