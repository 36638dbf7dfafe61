#pragma once
// For the test programs that a2s_server.py runs: where its ports are, and a wait on its answers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace a2s_env {

// "127.0.0.1:<port>" of the server's port that `variable` names (ZORV_A2S_PORT, ...).
inline std::string Address(const char* variable) {
  const char* port = std::getenv(variable);
  if (!port) {
    std::fprintf(stderr, "%s is not set: run this program from a2s_server.py\n", variable);
    std::exit(2);
  }
  return std::string("127.0.0.1:") + port;
}

inline std::uint16_t Port(const char* variable) {
  return static_cast<std::uint16_t>(std::stoi(Address(variable).substr(10)));
}

// Polls `done` in real time for up to 30 s: the loopback server answers when it answers.
template <class F>
bool Eventually(F done, std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace a2s_env
