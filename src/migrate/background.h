// The threads the schema upgrade starts and does not wait for (staging a
// batch, a version change without scripts, reporting a new release): each is
// counted while it runs, so that tests and a stopping process can wait for
// them, and anything that escapes it is logged instead of ending the process.
#pragma once

#include <chrono>
#include <functional>

namespace tenvo::migrate {

// Runs work on a new detached thread.
void StartBackground(std::function<void()> work);

// Waits until no thread started by StartBackground runs, at most `limit`;
// true when none runs.
bool WaitBackground(std::chrono::milliseconds limit);

}  // namespace tenvo::migrate
