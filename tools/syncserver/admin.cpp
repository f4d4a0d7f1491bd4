/*
 * Serves the call log and the fault table as JSON over HTTP on the loopback address. The
 * constructor registers the routes, Start binds the port and hands the listening loop to a thread,
 * and Stop ends the loop and joins that thread. The handlers run on the HTTP server's threads and
 * use the log and the faults by reference, so both must outlive this object.
 */
#include "syncserver/admin.h"

#include <httplib.h>

namespace tenvo::syncserver {

namespace {

void answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Recorded texts come from the network and the database: bytes that are
  // not UTF-8 are replaced rather than failing the answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

Admin::Admin(CallLog& calls, Faults& faults)
    : calls_(calls), faults_(faults), server_(std::make_unique<httplib::Server>()) {
  server_->Get("/calls", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> key;
    if (req.has_param("method")) key = req.get_param_value("method");
    answer(res, 200, calls_.List(key));
  });
  server_->Get("/running", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, calls_.Running());
  });
  server_->Post("/reset", [this](const httplib::Request&, httplib::Response& res) {
    calls_.Clear();
    faults_.Clear();
    answer(res, 200, {{"ok", true}});
  });
  server_->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, faults_.ToJson());
  });
  server_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off the parser returns a discarded value for malformed text, which
    // becomes a 400 answer.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return answer(res, 400, {{"error", "the body is not JSON"}});
    if (Error err = faults_.Set(body)) return answer(res, 400, {{"error", err.Text()}});
    answer(res, 200, faults_.ToJson());
  });
}

Admin::~Admin() { Stop(); }

Result<int> Admin::Start(int port) {
  // Binding comes before the thread starts, so the caller gets the real port or the error at once.
  int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return {0, Error::New("admin endpoint: cannot listen on 127.0.0.1:" + std::to_string(port))};
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {bound, Error()};
}

void Admin::Stop() {
  // Without a running thread this does nothing, so the destructor may follow an explicit Stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace tenvo::syncserver
