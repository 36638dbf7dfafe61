#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4): BCrypt on Windows, OpenSSL elsewhere.
Sha256Digest Sha256(std::span<const std::uint8_t> bytes);

}  // namespace platform
