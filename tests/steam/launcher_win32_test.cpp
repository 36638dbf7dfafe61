/*
 * Registers a "steam" URL protocol under HKEY_CLASSES_ROOT whose command runs a recorder program
 * from the test binary's folder, then checks that steam::Openbrowser(steam::ConnectUri()) makes
 * the system start that handler with the connect URI. The handler writes the URI it received to a
 * temporary file named after the process ID, and the test waits for that file. The destructor
 * deletes the registry tree and the file.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture_support.h"
#include "steam/steam.h"

namespace {

namespace fs = std::filesystem;
using steam_test::Eventually;

// The value size is in bytes and includes the terminating NUL: (characters + 1) * sizeof(wchar_t).
void setString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

fs::path exeDir() {
  wchar_t buf[MAX_PATH];
  // n is the number of characters written, so the wstring takes exactly the path without its NUL.
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// Registers "steam" as the game client does, with a handler that records the URI it gets.
// Wine's shell reads URL protocols from HKEY_CLASSES_ROOT.
class SteamProtocol {
 public:
  SteamProtocol() {
    // The process ID in the file name keeps concurrent test processes from reading each other's
    // record.
    record = fs::temp_directory_path() / ("zorv-steam-uri-" + std::to_string(GetCurrentProcessId()) + ".txt");
    std::error_code ignored;
    // A leftover file from an earlier run would satisfy the wait below before the handler ever
    // ran.
    fs::remove(record, ignored);
    std::wstring recorder = (exeDir() / L"steam_uri_recorder.exe").wstring();
    setString(HKEY_CLASSES_ROOT, L"steam", nullptr, L"URL:steam protocol");
    setString(HKEY_CLASSES_ROOT, L"steam", L"URL Protocol", L"");
    // The shell replaces %1 with the URI, so the recorder gets the record path first and the URI
    // second, each quoted.
    setString(HKEY_CLASSES_ROOT, L"steam\\shell\\open\\command", nullptr,
              L"\"" + recorder + L"\" \"" + record.wstring() + L"\" \"%1\"");
  }
  ~SteamProtocol() {
    // RegDeleteTreeW removes the key together with its shell\open\command subkeys.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"steam");
    std::error_code ignored;
    fs::remove(record, ignored);
  }
  fs::path record;
};

TEST(Launcher, Rundll32HandsTheConnectUriToTheSteamHandler) {
  SteamProtocol steam;
  ASSERT_TRUE(steam::Openbrowser(steam::ConnectUri()));
  // The handler starts outside this process, so the test waits up to 60 seconds for its record.
  ASSERT_TRUE(Eventually([&] { return fs::exists(steam.record); }, std::chrono::seconds(60)))
      << "the registered handler never ran";
  std::ifstream in(steam.record, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // The record must hold only the URI, with no trailing newline.
  EXPECT_EQ(got.str(), "steam://connect/127.0.0.1:27015");
}

}  // namespace
