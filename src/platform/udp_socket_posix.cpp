/*
 * POSIX sockets behind UdpSocket. Connect makes a close-on-exec datagram socket, connects it to
 * the peer and reads back the port the system bound. Send and Receive then use that connected
 * descriptor, and the destructor closes it unless it was moved from.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/udp_socket.h"

namespace platform {
namespace {

base::Error socketError(const char* what) {
  return base::Error{std::string(what) + ": " + std::strerror(errno)};
}

}  // namespace

base::Result<UdpSocket> UdpSocket::Connect(std::span<const std::uint8_t, 4> ipv4, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(socketError("udp socket"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, ipv4.data(), 4);
  to.sin_port = htons(port);
  sockaddr_in local{};
  socklen_t n = sizeof local;
  // Connecting a UDP socket binds it to a local port chosen by the system, which getsockname then
  // reports.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) {
    // Built before close so that errno still holds the connect or getsockname failure.
    base::Error err = socketError("udp connect");
    ::close(fd);
    return std::unexpected(err);
  }
  return UdpSocket(fd, ntohs(local.sin_port));
}

UdpSocket::~UdpSocket() {
  if (handle_ != closedHandle) ::close(static_cast<int>(handle_));
}

base::Status UdpSocket::Send(std::span<const std::uint8_t> datagram) {
  ssize_t n = ::send(static_cast<int>(handle_), datagram.data(), datagram.size(), 0);
  if (n != static_cast<ssize_t>(datagram.size())) return std::unexpected(socketError("udp send"));
  return {};
}

std::ptrdiff_t UdpSocket::Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout and a poll error both read as no datagram.
  if (ready <= 0) return 0;
  // MSG_TRUNC makes recv return the datagram's full length even when it was cut, which is how an
  // oversized datagram is caught below. MSG_DONTWAIT keeps recv from blocking if the datagram is
  // gone since poll.
  ssize_t n = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (static_cast<std::size_t>(n) > buffer.size()) return -1;
  return n;
}

}  // namespace platform
