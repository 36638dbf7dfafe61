#include "update/winpcap.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/settings.h"
#include "platform/capture_driver.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace update {
namespace {

// Set once the carried package has been written out: from then on it counts as absent.
std::atomic<bool> winpcapFileReleased{false};

constexpr unsigned installerFileMode = 0644;

bool needsRestart(unsigned long code) {
  return code == 3010 /* ERROR_SUCCESS_REBOOT_REQUIRED */ || code == 1641 /* ERROR_SUCCESS_REBOOT_INITIATED */;
}

}  // namespace

bool IsWinpcapInstalled() { return platform::CaptureLibraryPresent(); }

base::Status InstallWinpcap() {
  LOG_TEXT("Installing WinPcap\n");
  if (winpcapFileReleased.load()) {
    return base::Error{"WinPcapFile is nil. Most likely InstallWinpcap was already called"};
  }
  std::span<const std::uint8_t> package = settings::WinPcapFile();
  if (package.empty()) {
    return base::Error{std::string(platform::CaptureLibraryMissing) + " (this build carries no installer for it)"};
  }

  auto temp = platform::TempDirectory();
  if (!temp) return temp.error();
  std::string folder = platform::JoinPath(*temp, "Velmorandix");
  // The installer runs elevated: another account must not choose what it runs or where it lands.
  if (auto err = platform::MakeOwnFolder(folder)) return base::Error{"installer folder " + err->text};
  std::string path = platform::JoinPath(folder, "Win10Pcap-v10.2-5002.msi");
  if (auto err = platform::WriteWholeFile(path, package, installerFileMode)) return err;
  winpcapFileReleased.store(true);

  // The installer runs elevated from a folder that the user's other processes may write:
  // hold the file so that nobody can change it, and check that it is still what we wrote.
  auto lock = platform::ReadLock::Open(path);
  if (!lock) return lock.error();
  auto written = lock->ReadAll();
  if (!written) return written.error();
  if (written->size() != package.size() || std::memcmp(written->data(), package.data(), package.size()) != 0) {
    return base::Error{path + " changed after it was written"};
  }

  auto code = platform::RunDriverInstaller(path);
  if (!code) return code.error();
  if (needsRestart(*code)) {
    LOGF("WinPcap installed; Windows must restart before capture works (msiexec %s)",
         platform::ExitStatusText(*code).c_str());
  } else if (*code != 0) {
    return base::Error{platform::ExitStatusText(*code)};
  }
  LOG_TEXT("WinPcap installed\n");
  return std::nullopt;
}

}  // namespace update
