// The simulator's admin endpoint: plain HTTP on 127.0.0.1 for tests and
// demos.
//   GET  /calls[?method=KEY]  the recorded calls as a JSON array (oldest first)
//   POST /reset               forget the calls and the injected faults
//   GET  /faults              the faults in force, by key ("*": command line)
//   POST /faults              set faults per method: {"KEY": {fault}, ...}
// KEY names a method as the full path, "Service/Method" or the bare method
// name; see recorder.h for the fault fields.
#pragma once

#include <memory>
#include <thread>

#include "syncserver/recorder.h"
#include "util/error.h"

namespace httplib {
class Server;
}

namespace tenvo::syncserver {

class Admin {
 public:
  Admin(CallLog& calls, Faults& faults);
  ~Admin();

  // Listens on 127.0.0.1:port (0: a free port) in a thread of its own and
  // returns the port.
  Result<int> Start(int port);
  void Stop();

 private:
  CallLog& calls_;
  Faults& faults_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace tenvo::syncserver
