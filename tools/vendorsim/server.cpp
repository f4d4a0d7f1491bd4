#include "vendorsim/server.h"

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "platform/platform.h"

namespace tenvo::vendorsim {

namespace {

constexpr const char* kJsonType = "application/json;charset=UTF-8";

// Texts in answers come from the network and the configuration: bytes that
// are not UTF-8 are replaced rather than failing the answer.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void writeJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJson(body), kJsonType);
}

Json queryJson(const httplib::Request& req) {
  Json q = Json::object();
  for (const auto& [key, value] : req.params) {
    if (!q.contains(key)) q[key] = value;
  }
  return q;
}

}  // namespace

Server::Server(Catalog& catalog, Faults& faults, Recorder& recorder, std::optional<std::string> token)
    : catalog_(catalog),
      faults_(faults),
      recorder_(recorder),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
  // Not httplib's default SO_REUSEPORT: a second simulator on a port in use
  // must fail to listen rather than share the port.
  server_->set_socket_options(
      [](socket_t sock) { platform::SetListenSocketOptions(static_cast<intptr_t>(sock)); });
  auto batch = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, true, [this](const httplib::Request& r) { return scriptBatch(r); });
  };
  server_->Get("/reg-rest/api/sql/download", batch);
  server_->Get("/api/sql/download", batch);

  auto packages = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, true, [this](const httplib::Request& r) { return packageList(r); });
  };
  server_->Get("/reg-rest/api/v1/client-app-version", packages);
  server_->Get("/api/v1/client-app-version", packages);

  // Every alert is recorded, also one the token check refuses.
  server_->Post("/workwx-rest/api/send-msg-to-chat", [this](const httplib::Request& req, httplib::Response& res) {
    const bool valid = recordAlert(req);
    serve(req, res, true, [valid](const httplib::Request&) { return alertAnswer(valid); });
  });

  // Plain downloads: the client sends no token for them.
  server_->Get(R"(/(scripts|packages)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, false, [this](const httplib::Request& r) { return file(r); });
  });

  routeAdmin();
}

Server::~Server() { Stop(); }

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Server::authorized(const httplib::Request& req) const {
  if (!token_) return true;
  return req.has_header("Authorization") && req.get_header_value("Authorization") == *token_;
}

