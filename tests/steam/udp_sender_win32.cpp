/*
 * Implements the same loopback sender on Winsock, with the SOCKET handle kept in the intptr_t
 * field. Winsock is started once while the program initializes; the constructor, Ok, Send and the
 * destructor otherwise follow the POSIX version.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "udp_sender.h"

namespace steam_test {
namespace {
// Records whether WSAStartup succeeded. If it did not, the constructor returns before binding, so
// localPort_ stays 0 and Ok returns false.
bool started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
}  // namespace

UdpSender::UdpSender() : socket_(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_DGRAM, 0))) {
  if (!started || static_cast<SOCKET>(socket_) == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Winsock's bind and getsockname take the address length as an int rather than a socklen_t.
  int n = sizeof a;
  if (bind(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      getsockname(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&a), &n) == 0)
    localPort_ = ntohs(a.sin_port);
}

UdpSender::~UdpSender() {
  if (static_cast<SOCKET>(socket_) != INVALID_SOCKET) closesocket(static_cast<SOCKET>(socket_));
}

bool UdpSender::Ok() const { return static_cast<SOCKET>(socket_) != INVALID_SOCKET && localPort_ != 0; }

std::uint16_t UdpSender::LocalPort() const { return localPort_; }

bool UdpSender::Send(std::uint16_t port, int size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<char> payload(static_cast<std::size_t>(size), 'z');
  return sendto(static_cast<SOCKET>(socket_), payload.data(), size, 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == size;
}

}  // namespace steam_test
