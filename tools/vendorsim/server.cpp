#include "vendorsim/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <httplib.h>

#include "platform/platform.h"

namespace tenvo::vendorsim {

namespace {

constexpr const char* kJsonType = "application/json;charset=UTF-8";

// Connections served at once. httplib's default pool (8 threads on a small
// machine) would leave later requests queued behind a few stalled or
// trickling bodies and idle keep-alive connections; the admin paths must
// stay reachable while they last.
constexpr size_t kWorkers = 64;

// What an endless body sends after its own bytes, block after block.
const std::string& filler() {
  static const std::string block(64 * 1024, ' ');
  return block;
}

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

struct Server::Shaping {
  bool closeDelimited = false;    // no length: the close ends the body
  bool endless = false;           // filler follows the body without end
  std::optional<size_t> cutAt;    // close after this many bytes
  std::optional<size_t> stallAt;  // after this many bytes nothing until a release, then close
  uint64_t releasesSeen = 0;      // the stall ends on a release later than this
  int trickle = 0;                // bytes per second; 0: at once
};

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
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A body that ends with the connection says so, and only so, in its head:
  // httplib adds its Keep-Alive header to every answer to a request that did
  // not ask for the close itself.
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.get_header_value("Connection") != "close") return;
    res.headers.erase("Connection");
    res.headers.erase("Keep-Alive");
    res.headers.emplace("Connection", "close");
  });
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

void Server::wait(std::chrono::steady_clock::duration d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

uint64_t Server::holdUntilReleased(uint64_t seen) const {
  uint64_t now = releases_.load();
  while (!stopping_ && now == seen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = releases_.load();
  }
  return now;
}

bool Server::sendPiece(const std::string& body, const Shaping& shaping, size_t offset, size_t room,
                       httplib::DataSink& sink) const {
  if (stopping_) return false;
  if (shaping.cutAt && offset >= *shaping.cutAt) return false;
  if (shaping.stallAt && offset >= *shaping.stallAt) {
    holdUntilReleased(shaping.releasesSeen);
    return false;
  }
  const bool inBody = offset < body.size();
  if (!inBody && !shaping.endless) {
    // httplib asks no further than an announced length: past the body, only
    // a body the close ends gets here. A stall past its end holds the close.
    if (shaping.stallAt) holdUntilReleased(shaping.releasesSeen);
    return false;
  }
  size_t n = std::min(room, inBody ? body.size() - offset : filler().size());
  if (shaping.cutAt) n = std::min(n, *shaping.cutAt - offset);
  if (shaping.stallAt) n = std::min(n, *shaping.stallAt - offset);
  if (shaping.trickle > 0) {
    // A tenth of the rate every tenth of a second (one byte at a time below
    // ten a second); the first piece at once.
    const size_t slice = std::max<size_t>(1, static_cast<size_t>(shaping.trickle) / 10);
    if (offset > 0) wait(std::chrono::microseconds(static_cast<int64_t>(slice) * 1000000 / shaping.trickle));
    if (stopping_) return false;
    n = std::min(n, slice);
  }
  return sink.write(inBody ? body.data() + offset : filler().data(), n);
}

void Server::serve(const httplib::Request& req, httplib::Response& res, bool checkToken,
                   const std::function<Answer(const httplib::Request&)>& answer) {
  // Read before the request is recorded: a test that saw the request and
  // then released it has released this one.
  uint64_t releasesSeen = releases_.load();
  const bool allowed = authorized(req);
  Json entry = Json::object();
  entry["method"] = req.method;
  entry["path"] = req.path;
  entry["query"] = queryJson(req);
  entry["authorized"] = allowed;
  entry["contentType"] = req.get_header_value("Content-Type");
  recorder_.Request(std::move(entry));

  const std::optional<Fault> fault = faults_.Take(req.path);
  if (fault && fault->delayMs > 0) wait(std::chrono::milliseconds(fault->delayMs));
  // A stall after a hold waits for a release later than the one that let
  // the answer go.
  if (fault && fault->hold) releasesSeen = holdUntilReleased(releasesSeen);

  Answer a;
  if (checkToken && !allowed) {
    a.status = 401;
    a.body = dumpJson(Envelope(401, "unauthorized"));
  } else {
    a = answer(req);
  }
  if (fault && fault->redirect) {
    res.set_header("Location", ResolveURL(base(), *fault->redirect));
    a = {302, "", "text/plain; charset=utf-8"};
  }
  if (fault && fault->status) a.status = *fault->status;
  if (fault && fault->body) a.body = *fault->body;
  res.status = a.status;

  Shaping shaping;
  if (fault) {
    shaping.closeDelimited = fault->noLength;
    shaping.endless = fault->endless;
    shaping.cutAt = fault->truncate;
    shaping.stallAt = fault->stallAfter;
    shaping.releasesSeen = releasesSeen;
    shaping.trickle = fault->trickle;
  }
  auto body = std::make_shared<std::string>(std::move(a.body));
  if (shaping.closeDelimited || shaping.endless) {
    // No length can be announced: without "noLength" an endless body goes
    // out in chunks that never reach the last one.
    httplib::ContentProviderWithoutLength next = [this, body, shaping](size_t offset, httplib::DataSink& sink) {
      return sendPiece(*body, shaping, offset, SIZE_MAX, sink);
    };
    if (shaping.closeDelimited) {
      res.set_header("Connection", "close");
      res.set_content_provider(a.contentType, std::move(next));
    } else {
      res.set_chunked_content_provider(a.contentType, std::move(next));
    }
    return;
  }
  // The head announces the whole body; shaped only where something happens
  // before its end (a cut or a stall past the end leaves it whole).
  const size_t size = body->size();
  const bool endsEarly = (shaping.cutAt && *shaping.cutAt < size) || (shaping.stallAt && *shaping.stallAt < size);
  if (size > 0 && (endsEarly || shaping.trickle > 0)) {
    res.set_content_provider(size, a.contentType,
                             [this, body, shaping](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sendPiece(*body, shaping, offset, length, sink);
                             });
    return;
  }
  res.set_content(*body, a.contentType);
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
