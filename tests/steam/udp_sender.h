#pragma once
// A UDP socket on loopback for the capture tests.
#include <cstdint>
#include <cstddef>

namespace steam_test {

class UdpSender {
 public:
  UdpSender();  // bound to 127.0.0.1 on a free port
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  bool Ok() const;
  std::uint16_t LocalPort() const;
  // One datagram of `size` bytes to 127.0.0.1:`port`.
  bool Send(std::uint16_t port, int size = 32);

 private:
  std::intptr_t socket_;
  std::uint16_t localPort_ = 0;
};

}  // namespace steam_test
