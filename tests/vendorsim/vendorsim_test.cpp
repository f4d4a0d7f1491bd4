// vendor-sim as the client meets it: the binary as a child process, spoken to
// over real HTTP. Each service with its configuration, the token check, the
// recorded alerts, every fault kind, the admin paths and the clean stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "support/vendor_sim.h"

namespace tenvo::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Sent as the whole Authorization value, with no scheme word in front: the token test expects the
// same token after "Bearer " to be refused.
constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.test-token.sig";
// The batch and list services each answer on two paths, the full one and a shorter debug form.
// Faults are set per path, so many tests break the full path and fetch the undamaged body from the
// debug one for comparison.
constexpr char kBatchPath[] = "/reg-rest/api/sql/download";
constexpr char kDebugBatchPath[] = "/api/sql/download";
constexpr char kListPath[] = "/reg-rest/api/v1/client-app-version";
constexpr char kDebugListPath[] = "/api/v1/client-app-version";
constexpr char kRelayPath[] = "/workwx-rest/api/send-msg-to-chat";

// A package file with bytes that text handling would spoil.
const std::string kRarBytes = std::string("Rar!\x1a\x07\x00", 7) + std::string("\xff\xfe\x00payload", 10);

// Two batches (one answered as an object, one as JSON text) and three
// packages for two tenants, written to the scratch folder the simulator runs
// in; the script read from disk and the package file live beside them.
void writeConfig(const fs::path& dir) {
  // The config files name the script and the package by paths relative to dir, so the simulator
  // has to run with dir as its working folder.
  fs::create_directories(dir / "sqls");
  fs::create_directories(dir / "pkg");
  WriteFile(dir / "sqls" / "2.2.2.2_add_index.sql", "-- +migrate Up\nCREATE INDEX IX_A ON T_GOODS(F_NAME);\n");
  WriteFile(dir / "pkg" / "torvo-2.2.2.rar", kRarBytes);
  // The first batch has one script of each kind: text given inline, a file read from disk, and a
  // bare URL with nothing behind it. The second claims a sqlAmount of 3 for a single script, to
  // show that members under "data" override the computed ones.
  WriteFile(dir / "batches.json", R"({"batches": [
    {"start": "2.2.1", "end": "2.2.2", "scripts": [
      {"name": "1_add_price.sql", "content": "-- +migrate Up\nALTER TABLE T_GOODS ADD F_PRICE int;\n",
       "sqlVer": "2.2.2.1"},
      {"file": "sqls/2.2.2.2_add_index.sql"},
      {"url": "/elsewhere/3_gone.sql", "sqlVer": "2.2.2.3", "softVer": "2.2.2-rc"}]},
    {"start": "2.2.2", "end": "2.3.0", "dataAs": "text",
     "scripts": [{"name": "1_x.sql", "content": "-- +migrate Up\nSELECT 1;\n"}],
     "data": {"sqlAmount": 3}}
  ]})");
  // p1 and p3 belong to one tenant each. p2 names no tenant and so is listed for every tenant
  // asked about. p3 brings its own updateURL in place of a file or content, so the simulator does
  // not serve it.
  WriteFile(dir / "packages.json", R"({"packages": [
    {"tenantcode": "T100", "uid": "p1", "clientUID": "c1", "kind": "TORVO服务器", "updateVer": "2.2.2",
     "updateDate": "2026-12-01T08:00:00+08:00", "checkSum": "abc", "updateMessage": "新版本",
     "file": "pkg/torvo-2.2.2.rar"},
    {"uid": "p2", "kind": "Tenvo", "updateVer": "2.2.2", "name": "tenvo-sync.exe", "content": "MZ exe"},
    {"tenantcode": "T200", "uid": "p3", "kind": "Other", "updateVer": "", "updateURL": "http://127.0.0.1:9/o.rar",
     "channel": "beta"}
  ]})");
}

// A plain TCP connection to the simulator, read as the bytes come in: for
// the faults whose framing, pace or end is what a test looks at. Every read
// waits up to a minute for a byte.
class Socket {
 public:
  // Connects at once. A failure leaves fd_ at -1, which makes Send and the reads return false, so
  // a test notices at its first request.
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close it a second time. This rules out moving
  // as well, so a vector has to hold sockets through unique_ptr.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Send(const std::string& bytes) {
    // send may take fewer bytes than it was offered, so the loop goes on from where the last call
    // stopped.
    for (size_t done = 0; done < bytes.size();) {
      // MSG_NOSIGNAL: a peer that already closed must not end the test with SIGPIPE.
      const ssize_t n = fd_ < 0 ? -1 : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // A GET as the client sends it: HTTP/1.1 with the token, keep-alive.
  bool Get(const std::string& target) {
    // The target goes out as it stands, so it must already be percent-encoded. With no Connection
    // header HTTP/1.1 keeps the connection, so a close seen later is the simulator's choice.
    return Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kToken + "\r\n\r\n");
  }

