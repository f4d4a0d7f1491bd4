// The simulator's HTTP server on 127.0.0.1: the vendor's REST services as
// the client calls them, the files their replies point to, and the admin
// paths below /sim/ for tests and demos.
//
//   GET  /reg-rest/api/sql/download?start=&end=      script batch
//   GET  /api/sql/download?start=&end=               (the debug form)
//   GET  /reg-rest/api/v1/client-app-version?tenantcode=   package list
//   GET  /api/v1/client-app-version?tenantcode=      (the debug form)
//   POST /workwx-rest/api/send-msg-to-chat           alert relay
//   GET  /scripts/..., /packages/...                 the served files
//   GET  /sim/alerts, /sim/requests                  what was received
//   GET|POST /sim/faults, /sim/batches, /sim/packages, POST /sim/reset
//   POST /sim/release                                answers held by a
//                                                    "hold" fault go out,
//                                                    bodies stalled by
//                                                    "stallAfter" end
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "vendorsim/catalog.h"
#include "vendorsim/faults.h"
#include "vendorsim/recorder.h"

namespace httplib {
class DataSink;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tenvo::vendorsim {

class Server {
 public:
  // token: the Authorization value the services accept; every value when unset.
  Server(Catalog& catalog, Faults& faults, Recorder& recorder, std::optional<std::string> token);
  ~Server();

  // Listens on 127.0.0.1:port (0: a free port) in a thread of its own and
  // returns the port.
  Result<int> Start(int port);
  // Ends injected delays, holds, stalls, trickles and endless bodies at once
  // and stops listening.
  void Stop();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json;charset=UTF-8";
  };

  std::string base() const;
  bool authorized(const httplib::Request& req) const;
  // Records the request, applies the path's fault around answer() and writes
  // the result. checkToken: refuse a wrong or missing Authorization first.
  void serve(const httplib::Request& req, httplib::Response& res, bool checkToken,
             const std::function<Answer(const httplib::Request&)>& answer);
  // How a fault shapes the bytes of a body on the wire.
  struct Shaping;

  void wait(std::chrono::steady_clock::duration d) const;
  // Waits until a release later than `seen` (or the stop); the count of
  // releases then.
  uint64_t holdUntilReleased(uint64_t seen) const;
  // Writes the next piece of a shaped body (offset: the bytes of it sent so
  // far; at most room bytes). False ends the connection.
  bool sendPiece(const std::string& body, const Shaping& shaping, size_t offset, size_t room,
                 httplib::DataSink& sink) const;

  Answer scriptBatch(const httplib::Request& req) const;
  Answer packageList(const httplib::Request& req) const;
  // Records an alert as it came; true when its body is a readable ChatMsg.
  bool recordAlert(const httplib::Request& req);
  static Answer alertAnswer(bool valid);
  Answer file(const httplib::Request& req) const;
  void routeAdmin();

  Catalog& catalog_;
  Faults& faults_;
  Recorder& recorder_;
  std::optional<std::string> token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Counts POST /sim/release: a held answer goes out (a stalled body ends)
  // once it moves on from the value read when its request came in.
  std::atomic<uint64_t> releases_{0};
};

}  // namespace tenvo::vendorsim
