// Shared pieces of the RPC tests: the clients over one connection, stream
// helpers and a table of all eleven calls of the protocol made through the
// real clients. The simulator and the test certificates come from
// support/syncserver_sim.h.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/clients.h"
#include "rpc/conn.h"
#include "support/syncserver_sim.h"
#include "support/test_support.h"

namespace tenvo::rpc::testing {

namespace fs = std::filesystem;
using tenvo::testing::Process;
using tenvo::testing::Simulator;
using tenvo::testing::TempFolder;
using tenvo::testing::TestCerts;

// The three clients over one connection.
struct Clients {
  explicit Clients(std::shared_ptr<grpc::Channel> conn) : base(conn), log(conn), autoId(conn) {}
  SynBaseTableServiceClient base;
  UpdateLogServiceClient log;
  AutoIdServiceClient autoId;
};

// Sends the requests on a client stream and returns the reply; the error is
// the call's (a failed Send is followed by the status CloseAndRecv reports).
template <class Request, class Reply>
Result<Reply> SendAll(Result<ClientStreamPtr<Request, Reply>> opened, const std::vector<Request>& requests) {
  if (opened.err) return {Reply(), opened.err};
  Error sendErr;
  for (const Request& r : requests) {
    if (Error e = opened.value->Send(r)) sendErr = e;
  }
  auto [reply, err] = opened.value->CloseAndRecv();
  if (err) return {reply, err};
  if (sendErr) return {reply, sendErr};
  return {reply, Error()};
}

template <class Reply>
Result<std::vector<Reply>> ReadAll(Result<ServerStreamPtr<Reply>> opened) {
  if (opened.err) return {{}, opened.err};
  return RecvAll(*opened.value);
}

// One call of the protocol with a small request that the simulator's
// fixture database accepts.
struct CallCase {
  std::string method;  // full method path
  std::function<Error(Clients&)> call;
};

inline basepb::BaseSqlMsg GoodsRow(const std::string& id, const std::string& name) {
  basepb::BaseSqlMsg m;
  m.set_keyvalue("'" + id + "'");
  m.set_tablename("T_GOODS");
  m.set_keycolname("F_GOODSID");
  m.set_keycoltype("string");
  m.set_insertsql("insert into T_GOODS (F_GOODSID,F_NAME,F_PRICE) values('" + id + "','" + name + "',1.5000)");
  m.set_updatesql("update T_GOODS set F_GOODSID='" + id + "',F_NAME='" + name + "',F_PRICE=1.5000 where F_GOODSID = '" +
                  id + "'");
  return m;
}

inline const std::vector<CallCase>& AllCalls() {
  static const std::vector<CallCase> calls = {
      {"/syn.base.table.SynBaseTableService/GetNeedSyncTables",
       [](Clients& c) {
         basepb::CurVersionMsg req;
         req.set_curverion(-1);
         return c.base.GetNeedSyncTables(NewCallContext(), req).err;
       }},
      {"/syn.base.table.SynBaseTableService/SyncToClient",
       [](Clients& c) {
         basepb::UpdateTableMsg req;
         req.set_tablename("T_PAYTYPE");
         req.set_keycolname("F_ID");
         req.set_keycoltype("string");
         req.set_curverion(-1);
         return ReadAll(c.base.SyncToClient(NewCallContext(), req)).err;
       }},
      {"/syn.base.table.SynBaseTableService/SyncToServer",
       [](Clients& c) { return SendAll(c.base.SyncToServer(NewCallContext()), {GoodsRow("M1", "m1")}).err; }},
      {"/syn.base.table.SynBaseTableService/SyncAllToServer",
       [](Clients& c) { return SendAll(c.base.SyncAllToServer(NewCallContext()), {GoodsRow("M2", "m2")}).err; }},
      {"/syn.base.table.SynBaseTableService/SyncCheckOutToServer",
       [](Clients& c) {
         return SendAll<basepb::CheckOutMsg>(c.base.SyncCheckOutToServer(NewCallContext()), {}).err;
       }},
      {"/syn.base.table.SynBaseTableService/SyncReceiveToServer",
       [](Clients& c) { return SendAll<basepb::ReceiveMsg>(c.base.SyncReceiveToServer(NewCallContext()), {}).err; }},
      {"/syn.base.table.SynBaseTableService/InitWorkerPara",
       [](Clients& c) {
         basepb::ShopMsg req;
         req.set_shopid("S01");
         return c.base.InitWorkerPara(NewCallContext(), req).err;
       }},
      {"/syn.base.table.SynBaseTableService/UpdateSystemTableToServer",
       [](Clients& c) {
         basepb::SystemMsg req;
         req.set_id("Version");
         req.set_value("2.2.1");
         return c.base.UpdateSystemTableToServer(NewCallContext(), req).err;
       }},
      {"/updatelog.UpdateLogService/Hello",
       [](Clients& c) {
         logpb::LogRequest req;
         req.set_name("启动同步");
         return c.log.Hello(NewHelloContext(), req).err;
       }},
      {"/updatelog.UpdateLogService/Sync",
       [](Clients& c) {
         logpb::UpdateLogMsg m;
         m.set_shopid("S01");
         m.set_dbtablename("T_GOODS");
         m.set_operation("修改");
         return SendAll(c.log.Sync(NewCallContext()), {m}).err;
       }},
      {"/autoidproto.AutoIdService/Sync",
       [](Clients& c) { return SendAll<autoidpb::AutoIdMsg>(c.autoId.Sync(NewCallContext()), {}).err; }},
  };
  return calls;
}

}  // namespace tenvo::rpc::testing
