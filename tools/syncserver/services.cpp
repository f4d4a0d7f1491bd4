#include "syncserver/services.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>

namespace tenvo::syncserver {

namespace {

// The key literal in the form a server chose (Fault::keyForms): the text it
// denotes, written bare (when it is digits), quoted or with N.
std::string keyInForm(const std::string& literal, const std::string& form) {
  std::string_view v = literal;
  if (v.size() >= 2 && v[0] == 'N' && v[1] == '\'') v.remove_prefix(1);
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return literal;  // a number already
  std::string text;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    text += v[i];
    if (v[i] == '\'' && v[i + 1] == '\'') ++i;
  }
  if (form == "bare") {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return digits ? text : literal;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += '\'';
  return form == "national" ? "N" + quoted : quoted;
}

// The record with its key in that form, in keyValue and where its update or
// delete statement names the row.
void rewriteKey(basepb::BaseSqlMsg& m, const std::string& form) {
  const std::string old = m.keyvalue();
  const std::string key = keyInForm(old, form);
  if (key == old) return;
  m.set_keyvalue(key);
  const std::string tail = " = " + old;
  for (std::string* sql : {m.mutable_updatesql(), m.mutable_deletesql()}) {
    if (sql->size() >= tail.size() && sql->compare(sql->size() - tail.size(), tail.size(), tail) == 0) {
      sql->replace(sql->size() - old.size(), old.size(), key);
    }
  }
}


constexpr const char* kGetNeedSyncTables = "/syn.base.table.SynBaseTableService/GetNeedSyncTables";
constexpr const char* kSyncToClient = "/syn.base.table.SynBaseTableService/SyncToClient";
constexpr const char* kSyncToServer = "/syn.base.table.SynBaseTableService/SyncToServer";
constexpr const char* kSyncAllToServer = "/syn.base.table.SynBaseTableService/SyncAllToServer";
constexpr const char* kSyncCheckOutToServer = "/syn.base.table.SynBaseTableService/SyncCheckOutToServer";
constexpr const char* kSyncReceiveToServer = "/syn.base.table.SynBaseTableService/SyncReceiveToServer";
constexpr const char* kInitWorkerPara = "/syn.base.table.SynBaseTableService/InitWorkerPara";
constexpr const char* kUpdateSystemTableToServer = "/syn.base.table.SynBaseTableService/UpdateSystemTableToServer";
constexpr const char* kHello = "/updatelog.UpdateLogService/Hello";
constexpr const char* kLogSync = "/updatelog.UpdateLogService/Sync";
constexpr const char* kAutoIdSync = "/autoidproto.AutoIdService/Sync";

nlohmann::json toJson(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(m, &text, options).ok()) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
}

std::optional<std::string> metadataValue(const grpc::ServerContext* ctx, const char* key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

// One call being handled: its identity, its fault, and its record.
class Call {
 public:
  Call(Sim& sim, grpc::ServerContext* ctx, const char* method)
      : sim_(sim), ctx_(ctx), fault_(sim.faults->For(method)), running_(sim.calls->Start(method)) {
    appID_ = metadataValue(ctx, "appid");
    appKeyMatched_ = metadataValue(ctx, "appkey") == sim.appKey;
    tenant_ = metadataValue(ctx, "tenantid");
    shop_ = metadataValue(ctx, "shopid");
    nlohmann::json md = nlohmann::json::object();
    if (appID_) md["appid"] = *appID_;
    md["appkeyMatched"] = appKeyMatched_;
    if (tenant_) md["tenantid"] = *tenant_;
    if (shop_) md["shopid"] = *shop_;
    record_ = {{"method", method},
               {"metadata", std::move(md)},
               {"requests", nlohmann::json::array()},
               {"replies", nlohmann::json::array()}};
  }

  // UNAUTHENTICATED unless the call carries the accepted app id and key and
  // a tenant and shop. The text names what is wrong, never a value.
  grpc::Status Authenticate() const {
    std::string wrong;
    if (appID_ != sim_.appID) wrong += " appid";
    if (!appKeyMatched_) wrong += " appkey";
    if (!tenant_ || tenant_->empty()) wrong += " tenantid";
    if (!shop_ || shop_->empty()) wrong += " shopid";
    if (wrong.empty()) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong call metadata:" + wrong);
  }

  // Keeps the request in the call's record, up to the configured number
  // (a table of a million rows is counted, not kept).
  void Request(const google::protobuf::Message& m) {
    if (sim_.recordRequests < 0 || requestCount_ < sim_.recordRequests) record_["requests"].push_back(toJson(m));
    running_->requestCount = ++requestCount_;
  }

  // Before each read of a client stream: with stallAfter, once that many
  // requests are in, nothing more is read for the delay, so that the
  // client's sends back up behind flow control as with a server slow to
  // read. False when the client gave up or the server is stopping meanwhile.
  bool BeforeRead() {
    if (stalled_ || !fault_.stallAfter || requestCount_ < *fault_.stallAfter) return true;
    stalled_ = true;
    running_->stalled = true;
    const bool goOn = Delay();
    running_->stalled = false;
    return goOn;
  }
  void Reply(const google::protobuf::Message& m) { record_["replies"].push_back(toJson(m)); }

  // Waits out the injected delay. False when the client gave up (its
  // deadline passed, say) or the server is stopping meanwhile.
  bool Delay() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault_.delayMs);
    while (std::chrono::steady_clock::now() < until) {
      if (ctx_->IsCancelled() || sim_.stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The injected error status, if the fault asks for one.
  std::optional<grpc::Status> Injected() const {
    if (!fault_.code) return std::nullopt;
    return grpc::Status(*fault_.code, fault_.text);
  }

  // The reply message: the injected one, else `normal`.
  std::string Message(const std::string& normal) const { return fault_.message.value_or(normal); }

  // Injected delay and error in one step: the status to end the call with,
  // or nothing to go on.
  std::optional<grpc::Status> Interfere() const {
    // A stall has had its delay; a call it ended early ends here.
    const bool goOn = stalled_ ? !ctx_->IsCancelled() && !sim_.stopping : Delay();
    if (!goOn) return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled while delayed");
    return Injected();
  }

  ~Call() { sim_.calls->Done(running_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  grpc::Status Finish(const grpc::Status& status) {
    sim_.calls->Done(running_);
    record_["requestCount"] = requestCount_;
    record_["status"] = {{"code", static_cast<int>(status.error_code())}, {"message", status.error_message()}};
    sim_.calls->Add(std::move(record_));
    return status;
  }

  const Fault& fault() const { return fault_; }
  std::string tenant() const { return tenant_.value_or(""); }
  std::string shop() const { return shop_.value_or(""); }

 private:
  Sim& sim_;
  grpc::ServerContext* ctx_;
  Fault fault_;
  std::optional<std::string> appID_;
  bool appKeyMatched_ = false;
  std::optional<std::string> tenant_;
  std::optional<std::string> shop_;
  nlohmann::json record_;
  int64_t requestCount_ = 0;
  std::shared_ptr<RunningCall> running_;
  bool stalled_ = false;  // the stall of stallAfter is over (or under way)
};

template <class Msg>
std::vector<Msg> readAll(Call& call, grpc::ServerReader<Msg>* reader) {
  std::vector<Msg> out;
  Msg m;
  while (call.BeforeRead() && reader->Read(&m)) {
    call.Request(m);
    out.push_back(m);
  }
  return out;
}

// The code and message of a reply after an operation on the central
// database: "ok" (or the configured success text) or the error's text.
template <class Reply>
void settle(const Call& call, const Sim& sim, const Error& err, Reply* reply) {
  reply->set_code(err ? 1 : 0);
  reply->set_message(call.Message(err ? err.Text() : sim.okMessage));
}

}  // namespace

grpc::Status SynBaseTableServiceImpl::GetNeedSyncTables(grpc::ServerContext* ctx,
                                                        const basepb::CurVersionMsg* request,
                                                        basepb::NeedUpdateTablesMsg* reply) {
  Call call(sim_, ctx, kGetNeedSyncTables);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  call.Request(*request);
  if (auto st = call.Interfere()) return call.Finish(*st);
  auto [tables, err] = sim_.central->NeedSyncTables(request->curverion());
  if (err) return call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, err.Text()));
  for (const std::string& t : tables) reply->add_tables(t);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status SynBaseTableServiceImpl::SyncToClient(grpc::ServerContext* ctx, const basepb::UpdateTableMsg* request,
                                                   grpc::ServerWriter<basepb::BaseSqlMsg>* writer) {
  Call call(sim_, ctx, kSyncToClient);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  call.Request(*request);
  if (!call.Delay()) return call.Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled while delayed"));
  const std::optional<int> breakAfter = call.fault().breakAfter;
  // With breakAfter the injected code is the one that breaks the stream.
  if (!breakAfter) {
    if (auto st = call.Injected()) return call.Finish(*st);
  }
  auto [rows, err] = sim_.central->TableRows(*request);
  if (err) {
    const auto code = err.IsNotFound() ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::INTERNAL;
    return call.Finish(grpc::Status(code, err.Text()));
  }
  if (auto form = call.fault().keyForms.find(request->tablename()); form != call.fault().keyForms.end()) {
    for (basepb::BaseSqlMsg& m : rows) rewriteKey(m, form->second);
  }
  for (size_t i = 0; i <= rows.size(); ++i) {
    if (breakAfter && i == static_cast<size_t>(*breakAfter)) {
      grpc::Status broken = call.Injected().value_or(
          grpc::Status(grpc::StatusCode::INTERNAL, "stream broken after " + std::to_string(i) + " records"));
      return call.Finish(broken);
    }
    if (i == rows.size()) break;
    if (!writer->Write(rows[i])) {
      return call.Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
    }
    call.Reply(rows[i]);
  }
  if (breakAfter) {
    // Fewer rows than the break point: the stream still ends broken.
    return call.Finish(call.Injected().value_or(grpc::Status(
        grpc::StatusCode::INTERNAL, "stream broken after " + std::to_string(rows.size()) + " records")));
  }
  return call.Finish(grpc::Status::OK);
}

// Rows are applied as they arrive, so that a table of any size costs the
// server no more memory than a row. What counts is how the stream ends: a
// client that cancels (its reading failed half-way, say) has its rows
// rolled back, as has a call that a fault makes fail. A whole-table upload
// replaces the central table.
grpc::Status SynBaseTableServiceImpl::syncRows(const char* method, bool whole, grpc::ServerContext* ctx,
                                               grpc::ServerReader<basepb::BaseSqlMsg>* reader,
                                               basepb::ReplyResponse* reply) {
  Call call(sim_, ctx, method);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  std::optional<grpc::Status> stop;
  Error applied = sim_.central->ApplyRowStream(
      [&](basepb::BaseSqlMsg* m) {
        if (!call.BeforeRead() || !reader->Read(m)) return false;
        call.Request(*m);
        return true;
      },
      [&] {
        if (ctx->IsCancelled()) {
          stop = grpc::Status(grpc::StatusCode::CANCELLED, "the client cancelled the call");
        } else {
          stop = call.Interfere();
        }
        return !stop;
      },
      whole);
  if (stop) return call.Finish(*stop);
  settle(call, sim_, applied, reply);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status SynBaseTableServiceImpl::SyncToServer(grpc::ServerContext* ctx,
                                                   grpc::ServerReader<basepb::BaseSqlMsg>* reader,
                                                   basepb::ReplyResponse* reply) {
  return syncRows(kSyncToServer, false, ctx, reader, reply);
}

grpc::Status SynBaseTableServiceImpl::SyncAllToServer(grpc::ServerContext* ctx,
                                                      grpc::ServerReader<basepb::BaseSqlMsg>* reader,
                                                      basepb::ReplyResponse* reply) {
  return syncRows(kSyncAllToServer, true, ctx, reader, reply);
}

grpc::Status SynBaseTableServiceImpl::SyncCheckOutToServer(grpc::ServerContext* ctx,
                                                           grpc::ServerReader<basepb::CheckOutMsg>* reader,
                                                           basepb::ReplyResponse* reply) {
  Call call(sim_, ctx, kSyncCheckOutToServer);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  std::vector<basepb::CheckOutMsg> bills = readAll(call, reader);
  if (auto st = call.Interfere()) return call.Finish(*st);
  settle(call, sim_, sim_.central->ApplyCheckOuts(bills), reply);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status SynBaseTableServiceImpl::SyncReceiveToServer(grpc::ServerContext* ctx,
                                                          grpc::ServerReader<basepb::ReceiveMsg>* reader,
                                                          basepb::ReceiveResponse* reply) {
  Call call(sim_, ctx, kSyncReceiveToServer);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  std::vector<basepb::ReceiveMsg> receptions = readAll(call, reader);
  if (auto st = call.Interfere()) return call.Finish(*st);
  settle(call, sim_, sim_.central->ApplyReceives(receptions), reply);
  reply->set_deleteids(call.fault().deleteIDs.value_or(""));
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status SynBaseTableServiceImpl::InitWorkerPara(grpc::ServerContext* ctx, const basepb::ShopMsg* request,
                                                     basepb::ReplyResponse* reply) {
  Call call(sim_, ctx, kInitWorkerPara);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  call.Request(*request);
  if (auto st = call.Interfere()) return call.Finish(*st);
  settle(call, sim_, sim_.central->InitWorkerPara(request->shopid()), reply);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status SynBaseTableServiceImpl::UpdateSystemTableToServer(grpc::ServerContext* ctx,
                                                                const basepb::SystemMsg* request,
                                                                basepb::ReplyResponse* reply) {
  Call call(sim_, ctx, kUpdateSystemTableToServer);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  call.Request(*request);
  if (auto st = call.Interfere()) return call.Finish(*st);
  settle(call, sim_, sim_.central->StoreSystemValue(call.tenant(), call.shop(), *request), reply);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status UpdateLogServiceImpl::Hello(grpc::ServerContext* ctx, const updatelog::LogRequest* request,
                                         updatelog::LogReply* reply) {
  Call call(sim_, ctx, kHello);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  call.Request(*request);
  if (auto st = call.Interfere()) return call.Finish(*st);
  reply->set_message(call.Message(sim_.helloMessage));
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status UpdateLogServiceImpl::Sync(grpc::ServerContext* ctx, grpc::ServerReader<updatelog::UpdateLogMsg>* reader,
                                        updatelog::LogReply* reply) {
  Call call(sim_, ctx, kLogSync);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  std::vector<updatelog::UpdateLogMsg> logs = readAll(call, reader);
  if (auto st = call.Interfere()) return call.Finish(*st);
  Error err = sim_.central->StoreUpdateLogs(call.tenant(), logs);
  reply->set_message(call.Message(err ? err.Text() : sim_.okMessage));
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

grpc::Status AutoIdServiceImpl::Sync(grpc::ServerContext* ctx, grpc::ServerReader<autoidproto::AutoIdMsg>* reader,
                                     autoidproto::AutoIdMsgList* reply) {
  Call call(sim_, ctx, kAutoIdSync);
  if (grpc::Status st = call.Authenticate(); !st.ok()) return call.Finish(st);
  std::vector<autoidproto::AutoIdMsg> counters = readAll(call, reader);
  if (auto st = call.Interfere()) return call.Finish(*st);
  auto [held, err] = sim_.central->MergeAutoIds(call.tenant(), call.shop(), counters);
  if (err) return call.Finish(grpc::Status(grpc::StatusCode::INTERNAL, err.Text()));
  for (autoidproto::AutoIdMsg& m : held) *reply->add_items() = std::move(m);
  call.Reply(*reply);
  return call.Finish(grpc::Status::OK);
}

}  // namespace tenvo::syncserver
