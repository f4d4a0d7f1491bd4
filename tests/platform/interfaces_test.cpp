// The addresses of this machine's interfaces, which the local HTTP service
// trusts as the shop PC itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include "platform/platform.h"

namespace tenvo::platform {
namespace {

using Address = std::array<uint8_t, 16>;

bool isMappedIpv4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// Numeric text that getaddrinfo reads back.
std::string text(const Address& a) {
  char buf[64];
  if (isMappedIpv4(a)) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
  } else {
    std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3],
                  a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11],
                  a[12] << 8 | a[13], a[14] << 8 | a[15]);
  }
  return buf;
}

TEST(LocalInterfaceAddressesTest, ListsAddressesThisMachineCanBind) {
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  std::string error;
  const std::vector<Address> list = LocalInterfaceAddresses(&error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(list.empty());
  EXPECT_THAT(list, ::testing::Contains(*ParseIPAddress("127.0.0.1")));
  std::vector<Address> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an address listed twice";

  for (const Address& a : list) {
    // A link-local IPv6 address binds only with its interface's scope,
    // which the listed form leaves out.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) continue;
    SCOPED_TRACE(text(a));
    EXPECT_EQ(ParseIPAddress(text(a)), a);
    EXPECT_EQ(ProbeListen(text(a), 0).error, "");
  }
}

}  // namespace
}  // namespace tenvo::platform