  // Reads until the head and n bytes of the body are in; false when the
  // connection closes (or a minute passes without a byte) first.
  bool ReadBody(size_t n) {
    // The check for npos has to come first, or the subtraction would work with a position that
    // does not exist. With n = 0 this waits for the head alone. More than n bytes may be in on
    // return, since a read takes what is there.
    while (bodyStart() == std::string::npos || in_.size() - bodyStart() < n) {
      if (!readSome()) return false;
    }
    return true;
  }
  // Reads until the simulator closes the connection; false when a minute
  // passes without a byte or the close.
  bool ReadToClose() {
    // readSome gives false both for a close and for a timeout; closed_ tells the two apart.
    while (readSome()) {
    }
    return closed_;
  }
  // Neither closed nor reset as far as has come in by now (no waiting).
  bool Open() {
    if (closed_) return false;
    // A poll that does not wait and finds nothing means the connection is idle but still up. If
    // there is something, one byte is peeked at and left in place for later reads: recv gives 0
    // after a close and -1 after a reset. Bytes not yet read therefore count as open.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // The head without its blank line, lower-cased: "" until it is in.
  std::string Head() const {
    const size_t at = bodyStart();
    // bodyStart lies just past the blank line, so taking off 4 drops the "\r\n\r\n".
    std::string head = at == std::string::npos ? "" : in_.substr(0, at - 4);
    // Header names may come in any case, so tests compare in lower case. Values and the status
    // line are lowered too, which is why tests look for "http/1.1 200 ". The unsigned char
    // parameter matters: tolower is undefined for negative values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head;
  }
  bool HeadHas(const std::string& lowerName) const {
    // The line break in front and the colon behind make this match a whole header name. Asking for
    // "keep-alive" finds a header of that name, not the value in "Connection: keep-alive".
    return Head().find("\r\n" + lowerName + ":") != std::string::npos;
  }
  // The bytes as they came, with no transfer coding removed: a chunked body would still have its
  // chunk sizes in it.
  std::string Body() const { return bodyStart() == std::string::npos ? "" : in_.substr(bodyStart()); }
  // How many reads brought bytes of the body.
  size_t BodyPieces() const {
    // A read counts when it ended past the start of the body. With a head of 100 bytes and reads
    // ending at 100, 101 and 106, the result is 2. A read that brings the end of the head together
    // with the first body bytes counts as well. While the head is incomplete the result is 0.
    return static_cast<size_t>(std::count_if(readEnds_.begin(), readEnds_.end(),
                                             [this](size_t end) { return end > bodyStart(); }));
  }

 private:
  size_t bodyStart() const {
    // The first blank line ends the head, so blank lines inside the body do no harm. npos is
    // passed on as it is, since adding 4 to it would wrap round to a small number.
    const size_t at = in_.find("\r\n\r\n");
    return at == std::string::npos ? at : at + 4;
  }
  bool readSome() {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns false and leaves closed_ unset, so a silent connection is not taken for a
    // closed one.
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {  // the close, or a reset after it
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    // Noted after each read so that BodyPieces can later tell how the body was split up on
    // arrival.
    readEnds_.push_back(in_.size());
    return true;
  }

  // Owned by this object; -1 when the connection could not be made.
  int fd_;
  // Set by readSome only. Once set, no further read is tried.
  bool closed_ = false;
  // Head and body together. Nothing is ever taken off the front, so the offsets in readEnds_ stay
  // valid.
  std::string in_;
  std::vector<size_t> readEnds_;  // the size of in_ after each read
};

class VendorSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must be there before the start, because the simulator is given their names on its
    // command line, relative to the scratch folder.
    writeConfig(dir_.path());
    const std::string err =
        sim_.Start(dir_.path(), {"--token", kToken, "--batches", "batches.json", "--packages", "packages.json"});
    // Start reports a problem as text and success as "". A fatal failure in SetUp makes gtest skip
    // the test body, so no test runs without its simulator.
    ASSERT_EQ(err, "");
  }

  // GET with the client's headers; token nullptr sends no Authorization.
  httplib::Result get(const std::string& target, const char* token = kToken) {
    httplib::Headers headers = {{"Content-Type", "application/json;charset=utf-8"}};
    // An empty token is not the same as none: "" still sends an Authorization header, with nothing
    // in it.
    if (token) headers.emplace("Authorization", token);
    return sim_.Client().Get(target.c_str(), headers);
  }

  // As in get, a null token leaves the Authorization header out. The body goes out unparsed, so a
  // test can also send text that is not JSON.
  httplib::Result postAlert(const std::string& body, const char* token = kToken) {
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", token);
    return sim_.Client().Post(kRelayPath, headers, body, "application/json;charset=utf-8");
  }

  // The package list asked for in a thread of its own: the answer's status,
  // 0 when none came.
  std::future<int> listInBackground() {
    // The future of std::async waits for its thread when it is destroyed, so a test that holds or
    // delays this request has to let it finish by a release or a stop.
    return std::async(std::launch::async, [this] {
      httplib::Client c("127.0.0.1", sim_.port());
      // 300 seconds is more than the longest delay set here (120 s), so it is the simulator and
      // not this client that decides when the request ends.
      c.set_read_timeout(300);
      c.set_default_headers({{"Authorization", kToken}});
      auto res = c.Get((std::string(kListPath) + "?tenantcode=T100").c_str());
      return res ? res->status : 0;
    });
  }

