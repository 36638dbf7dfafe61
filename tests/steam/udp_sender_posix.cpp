#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "udp_sender.h"

namespace steam_test {

UdpSender::UdpSender() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (socket_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port is left at zero by a{}, so the kernel picks a free one and getsockname reads it back
  // into a; if either call fails, localPort_ stays 0 and Ok returns false.
  if (bind(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      getsockname(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&a), &n) == 0)
    localPort_ = ntohs(a.sin_port);
}

UdpSender::~UdpSender() {
  if (socket_ >= 0) close(static_cast<int>(socket_));
}

bool UdpSender::Ok() const { return socket_ >= 0 && localPort_ != 0; }

std::uint16_t UdpSender::LocalPort() const { return localPort_; }

bool UdpSender::Send(std::uint16_t port, int size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::vector<char> payload(static_cast<std::size_t>(size), 'z');
  // Counts only a whole datagram as sent: for the default size, sendto must return 32.
  return sendto(static_cast<int>(socket_), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                sizeof to) == size;
}

}  // namespace steam_test
