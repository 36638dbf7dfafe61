#pragma once
// A UDP socket bound to a local port of its own and connected to one IPv4 peer, so it only
// receives that peer's datagrams.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace platform {

class UdpSocket {
 public:
  // `ipv4` in network order (a.b.c.d is {a, b, c, d}); the system picks the local port.
  static base::Result<UdpSocket> Connect(std::span<const std::uint8_t, 4> ipv4, std::uint16_t port);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();

  std::uint16_t LocalPort() const { return localPort_; }
  base::Status Send(std::span<const std::uint8_t> datagram);
  // Waits up to `wait` for one datagram and gives its size: 0 when none came, -1 for a datagram
  // larger than `buffer` or a receive error (such as the peer's port being unreachable).
  std::ptrdiff_t Receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait);

 private:
  // Both systems' invalid socket value (-1, and INVALID_SOCKET as a signed integer).
  static constexpr std::intptr_t closedHandle = -1;
  UdpSocket(std::intptr_t handle, std::uint16_t localPort) : handle_(handle), localPort_(localPort) {}
  std::intptr_t handle_;
  std::uint16_t localPort_;
};

}  // namespace platform
