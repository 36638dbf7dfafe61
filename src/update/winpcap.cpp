#include "update/winpcap.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "platform/capture_driver.h"
#include "platform/files.h"
#include "platform/log_sinks.h"
#include "platform/memory_integrity.h"
#include "platform/paths.h"

namespace update {
namespace {

// Set once the carried package has been written out: from then on it counts as absent.
std::atomic<bool> winpcapFileReleased{false};

constexpr unsigned installerFileMode = 0644;

// The carried driver predates memory integrity, which refuses it: installing it would only
// earn the player a warning from Windows and still no capture.
constexpr char memoryIntegrityText[] =
    "Memory integrity is on: the carried capture driver cannot load on this machine; install Npcap from "
    "https://npcap.com and start again";

}  // namespace

bool IsWinpcapInstalled() {
  return platform::CaptureLibraryPresent();
}

base::Status InstallWinpcap() {
  LOG_TEXT("Installing WinPcap\n");
  if (winpcapFileReleased.load()) {
    // The log has always said "nil" here: the package is not gone, only released.
    return base::Fail("WinPcapFile is nil. Most likely InstallWinpcap was already called");
  }
  if (platform::MemoryIntegrityOn() && !platform::CaptureLibraryPresent()) return base::Fail(memoryIntegrityText);
  std::span<const std::uint8_t> package = settings::WinPcapFile();
  if (package.empty()) {
    return base::Fail(std::string(platform::CaptureLibraryMissing) + " (this build carries no installer for it)");
  }

  auto temp = platform::TempDirectory();
  if (!temp) return std::unexpected(temp.error());
  std::string folder = platform::JoinPath(*temp, "Velmorandix");
  // The installer runs elevated: another account must not choose what it runs or where it lands.
  if (base::Status own = platform::MakeOwnFolder(folder); !own)
    return base::Fail("installer folder " + own.error().text);
  std::string path = platform::JoinPath(folder, platform::DriverPackageName);
  // A new file: a link or another name that someone left at the path is removed, not written through.
  if (base::Status written = platform::WriteNewFile(path, package, installerFileMode); !written) return written;
  winpcapFileReleased.store(true);

  // The installer runs elevated from a folder that the user's other processes may write:
  // hold the file so that nobody can change it, and check that it is still what we wrote.
  auto lock = platform::ReadLock::Open(path);
  if (!lock) return std::unexpected(lock.error());
  auto written = lock->ReadAll();
  if (!written) return std::unexpected(written.error());
  if (written->size() != package.size() || std::memcmp(written->data(), package.data(), package.size()) != 0) {
    return base::Fail(path + " changed after it was written");
  }

  auto installed = platform::RunDriverInstaller(path);
  if (!installed) return std::unexpected(installed.error());
  if (installed->restartNeeded) {
    LOGF("WinPcap installed; Windows must restart before capture works (%s)", installed->restartNeeded->c_str());
  }
  LOG_TEXT("WinPcap installed\n");
  return {};
}

}  // namespace update