void Server::wait(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::holdUntilReleased(uint64_t seen) const {
  while (!stopping_ && releases_.load() == seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::serve(const httplib::Request& req, httplib::Response& res, bool checkToken,
                   const std::function<Answer(const httplib::Request&)>& answer) {
  // Read before the request is recorded: a test that saw the request and
  // then released it has released this one.
  const uint64_t releasesSeen = releases_.load();
  const bool allowed = authorized(req);
  Json entry = Json::object();
  entry["method"] = req.method;
  entry["path"] = req.path;
  entry["query"] = queryJson(req);
  entry["authorized"] = allowed;
  entry["contentType"] = req.get_header_value("Content-Type");
  recorder_.Request(std::move(entry));

  const std::optional<Fault> fault = faults_.Take(req.path);
  if (fault && fault->delayMs > 0) wait(fault->delayMs);
  if (fault && fault->hold) holdUntilReleased(releasesSeen);

  Answer a;
  if (checkToken && !allowed) {
    a.status = 401;
    a.body = dumpJson(Envelope(401, "unauthorized"));
  } else {
    a = answer(req);
  }
  if (fault && fault->status) a.status = *fault->status;
  if (fault && fault->body) a.body = *fault->body;

  res.status = a.status;
  if (fault && fault->truncate && *fault->truncate < a.body.size()) {
    // The head announces the whole body; after `keep` bytes the provider
    // gives up, which closes the connection mid-body.
    const size_t keep = *fault->truncate;
    auto body = std::make_shared<std::string>(std::move(a.body));
    res.set_content_provider(body->size(), a.contentType,
                             [body, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= keep) return false;
                               sink.write(body->data() + offset, std::min(length, keep - offset));
                               return true;
                             });
    return;
  }
  res.set_content(a.body, a.contentType);
}

Server::Answer Server::scriptBatch(const httplib::Request& req) const {
  for (const char* name : {"start", "end"}) {
    if (!req.has_param(name)) {
      return {400, dumpJson(Envelope(400, std::string("missing parameter ") + name)), kJsonType};
    }
  }
  const ScriptBatch batch = catalog_.Batch(req.get_param_value("start"), req.get_param_value("end"));
  return {200, dumpJson(Envelope(0, "success", batch.ReplyData(base()))), kJsonType};
}

Server::Answer Server::packageList(const httplib::Request& req) const {
  const std::string tenant = req.get_param_value("tenantcode");
  if (tenant.empty()) return {400, dumpJson(Envelope(400, "missing parameter tenantcode")), kJsonType};
  return {200, dumpJson(Envelope(0, "success", catalog_.PackageList(tenant, base()))), kJsonType};
}

bool Server::recordAlert(const httplib::Request& req) {
  const Json body = Json::parse(req.body, nullptr, false);
  const bool valid = body.is_object() && body.contains("chatID") && body["chatID"].is_string() &&
                     body.contains("content") && body["content"].is_string();
  Json entry = Json::object();
  entry["chatID"] = valid ? body["chatID"] : Json(nullptr);
  entry["content"] = valid ? body["content"] : Json(nullptr);
  entry["valid"] = valid;
  entry["authorized"] = authorized(req);
  entry["contentType"] = req.get_header_value("Content-Type");
  entry["body"] = req.body;
  recorder_.Alert(std::move(entry));
  return valid;
}

Server::Answer Server::alertAnswer(bool valid) {
  if (!valid) return {400, dumpJson(Envelope(400, "the body must be {\"chatID\": text, \"content\": text}")), kJsonType};
  return {200, dumpJson(Envelope(0, "success")), kJsonType};
}

Server::Answer Server::file(const httplib::Request& req) const {
  std::shared_ptr<const std::string> content = catalog_.File(req.path);
  if (!content) return {404, "404 page not found\n", "text/plain; charset=utf-8"};
  return {200, *content, "application/octet-stream"};
}

void Server::routeAdmin() {
  server_->Get("/sim/alerts", [this](const httplib::Request&, httplib::Response& res) {
    writeJson(res, 200, recorder_.Alerts());
  });
  server_->Get("/sim/requests", [this](const httplib::Request& req, httplib::Response& res) {
    Json all = recorder_.Requests();
    if (!req.has_param("path")) return writeJson(res, 200, all);
    const std::string path = req.get_param_value("path");
    Json some = Json::array();
    for (Json& r : all) {
      if (r["path"] == path) some.push_back(std::move(r));
    }
    writeJson(res, 200, some);
  });
  server_->Post("/sim/reset", [this](const httplib::Request&, httplib::Response& res) {
    recorder_.Clear();
    faults_.Clear();
    writeJson(res, 200, Json{{"ok", true}});
  });
  server_->Post("/sim/release", [this](const httplib::Request&, httplib::Response& res) {
    ++releases_;
    writeJson(res, 200, Json{{"ok", true}});
  });
  server_->Get("/sim/faults", [this](const httplib::Request&, httplib::Response& res) {
    writeJson(res, 200, faults_.ToJson());
  });
  server_->Post("/sim/faults", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return writeJson(res, 400, Json{{"error", "the body is not JSON"}});
    if (Error err = faults_.Set(body)) return writeJson(res, 400, Json{{"error", err.Text()}});
    writeJson(res, 200, faults_.ToJson());
  });
  server_->Get("/sim/batches", [this](const httplib::Request&, httplib::Response& res) {
    writeJson(res, 200, catalog_.BatchesJson(base()));
  });
  server_->Post("/sim/batches", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return writeJson(res, 400, Json{{"error", "the body is not JSON"}});
    auto [batches, err] = ParseBatches(body, ".");
    if (err) return writeJson(res, 400, Json{{"error", err.Text()}});
    catalog_.SetBatches(std::move(batches));
    writeJson(res, 200, catalog_.BatchesJson(base()));
  });
  server_->Get("/sim/packages", [this](const httplib::Request&, httplib::Response& res) {
    writeJson(res, 200, catalog_.PackagesJson(base()));
  });
  server_->Post("/sim/packages", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return writeJson(res, 400, Json{{"error", "the body is not JSON"}});
    auto [packages, err] = ParsePackages(body, ".");
    if (err) return writeJson(res, 400, Json{{"error", err.Text()}});
    catalog_.SetPackages(std::move(packages));
    writeJson(res, 200, catalog_.PackagesJson(base()));
  });
}

Result<int> Server::Start(int port) {
  const int bound =
      port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return {0, Error::New("cannot listen on 127.0.0.1:" + std::to_string(port))};
  port_ = bound;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return {bound, Error()};
}

void Server::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace tenvo::vendorsim
