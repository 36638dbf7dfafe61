// The program's folder under Wine: a junction planted in its place is refused, not followed.
#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log_sinks.h"

namespace {

namespace fs = std::filesystem;

// Makes `link` a junction (a mount point) to the folder `target`.
bool MakeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
  std::wstring print = fs::absolute(target).wstring();
  USHORT subBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  USHORT printBytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // REPARSE_DATA_BUFFER for a mount point: tag, length, reserved, four offsets and lengths,
  // then the two names, each ending with a null character.
  std::vector<unsigned char> buffer(8 + 8 + subBytes + 2 + printBytes + 2);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buffer.size() - 8));
  put16(8, 0);
  put16(10, subBytes);
  put16(12, static_cast<USHORT>(subBytes + 2));
  put16(14, printBytes);
  std::memcpy(buffer.data() + 16, substitute.data(), subBytes);
  std::memcpy(buffer.data() + 16 + subBytes + 2, print.data(), printBytes);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                            &returned, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

TEST(LogFolder, OwnFolderPassesJunctionIsRefused) {
  fs::path root = fs::temp_directory_path() / ("zorv-junction-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  fs::create_directories(root / "elsewhere");

  // The folder this process makes: its owner is this account (or Administrators, elevated).
  // (The log file in it is opened by the two-writers test: a log file is never closed.)
  fs::path own = root / "own";
  base::Status ownCheck = platform::MakeOwnFolder(own.string());
  EXPECT_TRUE(ownCheck) << ownCheck.error().text;

  fs::path folder = root / "Velmorandix";
  if (!MakeJunction(folder, root / "elsewhere")) {
    DWORD e = GetLastError();
    fs::remove_all(root);
    // Wine 8 makes no junctions (ERROR_NOT_SUPPORTED); Windows and later Wines do.
    if (e == ERROR_NOT_SUPPORTED) GTEST_SKIP() << "this system makes no junctions";
    FAIL() << "error " << e;
  }
  ASSERT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "no junction was made";
  auto sink = platform::OpenLogFile(folder.string(), "logs.txt");
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().text.find("not a real folder"), std::string::npos) << sink.error().text;
  base::Status refused = platform::MakeOwnFolder(folder.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("not a real folder"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "logs.txt"));
  RemoveDirectoryW(folder.c_str());
  fs::remove_all(root);
}

}  // namespace
