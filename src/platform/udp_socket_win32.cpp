/*
 * Winsock sockets behind UdpSocket. Connect starts Winsock once for the process, then makes a UDP
 * socket, connects it to the peer and reads back the system-chosen local port. Send, Receive and
 * the destructor use the SOCKET kept as an intptr_t, and closedHandle equals INVALID_SOCKET in
 * that form.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/udp_socket.h"
#include "platform/win32_util.h"

namespace platform {
namespace {

base::Error socketError(const char* what) {
  return base::Error{std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError())};
}

}  // namespace

base::Result<UdpSocket> UdpSocket::Connect(std::span<const std::uint8_t, 4> ipv4, std::uint16_t port) {
  if (!win32::StartWinsock()) return std::unexpected(socketError("starting Winsock"));
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::unexpected(socketError("udp socket"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, ipv4.data(), 4);
  to.sin_port = htons(port);
  sockaddr_in local{};
  int n = sizeof local;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    // Built before closesocket so that WSAGetLastError still reports the connect or getsockname
    // failure.
    base::Error err = socketError("udp connect");
    ::closesocket(s);
    return std::unexpected(err);
  }
  // A SOCKET is a pointer-sized unsigned integer, so it fits in intptr_t and casts back unchanged.
  return UdpSocket(static_cast<std::intptr_t>(s), ntohs(local.sin_port));
}

UdpSocket::~UdpSocket() {
  if (handle_ != closedHandle) ::closesocket(static_cast<SOCKET>(handle_));
}

base::Status UdpSocket::Send(std::span<const std::uint8_t> datagram) {
  int n = ::send(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0);
  // A partial send also counts as a failure.
  if (n != static_cast<int>(datagram.size())) return std::unexpected(socketError("udp send"));
  return {};
}

std::ptrdiff_t UdpSocket::Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  SOCKET s = static_cast<SOCKET>(handle_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // Splits the wait into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval limit{static_cast<long>(wait.count() / 1000), static_cast<long>(wait.count() % 1000 * 1000)};
  // Winsock ignores select's first argument. A timeout or an error returns 0, the same as the
  // POSIX version.
  if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) return 0;
  // A datagram larger than the buffer fails with WSAEMSGSIZE; a port-unreachable answer to an
  // earlier send fails with WSAECONNRESET. Both count as nothing usable.
  int n = ::recv(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
  return n < 0 ? -1 : n;
}

}  // namespace platform
