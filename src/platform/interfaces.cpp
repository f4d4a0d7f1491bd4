// The addresses of this machine's own interfaces, for telling a request that
// comes from the shop PC itself from one that comes over the shop's network.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/system_error.h"
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tenvo::platform {

namespace {

using Address = std::array<uint8_t, 16>;

// An interface address as ParseIPAddress gives it; false for other families.
bool addressOf(const sockaddr* sa, Address& out) {
  out.fill(0);
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(out.data(), &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

// One entry per address, though it may sit on several interfaces.
void addOnce(std::vector<Address>& list, const sockaddr* sa) {
  Address a;
  if (addressOf(sa, a) && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

#ifdef _WIN32

std::vector<Address> LocalInterfaceAddresses(std::string* error) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                           GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list may grow between the call that sizes the buffer and the one
  // that fills it: a few rounds, as the system's own advice goes.
  std::vector<unsigned char> buf(16 * 1024);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int round = 0; round < 4 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(std::max<size_t>(size, buf.size() * 2));
  }
  std::vector<Address> list;
  if (rc == ERROR_NO_DATA) return list;
  if (rc != NO_ERROR) {
    if (error != nullptr) *error = "GetAdaptersAddresses: " + SystemErrorText(rc);
    return list;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) addOnce(list, u->Address.lpSockaddr);
  }
  return list;
}

#else

std::vector<Address> LocalInterfaceAddresses(std::string* error) {
  std::vector<Address> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    if (error != nullptr) *error = std::string("getifaddrs: ") + std::strerror(errno);
    return list;
  }
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) addOnce(list, i->ifa_addr);
  freeifaddrs(all);
  return list;
}

#endif

}  // namespace tenvo::platform