  // Waits (up to a minute) until vendor-sim has recorded a request of path.
  bool requested(const std::string& path) {
    // 3000 rounds of 20 ms make the minute. A request of the same path recorded earlier in the
    // test satisfies this too, so the path should not have been asked for before.
    for (int i = 0; i < 3000; ++i) {
      if (!sim_.Admin("/sim/requests?path=" + path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The envelope of a 200 answer.
  json envelope(const std::string& target) {
    auto res = get(target);
    if (!res) {
      // ADD_FAILURE and an early return, since the ASSERT macros can only be used in functions
      // that return void. The caller goes on with a null value.
      ADD_FAILURE() << "no answer to " << target;
      return json();
    }
    EXPECT_EQ(res->status, 200) << target << ": " << res->body;
    // A status other than 200 is reported but the body is still parsed. If it is not JSON, the
    // exception ends the test as a failure.
    return json::parse(res->body);
  }

  // A URL a reply handed out, fetched from the simulator by its path.
  std::string download(std::string url) {
    // Reply URLs are absolute while the client wants a path, so the base is cut off after checking
    // that the URL starts with it. No token is sent.
    const std::string base = sim_.Base();
    EXPECT_EQ(url.substr(0, base.size()), base) << url;
    auto res = sim_.Client().Get(url.substr(base.size()).c_str());
    if (!res || res->status != 200) {
      ADD_FAILURE() << "GET " << url << " failed";
      return "";
    }
    return res->body;
  }

  // Declared before sim_ and so destroyed after it: the folder outlives the object that runs the
  // simulator in it.
  ScratchDir dir_;
  VendorSim sim_;
};

TEST_F(VendorSimTest, BatchAnswersTheConfiguredScriptsAndServesThem) {
  const std::string base = sim_.Base();
  const json expected = {
      {"code", 0},
      {"msg", "success"},
      {"data",
       {{"maxSqlVer", "2.2.2.3"},
        {"maxSqlVerSum", 2223},
        {"minSqlVer", "2.2.2.1"},
        {"minSqlVerSum", 2221},
        {"sqlAmount", 3},
        {"startSoftVer", "2.2.1"},
        {"startSoftVerSum", 2210},
        {"endSoftVer", "2.2.2"},
        {"endSoftVerSum", 2220},
        {"vers",
         {{{"sqlVer", "2.2.2.1"}, {"url", base + "/scripts/2.2.1_2.2.2/1_add_price.sql"}, {"verSum", 2221},
           {"softVer", "2.2.2"}},
          {{"sqlVer", "2.2.2.2"}, {"url", base + "/scripts/2.2.1_2.2.2/2.2.2.2_add_index.sql"}, {"verSum", 2222},
           {"softVer", "2.2.2"}},
          {{"sqlVer", "2.2.2.3"}, {"url", base + "/elsewhere/3_gone.sql"}, {"verSum", 2223},
           {"softVer", "2.2.2-rc"}}}}}}};
  // The production path and the debug form answer alike.
  EXPECT_EQ(envelope(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2"), expected);
  EXPECT_EQ(envelope(std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2"), expected);

  // These URLs are the expected ones. They stand for those in the reply because the comparisons
  // above require both to be equal.
  const json& vers = expected["data"]["vers"];
  EXPECT_EQ(download(vers[0]["url"]), "-- +migrate Up\nALTER TABLE T_GOODS ADD F_PRICE int;\n");
  EXPECT_EQ(download(vers[1]["url"]), "-- +migrate Up\nCREATE INDEX IX_A ON T_GOODS(F_NAME);\n");
  // The third is handed out, not served: its download fails as the client's would.
  auto gone = sim_.Client().Get("/elsewhere/3_gone.sql");
  // A Result without a response must not be dereferenced, so this stops the test before the status
  // is read.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(VendorSimTest, BatchAsJsonTextHoldsTheObjectWithItsOverrides) {
  const json reply = envelope(std::string(kBatchPath) + "?start=2.2.2&end=2.3.0");
  // With "dataAs": "text" the data member is a JSON string that holds JSON, so it has to be parsed
  // a second time.
  ASSERT_TRUE(reply["data"].is_string()) << reply.dump();
  const json data = json::parse(reply["data"].get<std::string>());
  EXPECT_EQ(data["sqlAmount"], 3);  // given under "data": the list holds one script
  EXPECT_EQ(data["endSoftVer"], "2.3.0");
  // 2 * 1000 + 3 * 100 + 0 * 10 = 2300.
  EXPECT_EQ(data["endSoftVerSum"], 2300);
  ASSERT_EQ(data["vers"].size(), 1u);
  EXPECT_EQ(data["vers"][0]["sqlVer"], "1");  // the first dotted version in "1_x.sql"
  EXPECT_EQ(data["vers"][0]["softVer"], "2.3.0");
  EXPECT_EQ(download(data["vers"][0]["url"]), "-- +migrate Up\nSELECT 1;\n");
}

TEST_F(VendorSimTest, BatchWithoutConfigurationOrParameters) {
  // No script leads between two releases nobody configured.
  const json empty = envelope(std::string(kBatchPath) + "?start=2.10.0&end=3.0.1");
  EXPECT_EQ(empty["code"], 0);
  // An unknown pair is a normal answer with an empty list, not an error. The sums show that a
  // place may exceed 9: 2.10.0 gives 2 * 1000 + 10 * 100 = 3000, and 3.0.1 gives 3000 + 10 = 3010.
  EXPECT_EQ(empty["data"], json({{"maxSqlVer", ""},
                                 {"maxSqlVerSum", 0},
                                 {"minSqlVer", ""},
                                 {"minSqlVerSum", 0},
                                 {"sqlAmount", 0},
                                 {"startSoftVer", "2.10.0"},
                                 {"startSoftVerSum", 3000},
                                 {"endSoftVer", "3.0.1"},
                                 {"endSoftVerSum", 3010},
                                 {"vers", json::array()}}));

  // The four requests lack the end, the start, the tenant, and the tenant's value. All carry the
  // right token, so the 400 comes from the parameters and not from the token check.
  for (const std::string& target : {std::string(kBatchPath) + "?start=2.2.1", std::string(kDebugBatchPath) + "?end=2",
                                   std::string(kListPath), std::string(kDebugListPath) + "?tenantcode="}) {
    auto res = get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 400) << target;
    const json body = json::parse(res->body);
    // The error is told twice, in the HTTP status and in the envelope's code.
    EXPECT_EQ(body["code"], 400) << target;
    EXPECT_TRUE(body["data"].is_null()) << target;
  }
}

TEST_F(VendorSimTest, PackageListPerTenantWithServedFiles) {
  const std::string base = sim_.Base();
  struct Case {
    std::string tenant;
    std::vector<std::string> uids;
  };
  // T999 appears nowhere in the configuration and still gets p2, the package without a tenant. The
  // lists are compared in order, so packages must come in the order they were configured.
  for (const Case& c : std::vector<Case>{{"T100", {"p1", "p2"}}, {"T200", {"p2", "p3"}}, {"T999", {"p2"}}}) {
    for (const char* path : {kListPath, kDebugListPath}) {
      const json reply = envelope(std::string(path) + "?tenantcode=" + c.tenant);
      EXPECT_EQ(reply["code"], 0);
      std::vector<std::string> uids;
      for (const json& r : reply["data"]) uids.push_back(r["uid"].get<std::string>());
      EXPECT_EQ(uids, c.uids) << c.tenant << " " << path;
    }
  }

  auto res = get(std::string(kListPath) + "?tenantcode=T100");
  ASSERT_TRUE(res);
  // Parsed as ordered_json because plain json sorts its keys, which would hide the order the
  // simulator sent them in.
  const ojson list = ojson::parse(res->body)["data"];
  ASSERT_EQ(list.size(), 2u);
  // Every record carries the eight keys in the service's order.
  std::vector<std::string> keys;
  // list[1] is p2, whose configuration leaves out several of the eight, so this also shows that
  // missing ones are filled in.
  for (const auto& [key, _] : list[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "clientUID", "kind", "updateVer", "updateURL", "updateDate",
                                            "checkSum", "updateMessage"}));
  // Missing members do not all get the same default: clientUID becomes an empty string, updateDate
  // becomes null.
  EXPECT_EQ(list[1]["clientUID"], "");
  EXPECT_TRUE(list[1]["updateDate"].is_null());
  EXPECT_EQ(list[0]["kind"], "TORVO服务器");
  EXPECT_EQ(list[0]["updateDate"], "2026-12-01T08:00:00+08:00");
  EXPECT_EQ(list[0]["updateMessage"], "新版本");
  // The kind goes into the URL percent-encoded; the file comes back byte for byte.
  EXPECT_EQ(list[0]["updateURL"],
            base + "/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar");
  // kRarBytes contains zero bytes and bytes that are not valid UTF-8. Comparing std::string values
  // covers the full length, beyond the first zero.
  EXPECT_EQ(download(list[0]["updateURL"]), kRarBytes);
  EXPECT_EQ(download(list[1]["updateURL"]), "MZ exe");

  // A package that is not served keeps its URL; extra members follow the eight.
  const json other = envelope(std::string(kListPath) + "?tenantcode=T200")["data"][1];
  // Index 1 is p3, as the shared p2 comes first in T200's list.
  EXPECT_EQ(other["updateURL"], "http://127.0.0.1:9/o.rar");
  EXPECT_EQ(other["updateVer"], "");
  EXPECT_EQ(other["channel"], "beta");
}

TEST_F(VendorSimTest, ServicesRefuseAMissingOrWrongToken) {
  const std::vector<std::string> targets = {std::string(kBatchPath) + "?start=2.2.1&end=2.2.2",
                                            std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2",
                                            std::string(kListPath) + "?tenantcode=T100",
                                            std::string(kDebugListPath) + "?tenantcode=T100"};
  // Named variables, because the loop below holds pointers into both strings while it runs.
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string longer = std::string(kToken) + "x";
  // No header, an empty one, the right token behind a prefix, and the right token with one
  // character too many. The last two show that the whole value has to match, not a part of it. The
  // cast lets the braced list take const char* as its element type.
  for (const char* token : {static_cast<const char*>(nullptr), "", bearer.c_str(), longer.c_str()}) {
    const std::string label = token ? std::string("token '") + token + "'" : "no token";
    for (const std::string& target : targets) {
      auto res = get(target, token);
      ASSERT_TRUE(res) << target;
      EXPECT_EQ(res->status, 401) << label << " " << target;
      // Compared as a whole, so a refusal that carried any further member would fail here.
      EXPECT_EQ(json::parse(res->body), json({{"code", 401}, {"msg", "unauthorized"}, {"data", nullptr}}))
          << label << " " << target;
    }
    auto relay = postAlert(R"({"chatID":"1","content":"x"})", token);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->status, 401) << label;
    EXPECT_EQ(json::parse(relay->body)["code"], 401) << label;
  }
  // Files are plain downloads: no token.
  auto file = get("/scripts/2.2.1_2.2.2/1_add_price.sql", nullptr);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);

  // Every request was recorded, with whether its token matched.
  const json requests = sim_.Requests();
  // Four token variants, each on the four service URLs and the relay, then the file.
  ASSERT_EQ(requests.size(), 4u * (targets.size() + 1) + 1);
  // Requests come back in the order they arrived. With four target URLs the count is 4 * (4 + 1) +
  // 1 = 21: entry 0 is the batch request without a token and the last one is the file download,
  // which counts as not authorized although it was served.
  EXPECT_EQ(requests[0]["path"], kBatchPath);
  EXPECT_EQ(requests[0]["query"], json({{"start", "2.2.1"}, {"end", "2.2.2"}}));
  EXPECT_EQ(requests[0]["contentType"], "application/json;charset=utf-8");
  EXPECT_EQ(requests[0]["authorized"], false);
  EXPECT_EQ(requests.back()["authorized"], false);
  // One for each token variant: the relay records an alert even when it refuses it.
  EXPECT_EQ(sim_.Alerts().size(), 4u);
}

TEST(VendorSimWithoutToken, AcceptsEveryAuthorization) {
  ScratchDir dir;
  VendorSim sim;
  // Started without --token, so there is nothing to compare with, and both a missing and an
  // arbitrary Authorization are accepted.
  ASSERT_EQ(sim.Start(dir.path()), "");
  for (const char* token : {static_cast<const char*>(nullptr), "anything"}) {
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", token);
    auto res = sim.Client().Get("/api/v1/client-app-version?tenantcode=T1", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Without configured packages the list is an empty array, not null and not an error.
    EXPECT_EQ(json::parse(res->body), json({{"code", 0}, {"msg", "success"}, {"data", json::array()}}));
  }
}

TEST_F(VendorSimTest, RelayRecordsEveryAlertAsItCame) {
  // The chat id is a string of 20 digits, too large for a signed 64-bit integer. It must come back
  // digit for digit.
  const std::string first = R"({"chatID":"12345678901234567890","content":"----下载升级包成功，租户：SIMT100 分店:S01 文件：x"})";
  // The members are in the opposite order to the first alert, so comparing the raw body below
  // would notice if the simulator had written the JSON anew.
  const std::string second = R"({"content":"b","chatID":"2"})";
  for (const std::string& body : {first, second}) {
    auto res = postAlert(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), json({{"code", 0}, {"msg", "success"}, {"data", nullptr}}));
  }
  auto bad = postAlert("not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto wrongToken = postAlert(first, "nope");
  ASSERT_TRUE(wrongToken);
  EXPECT_EQ(wrongToken->status, 401);

  const json alerts = sim_.Alerts();
  // Two good alerts, one that is not JSON and one with a wrong token. The last two are answered
  // with 400 and 401 and are recorded all the same.
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0]["chatID"], "12345678901234567890");
  EXPECT_EQ(alerts[0]["content"], "----下载升级包成功，租户：SIMT100 分店:S01 文件：x");
  EXPECT_EQ(alerts[0]["body"], first);  // the member order stays visible
  EXPECT_EQ(alerts[0]["contentType"], "application/json;charset=utf-8");
  EXPECT_EQ(alerts[0]["valid"], true);
  EXPECT_EQ(alerts[0]["authorized"], true);
  EXPECT_EQ(alerts[1]["body"], second);
  EXPECT_EQ(alerts[1]["chatID"], "2");
  EXPECT_EQ(alerts[2]["valid"], false);
  // Without valid JSON there is no chat id to take out, so it is null, while the raw body is kept.
  EXPECT_TRUE(alerts[2]["chatID"].is_null());
  EXPECT_EQ(alerts[2]["body"], "not json");
  EXPECT_EQ(alerts[3]["authorized"], false);
  EXPECT_LT(alerts[0]["seq"].get<int>(), alerts[1]["seq"].get<int>());

  // One reset empties both records, the alerts and the requests.
  sim_.Reset();
  EXPECT_EQ(sim_.Alerts(), json::array());
  EXPECT_EQ(sim_.Requests(), json::array());
}

TEST_F(VendorSimTest, FaultsReplaceStatusAndBodyPerPath) {
  // The four faults differ in reach: status and body, status alone, a prefix that is used up after
  // one request, and an exact path below that same prefix.
  sim_.Faults({{kBatchPath, {{"status", 502}, {"body", "<html>bad gateway</html>"}}},
               {kListPath, {{"status", 500}}},
               {"/scripts/*", {{"status", 503}, {"times", 1}}},
               {"/scripts/2.2.2_2.3.0/1_x.sql", {{"body", "exact"}}}});
  struct Case {
    std::string target;
    int status;
    std::string body;  // "" : the normal body
  };
  // The list fault sets only a status, so its answer should keep the normal body. That body is
  // taken here from the debug path, which has no fault.
  const std::string listBody = get(std::string(kDebugListPath) + "?tenantcode=T999")->body;
  // The order of the rows matters. The exact key is asked for before the prefix, and the 503 in
  // the next row shows that this request did not use up the prefix's single turn.
  for (const Case& c : std::vector<Case>{
           {std::string(kBatchPath) + "?start=2.2.1&end=2.2.2", 502, "<html>bad gateway</html>"},
           // A fault names one path: the debug form stays healthy.
           {std::string(kDebugBatchPath) + "?start=2.2.2&end=2.3.0", 200, ""},
           {std::string(kListPath) + "?tenantcode=T999", 500, listBody},
           // The exact key wins over the prefix.
           {"/scripts/2.2.2_2.3.0/1_x.sql", 200, "exact"},
           // The prefix applies once ("times": 1), then the file is served again.
           {"/scripts/2.2.1_2.2.2/1_add_price.sql", 503, ""},
           {"/scripts/2.2.1_2.2.2/1_add_price.sql", 200, ""},
       }) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.target;
    }
  }
  // What is left in force: the once-only prefix is gone.
  const json faults = sim_.Admin("/sim/faults");
  // A fault whose turns are used up is removed from the table, not kept with a count of zero.
  EXPECT_FALSE(faults.contains("/scripts/*")) << faults.dump();
  EXPECT_EQ(faults[kListPath], json({{"status", 500}}));

  // {} clears a key; the reset clears everything.
  sim_.Faults({{kListPath, json::object()}});
  // An empty object takes away this one fault. The batch path is still broken until the reset
  // below.
  EXPECT_EQ(get(std::string(kListPath) + "?tenantcode=T999")->status, 200);
  sim_.Reset();
  EXPECT_EQ(get(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2")->status, 200);
}

TEST_F(VendorSimTest, TruncatedBodyAnnouncesItsLengthAndBreaksOff) {
  // 12 cuts in the middle of the JSON. 0 is a valid value as well and sends a head with no body at
  // all.
  sim_.Faults({{kBatchPath, {{"truncate", 12}}}, {"/packages/*", {{"truncate", 0}}}});
  const std::string full = get(std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2")->body;
  struct Case {
    std::string target;
    std::string whole;
    size_t sent;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(kBatchPath) + "?start=2.2.1&end=2.2.2", full, 12},
           {"/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar", kRarBytes, 0},
       }) {
    // A raw connection, because an HTTP client would report an error and not show what came before
    // the break.
    RawConnection conn("127.0.0.1", sim_.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kToken +
                          "\r\n\r\n"));
    // Keep-alive was asked for: only the broken body closes the connection.
    const std::string answer = conn.ReadUntilClosed(10000);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    const std::string head = answer.substr(0, headEnd);
    // The head announces the length of the whole body although only c.sent bytes follow. That
    // difference is what lets a client notice the cut.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.whole.size())), std::string::npos) << head;
    EXPECT_EQ(answer.substr(headEnd + 4), c.whole.substr(0, c.sent)) << c.target;
  }
  // An HTTP client sees a failed read, not an answer.
  EXPECT_FALSE(get(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2"));
}

TEST_F(VendorSimTest, DelayHoldsTheAnswerUntilStopEndsIt) {
  // Two minutes, longer than the minute the stop is given below, so a simulator that sat out its
  // delay could not pass by luck.
  sim_.Faults({{kListPath, {{"delayMs", 120000}}}});
  auto pending = listInBackground();
  // The request is recorded at once; its answer waits.
  ASSERT_TRUE(requested(kListPath));
  // Waiting for zero time only asks for the state: timeout means the answer has not come yet.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Other paths are not held up meanwhile.
  EXPECT_EQ(get(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2")->status, 200);

  // SIGTERM ends the delay: the process stops cleanly long before it would end.
  ASSERT_TRUE(sim_.process().Signal(SIGTERM));
  EXPECT_EQ(sim_.process().Wait(60000), 0);
  EXPECT_NE(sim_.process().Stdout().find("vendor-sim stopped\n"), std::string::npos);
  // Only the end of the request is checked, not its status: what matters is that the stop leaves
  // no client hanging.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(VendorSimTest, HoldKeepsTheAnswerUntilReleased) {
  // "times": 1 lets the first request use up the fault, so a second one on the same path goes
  // through while the first is still held.
  sim_.Faults({{kListPath, {{"hold", true}, {"times", 1}}}});
  auto pending = listInBackground();
  ASSERT_TRUE(requested(kListPath));
  // Held: the next request of the path (the fault was for one) and other
  // paths are answered meanwhile.
  EXPECT_EQ(get(std::string(kListPath) + "?tenantcode=T100")->status, 200);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  sim_.Release();
  // Checked before get(), which would otherwise block without a limit if the release had no
  // effect.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Holding only puts the answer off. What comes after the release is the normal reply.
  EXPECT_EQ(pending.get(), 200);
}

TEST_F(VendorSimTest, NoLengthBodyEndsWithTheConnection) {
  // Without a length alone, with another status and body, on binary data, and together with a cut
  // after 4 bytes.
  sim_.Faults({{kBatchPath, {{"noLength", true}}},
               {kListPath, {{"status", 503}, {"body", "<html>busy</html>"}, {"noLength", true}}},
               {"/packages/*", {{"noLength", true}}},
               {"/scripts/*", {{"noLength", true}, {"truncate", 4}}}});
  const std::string batch = std::string(kBatchPath) + "?start=2.2.1&end=2.2.2";
  const std::string full = get(std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2")->body;
  struct Case {
    std::string target;
    std::string statusLine;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {batch, "http/1.1 200 ", full},
           {std::string(kListPath) + "?tenantcode=T100", "http/1.1 503 ", "<html>busy</html>"},
           {"/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar", "http/1.1 200 ", kRarBytes},
           // Cut short without a length: nothing tells the client.
           {"/scripts/2.2.1_2.2.2/1_add_price.sql", "http/1.1 200 ", "-- +"},
       }) {
    // The raw socket is needed here: the tests below look at the framing headers and at the close
    // itself.
    Socket conn(sim_.port());
    ASSERT_TRUE(conn.Get(c.target)) << c.target;
    // The body is read in before anything more is sent. A peer that has closed answers further
    // bytes with a reset, and a reset can discard data not yet read.
    ASSERT_TRUE(conn.ReadBody(c.body.size())) << c.target;
    // Keep-alive was asked for: a server that kept the connection would
    // answer a second request on it.
    conn.Send("GET /sim/faults HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(conn.ReadToClose()) << c.target;
    const std::string head = conn.Head();
    // rfind with position 0 matches only at the very start, so this is a test for a prefix.
    EXPECT_EQ(head.rfind(c.statusLine, 0), 0u) << head;
    // With neither a length nor chunks, the close is all that marks the end of the body, so the
    // head must announce it and must not offer to keep the connection.
    EXPECT_FALSE(conn.HeadHas("content-length")) << head;
    EXPECT_FALSE(conn.HeadHas("transfer-encoding")) << head;
    EXPECT_FALSE(conn.HeadHas("keep-alive")) << head;
    EXPECT_NE(head.find("\r\nconnection: close"), std::string::npos) << head;
    EXPECT_EQ(conn.Body(), c.body) << c.target;
  }
  // An HTTP client takes the close as the body's end.
  auto res = get(batch);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, full);
}

TEST_F(VendorSimTest, EndlessBodyKeepsComingAfterTheBody) {
  sim_.Faults({{kBatchPath, {{"endless", true}}}, {"/scripts/*", {{"endless", true}, {"noLength", true}}}});
  const std::string full = get(std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2")->body;
  // 8 MiB is far beyond the real bodies, so reaching it shows that the filler keeps coming. Only
  // the first 256 KiB are stored for comparison; the rest is just counted.
  constexpr size_t kEnough = 8u << 20;
  constexpr size_t kKept = 256u << 10;
  struct Case {
    std::string target;
    std::string body;
    bool chunked;  // else close-delimited
  };
  for (const Case& c : std::vector<Case>{
           {std::string(kBatchPath) + "?start=2.2.1&end=2.2.2", full, true},
           {"/scripts/2.2.2_2.3.0/1_x.sql", "-- +migrate Up\nSELECT 1;\n", false},
       }) {
    httplib::Client client("127.0.0.1", sim_.port());
    client.set_read_timeout(60);
    const httplib::Headers auth = {{"Authorization", kToken}};
    httplib::Headers head;
    std::string start;  // the first bytes, kept
    size_t total = 0;
    // The read gives up after kEnough bytes: the simulator is still sending.
    auto res = client.Get(
        c.target, auth,
        [&](const httplib::Response& r) {
          // Copied out here because a cancelled Get leaves no response to read the headers from
          // afterwards.
          head = r.headers;
          return true;
        },
        [&](const char* data, size_t n) {
          // Takes only as much of the piece as still fits, so start ends at kKept bytes at most.
          if (start.size() < kKept) start.append(data, std::min(n, kKept - start.size()));
          total += n;
          // Returning false makes the client drop the connection.
          return total < kEnough;
        });
    auto header = [&head](const std::string& name) {
      auto it = head.find(name);
      return it == head.end() ? std::string("(none)") : it->second;
    };
    // Canceled means that this client ended the read. Had the simulator ended the body first, the
    // result would be a different one.
    EXPECT_EQ(res.error(), httplib::Error::Canceled) << c.target;
    EXPECT_GE(total, kEnough) << c.target;
    EXPECT_EQ(header("Content-Length"), "(none)") << c.target;
    if (c.chunked) {
      EXPECT_EQ(header("Transfer-Encoding"), "chunked") << c.target;
    } else {
      EXPECT_EQ(header("Transfer-Encoding"), "(none)") << c.target;
      EXPECT_EQ(header("Connection"), "close") << c.target;
    }
    // If nothing had come after the body, the search for other characters below would find none
    // and pass without having checked anything.
    ASSERT_GT(start.size(), c.body.size());
    EXPECT_EQ(start.substr(0, c.body.size()), c.body) << c.target;
    // The filler consists of spaces, which may follow a JSON value without making it invalid.
    EXPECT_EQ(start.find_first_not_of(' ', c.body.size()), std::string::npos) << c.target;
  }
  // The dropped connections must not have taken the simulator down with them.
  EXPECT_EQ(get(std::string(kListPath) + "?tenantcode=T100")->status, 200);
}

TEST_F(VendorSimTest, StallAfterSendsTheFirstBytesUntilReleased) {
  // The stall is tried in the middle of a body, before its first byte, past its end, and behind a
  // hold.
  sim_.Faults({{kBatchPath, {{"stallAfter", 10}}},
               {"/scripts/*", {{"body", "0123456789abcdef"}, {"stallAfter", 0}}},
               // Past the end of a body without a length: all of it, then no close.
               {"/packages/*", {{"noLength", true}, {"stallAfter", 1000}}},
               // Held first: the first release lets the head out, the next ends the stall.
               {kListPath, {{"hold", true}, {"stallAfter", 7}}}});
  const std::string full = get(std::string(kDebugBatchPath) + "?start=2.2.1&end=2.2.2")->body;
  const std::string list = get(std::string(kDebugListPath) + "?tenantcode=T100")->body;
  struct Case {
    std::string target;
    std::string whole;
    size_t sent;
    bool noLength = false;
    bool held = false;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(kBatchPath) + "?start=2.2.1&end=2.2.2", full, 10},
           {"/scripts/2.2.1_2.2.2/1_add_price.sql", "0123456789abcdef", 0},
           {"/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar", kRarBytes, kRarBytes.size(), true},
           {std::string(kListPath) + "?tenantcode=T100", list, 7, false, true},
       }) {
    Socket conn(sim_.port());
    ASSERT_TRUE(conn.Get(c.target)) << c.target;
    if (c.held) {
      // The release is sent only after the request has been recorded. Sent earlier, it would find
      // nothing to let go.
      ASSERT_TRUE(requested(kListPath));
      sim_.Release();
    }
    // For the row with 0 bytes this waits for the head alone, so the checks below have a head to
    // look at.
    ASSERT_TRUE(conn.ReadBody(c.sent)) << c.target;
    // The bytes are in and the connection is still up: that is the stall. For the body without a
    // length it is also the only sign, since the client already has everything.
    EXPECT_TRUE(conn.Open()) << c.target;
    if (c.noLength) {
      EXPECT_FALSE(conn.HeadHas("content-length")) << conn.Head();
    } else {
      // The full length is announced, so a client goes on waiting for bytes that do not come.
      EXPECT_NE(conn.Head().find("\r\ncontent-length: " + std::to_string(c.whole.size())), std::string::npos)
          << conn.Head();
    }
    sim_.Release();
    EXPECT_TRUE(conn.ReadToClose()) << c.target;
    // The release closes the connection and does not send the rest: for the batch it stays at the
    // first 10 bytes.
    EXPECT_EQ(conn.Body(), c.whole.substr(0, c.sent)) << c.target;
  }
}

TEST_F(VendorSimTest, TrickleSendsTheBodyInPieces) {
  // The number is a rate in bytes per second. The script's 25 bytes at 10 take about 2.5 s and the
  // 6 bytes at 5 a little over 1 s, well within the minute each read may wait.
  sim_.Faults({{"/scripts/*", {{"trickle", 10}}},
               {kListPath, {{"body", "abcdef"}, {"trickle", 5}, {"noLength", true}}}});
  struct Case {
    std::string target;
    std::string body;
    bool noLength;
  };
  for (const Case& c : std::vector<Case>{
           {"/scripts/2.2.2_2.3.0/1_x.sql", "-- +migrate Up\nSELECT 1;\n", false},
           {std::string(kListPath) + "?tenantcode=T100", "abcdef", true},
       }) {
    Socket conn(sim_.port());
    ASSERT_TRUE(conn.Get(c.target)) << c.target;
    // Without a length the close marks the end, so the test reads up to it. With a length the
    // connection may stay open after the body, so the test stops at the byte count.
    if (c.noLength) {
      EXPECT_TRUE(conn.ReadToClose()) << c.target;
      EXPECT_FALSE(conn.HeadHas("content-length")) << conn.Head();
    } else {
      ASSERT_TRUE(conn.ReadBody(c.body.size())) << c.target;
      EXPECT_NE(conn.Head().find("\r\ncontent-length: " + std::to_string(c.body.size())), std::string::npos)
          << conn.Head();
    }
    EXPECT_EQ(conn.Body(), c.body) << c.target;
    // More than one, not an exact number, because TCP may join pieces before they are read.
    EXPECT_GT(conn.BodyPieces(), 1u) << c.target;
  }
}

TEST_F(VendorSimTest, RedirectPointsElsewhere) {
  const std::string script = "/scripts/2.2.2_2.3.0/1_x.sql";
  const std::string rar = "/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar";
  // One target is a path on the simulator, the other a full URL with a status of its own.
  sim_.Faults({{"/packages/*", {{"redirect", script}}},
               {kListPath, {{"redirect", "http://127.0.0.1:9/elsewhere"}, {"status", 307}}}});
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A bare path is completed with the simulator's own base, while a full URL is passed on
  // unchanged. The status is 302 unless the fault names another.
  for (const Case& c : std::vector<Case>{
           {rar, 302, sim_.Base() + script},
           {std::string(kListPath) + "?tenantcode=T100", 307, "http://127.0.0.1:9/elsewhere"},
       }) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.target;
    EXPECT_EQ(res->body, "") << c.target;
  }
  // A client that follows it gets the file the URL names.
  httplib::Client client("127.0.0.1", sim_.port());
  // httplib does not follow redirects unless told to, which is why the loop above could look at
  // the redirect itself.
  client.set_follow_location(true);
  auto followed = client.Get(rar.c_str());
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "-- +migrate Up\nSELECT 1;\n");
}

TEST_F(VendorSimTest, StalledConnectionsLeaveTheOthersAnswered) {
  sim_.Faults({{"/scripts/*", {{"stallAfter", 5}}}});
  const std::string target = "/scripts/2.2.1_2.2.2/1_add_price.sql";
  // More than httplib's default pool of eight threads on a small machine.
  std::vector<std::unique_ptr<Socket>> stalled;
  for (int i = 0; i < 16; ++i) {
    // Through unique_ptr, because a Socket can be neither copied nor moved when the vector grows.
    stalled.push_back(std::make_unique<Socket>(sim_.port()));
    ASSERT_TRUE(stalled.back()->Get(target));
  }
  // All 16 must have their first bytes before anything else is asked, so that they are stalled at
  // the same time during the requests below.
  for (auto& conn : stalled) ASSERT_TRUE(conn->ReadBody(5));

  EXPECT_EQ(sim_.Admin("/sim/requests?path=" + target).size(), 16u);
  auto file = sim_.Client().Get("/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, kRarBytes);
  EXPECT_EQ(get(std::string(kListPath) + "?tenantcode=T100")->status, 200);

  // A single release ends every stall.
  sim_.Release();
  for (auto& conn : stalled) {
    EXPECT_TRUE(conn->ReadToClose());
    EXPECT_EQ(conn->Body(), "-- +m");
  }
}

TEST_F(VendorSimTest, StopEndsStalledTricklingAndEndlessBodies) {
  // Three bodies that would not end soon by themselves: one that stops after 3 bytes, one at a
  // byte per second, and one without an end.
  sim_.Faults({{"/scripts/*", {{"stallAfter", 3}}},
               {"/packages/*", {{"body", std::string(1000, 'x')}, {"trickle", 1}}},
               {kBatchPath, {{"endless", true}, {"noLength", true}}}});
  Socket stalled(sim_.port()), trickling(sim_.port()), endless(sim_.port());
  ASSERT_TRUE(stalled.Get("/scripts/2.2.1_2.2.2/1_add_price.sql"));
  ASSERT_TRUE(trickling.Get("/packages/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/2.2.2/torvo-2.2.2.rar"));
  ASSERT_TRUE(endless.Get(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2"));
  // Each connection has received part of its body before the signal, so the stop meets all three
  // halfway through. The megabyte shows that the endless one is really running.
  ASSERT_TRUE(stalled.ReadBody(3));
  ASSERT_TRUE(trickling.ReadBody(1));
  ASSERT_TRUE(endless.ReadBody(1u << 20));

  // Each would go on for a long time (the trickle for 1000 s); the stop
  // closes them all.
  ASSERT_TRUE(sim_.process().Signal(SIGTERM));
  // ReadToClose limits only the wait for the next byte, not the whole time, so on an endless body
  // it can return true only because the stop ended the sending.
  EXPECT_TRUE(endless.ReadToClose());
  EXPECT_TRUE(stalled.ReadToClose());
  EXPECT_TRUE(trickling.ReadToClose());
  EXPECT_EQ(sim_.process().Wait(60000), 0);
  EXPECT_NE(sim_.process().Stdout().find("vendor-sim stopped\n"), std::string::npos);
  EXPECT_EQ(stalled.Body(), "-- ");
  // Less than the full 1000 bytes: the stop cut the trickle short and did not send the remainder
  // in one go.
  EXPECT_LT(trickling.Body().size(), 1000u);
}

TEST_F(VendorSimTest, AdminRefusesBadFaultsAndConfigurationsAndKeepsWhatItHad) {
  // Wrong types, values out of range, unknown names and combinations that make no sense. "times"
  // alone, or two switches that are both false, describe no fault at all; "truncate" and
  // "stallAfter" exclude each other; a line break in a redirect would add a header to the answer.
  // In the last body only "/y" is wrong.
  for (const std::string body : {"not json", R"({"no-slash": {"status": 500}})",
                                 R"({"/x": {"status": 99}})", R"({"/x": {"delayMs": -1}})",
                                 R"({"/x": {"bogus": 1}})", R"({"/x": {"times": 2}})",
                                 R"({"/x": {"hold": 1}})", R"({"/x": {"noLength": "yes"}})",
                                 R"({"/x": {"endless": 1}})", R"({"/x": {"noLength": false, "endless": false}})",
                                 R"({"/x": {"stallAfter": -1}})", R"({"/x": {"trickle": 0}})",
                                 R"({"/x": {"truncate": 1, "stallAfter": 2}})", R"({"/x": {"redirect": ""}})",
                                 R"({"/x": {"redirect": "/a\r\nSet-Cookie: x=1"}})",
                                 R"({"/x": {"status": 500}, "/y": {"truncate": "5"}})"}) {
    auto [status, answer] = sim_.Post("/sim/faults", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_TRUE(json::parse(answer).contains("error")) << body;
  }
  EXPECT_EQ(sim_.Admin("/sim/faults"), json::object());  // the valid "/x" of the last one was not set
  // The settings are read back exactly as given. "times" is still 2 because no request has gone to
  // "/x".
  const json shaped = {{"noLength", true}, {"endless", true}, {"stallAfter", 3},
                       {"trickle", 5},     {"redirect", "/y"}, {"times", 2}};
  sim_.Faults({{"/x", shaped}});
  EXPECT_EQ(sim_.Admin("/sim/faults"), json({{"/x", shaped}}));
  sim_.Faults({{"/x", json::object()}});

  // An entry that is no object, a missing end, an unknown dataAs, a script without a source, a
  // name that leaves its folder, and a file that does not exist.
  for (const std::string body : {"[1]", R"([{"start": "1"}])", R"([{"start": "1", "end": "2", "dataAs": "xml"}])",
                                 R"([{"start": "1", "end": "2", "scripts": [{"sqlVer": "1"}]}])",
                                 R"([{"start": "1", "end": "2", "scripts": [{"name": "../a.sql", "content": ""}]}])",
                                 R"([{"start": "1", "end": "2", "scripts": [{"file": "missing.sql"}]}])"}) {
    EXPECT_EQ(sim_.Post("/sim/batches", body).first, 400) << body;
  }
  // A package is either served from its content or points to another URL. Naming both is refused.
  EXPECT_EQ(sim_.Post("/sim/packages", R"([{"name": "a", "content": "x", "updateURL": "http://h/a"}])").first, 400);
  // Still the two batches and three packages from SetUp: the refused bodies changed nothing.
  EXPECT_EQ(sim_.Admin("/sim/batches").size(), 2u);
  EXPECT_EQ(sim_.Admin("/sim/packages").size(), 3u);

  // A valid body replaces the whole set, files and all.
  auto [status, answer] = sim_.Post(
      "/sim/batches", R"({"batches": [{"start": "3.0", "end": "3.1", "dataAs": "text",
                          "scripts": [{"name": "9_new.sql", "content": "new"}]}]})");
  ASSERT_EQ(status, 200) << answer;
  // The old batch's script is no longer served, although the new body did not mention it.
  EXPECT_EQ(get("/scripts/2.2.1_2.2.2/1_add_price.sql")->status, 404);
  const json data = json::parse(envelope(std::string(kBatchPath) + "?start=3.0&end=3.1")["data"].get<std::string>());
  EXPECT_EQ(download(data["vers"][0]["url"]), "new");
  // The replaced pair is now like one that was never configured: a normal answer with no scripts.
  EXPECT_EQ(envelope(std::string(kBatchPath) + "?start=2.2.1&end=2.2.2")["data"]["sqlAmount"], 0);

  // A bare array is accepted as well as an object with the list under its name. The package has no
  // tenant, so T100 sees it.
  ASSERT_EQ(sim_.Post("/sim/packages", R"([{"uid": "n1", "kind": "Tenvo", "updateVer": "3.1"}])").first, 200);
  const json list = envelope(std::string(kListPath) + "?tenantcode=T100")["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["uid"], "n1");
}

TEST(VendorSimFolder, BatchesFromAFolderInRunnerOrder) {
  ScratchDir dir;
  // This folder has no batch.json, so start and end come from its name, split at the underscore.
  // The other folder's name says nothing about versions, and its batch.json gives them.
  const fs::path a = dir.path() / "batches" / "2.2.1_2.2.2";
  const fs::path b = dir.path() / "batches" / "later";
  fs::create_directories(a);
  fs::create_directories(b / "nested");
  // Written in mixed order, each file holding its own name, so that a wrong order or a wrong file
  // behind a URL shows up.
  for (const char* name : {"10_c.sql", "2_b.sql", "x.sql", "01_a.sql"}) WriteFile(a / name, std::string("-- ") + name);
  WriteFile(a / "notes.txt", "not a script");
  WriteFile(b / "5_x.sql", "-- five");
  WriteFile(b / "batch.json", R"({"start": "3.0", "end": "3.1", "dataAs": "text"})");

  VendorSim sim;
  ASSERT_EQ(sim.Start(dir.path(), {"--batches", "batches"}), "");
  auto get = [&](const std::string& target) {
    auto res = sim.Client().Get(target.c_str());
    EXPECT_TRUE(res && res->status == 200) << target;
    return res ? json::parse(res->body) : json();
  };
  const json first = get("/api/sql/download?start=2.2.1&end=2.2.2")["data"];
  std::vector<std::string> names;
  for (const json& v : first["vers"]) {
    const std::string url = v["url"];
    // The part after the last slash is the file name.
    names.push_back(url.substr(url.find_last_of('/') + 1));
    auto file = sim.Client().Get(url.substr(sim.Base().size()).c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "-- " + names.back());
  }
  // Sorted by the leading number, with names that have none at the end. Sorting as text would put
  // 10_c.sql before 2_b.sql.
  EXPECT_EQ(names, (std::vector<std::string>{"01_a.sql", "2_b.sql", "10_c.sql", "x.sql"}));
  // notes.txt is not counted: only the .sql files are scripts.
  EXPECT_EQ(first["sqlAmount"], 4);
  EXPECT_EQ(first["vers"][3]["sqlVer"], "2.2.2");  // no version in "x.sql": the batch's end

  const json later = get("/api/sql/download?start=3.0&end=3.1")["data"];
  ASSERT_TRUE(later.is_string());
  // One script: neither batch.json nor the empty nested folder counts as one.
  EXPECT_EQ(json::parse(later.get<std::string>())["vers"].size(), 1u);
}

TEST(VendorSimCommandLine, StartUpProblemsEndTheProcess) {
  ScratchDir dir;
  WriteFile(dir.path() / "broken.json", R"({"batches": [{"start": "1"}]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  // A bad command line ends with status 2, while a file that cannot be read or used ends with 1.
  // Both ways of giving a value, "--batches x" and "--batches=x", are covered. The last row hands
  // over a file that holds batches and no packages.
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, 2, "unknown flag --bogus"},
           {{"--port", "70000"}, 2, "--port"},
           {{"--token"}, 2, "--token wants a value"},
           {{"--batches", "missing.json"}, 1, "missing.json"},
           {{"--batches=broken.json"}, 1, "\"end\" is missing"},
           {{"--packages", "broken.json"}, 1, "packages"},
       }) {
    // Run directly as a process, because here the simulator is expected to exit on its own and not
    // to come up.
    Process p(VendorSimBinary(), c.args, dir.path());
    EXPECT_EQ(p.Wait(30000), c.status) << c.args[0];
    EXPECT_NE(p.Stderr().find(c.stderrHas), std::string::npos) << p.Stderr();
  }

  // A port in use.
  VendorSim first;
  // This one holds its port until the end of the test, so the second start is certain to find it
  // taken.
  ASSERT_EQ(first.Start(dir.path()), "");
  Process second(VendorSimBinary(), {"--port", std::to_string(first.port())}, dir.path());
  // Status 1 and not 2: the flag itself is correct, only the port cannot be had.
  EXPECT_EQ(second.Wait(30000), 1);
  EXPECT_NE(second.Stderr().find("cannot listen"), std::string::npos) << second.Stderr();
}

}  // namespace
}  // namespace tenvo::testing
