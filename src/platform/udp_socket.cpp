/*
 * Moving a UdpSocket: construction leaves the source holding closedHandle, so its destructor
 * closes nothing. Assignment swaps, so the source's destructor closes the socket this one held
 * before.
 */
#include "platform/udp_socket.h"

#include <utility>

namespace platform {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, closedHandle)), localPort_(other.localPort_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(localPort_, other.localPort_);
  return *this;
}

}  // namespace platform
