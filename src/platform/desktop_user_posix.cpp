#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "platform/desktop_user.h"

extern char** environ;

namespace platform {
namespace {

// An id as sudo and pkexec write it: decimal digits only, within the type, and not the all-ones
// value that means "no id" to setuid and setgid.
template <class Id>
std::optional<Id> parseId(const char* text) {
  constexpr unsigned long long noId = std::numeric_limits<Id>::max();
  if (!*text) return std::nullopt;
  unsigned long long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    auto digit = static_cast<unsigned>(*c - '0');
    if (value > (noId - 1 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<Id>(value);
}

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

// The user database's entry for `uid`; none when there is no such user.
base::Result<std::optional<Account>> account(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return base::Fail(std::string("cannot read the user database (") + std::strerror(err) + ")");
    if (!found) return std::nullopt;
    return Account{found->pw_name, found->pw_dir, found->pw_gid};
  }
}

std::vector<gid_t> groupsOf(const Account& user, gid_t primary) {
  int n = 64;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<std::size_t>(n));
    int asked = n;
    if (getgrouplist(user.name.c_str(), primary, groups.data(), &n) >= 0) break;
    // Too small: n now holds the number needed (glibc), or is unchanged elsewhere.
    if (n <= asked) n = asked * 2;
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

bool ownedDirectory(const std::string& path, uid_t uid) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Our environment with the user's identity and session in place of root's: HOME, USER and
// LOGNAME from the user database, XDG_RUNTIME_DIR and the session bus when the user's runtime
// folder exists, DISPLAY, WAYLAND_DISPLAY and XAUTHORITY as sudo passed them on or as the
// user's own files show them.
std::vector<std::string> sessionEnvironment(uid_t uid, const Account& user) {
  std::string runtime = "/run/user/" + std::to_string(uid);
  std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", user.home}, {"USER", user.name}, {"LOGNAME", user.name}};
  if (ownedDirectory(runtime, uid)) {
    set.emplace_back("XDG_RUNTIME_DIR", runtime);
    if (access((runtime + "/bus").c_str(), F_OK) == 0)
      set.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    if (!std::getenv("WAYLAND_DISPLAY") && access((runtime + "/wayland-0").c_str(), F_OK) == 0) {
      set.emplace_back("WAYLAND_DISPLAY", "wayland-0");
    }
  }
  if (!std::getenv("XAUTHORITY") && !user.home.empty() && access((user.home + "/.Xauthority").c_str(), F_OK) == 0) {
    set.emplace_back("XAUTHORITY", user.home + "/.Xauthority");
  }
  // Root's own session variables would point the child at root's bus and folders.
  const std::vector<std::string> dropped = {
      "HOME=", "USER=", "LOGNAME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "MAIL="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    bool drop = false;
    for (const std::string& d : dropped) drop = drop || var.rfind(d, 0) == 0;
    if (!drop) env.push_back(var);
  }
  for (auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

}  // namespace

base::Result<std::optional<DesktopUser>> FindDesktopUser(const std::string& program) {
  if (geteuid() != 0) return std::nullopt;
  bool sudo = std::getenv("SUDO_UID") != nullptr;
  const char* uidName = sudo ? "SUDO_UID" : "PKEXEC_UID";
  const char* uidText = std::getenv(uidName);
  if (!uidText) return std::nullopt;
  auto refuse = [&](const std::string& reason) {
    return base::Fail(reason + "; not starting " + program + " as root");
  };

  std::optional<uid_t> uid = parseId<uid_t>(uidText);
  if (!uid) return refuse(std::string(uidName) + " '" + base::Clip(uidText, 40) + "' is not a user id");
  // Root itself ran sudo: the child may be root as well.
  if (*uid == 0) return std::nullopt;
  std::string who = std::string(uidName) + " " + std::to_string(*uid);
  auto user = account(*uid);
  if (!user) return refuse(who + ": " + user.error().text);
  if (!*user) return refuse(who + " names no user");

  // The user's own groups, whichever of them is the primary one (sudo passes the group that
  // newgrp made current, which may be another of them).
  DesktopUser out{*uid, (*user)->gid, groupsOf(**user, (*user)->gid), {}};
  const char* gidText = sudo ? std::getenv("SUDO_GID") : nullptr;
  if (gidText) {
    std::optional<gid_t> gid = parseId<gid_t>(gidText);
    if (!gid) return refuse(std::string("SUDO_GID '") + base::Clip(gidText, 40) + "' is not a group id");
    if (std::find(out.groups.begin(), out.groups.end(), *gid) == out.groups.end()) {
      return refuse("SUDO_GID " + std::to_string(*gid) + " is not a group of user " + (*user)->name);
    }
    out.gid = *gid;
  }
  out.env = sessionEnvironment(out.uid, **user);
  return std::optional<DesktopUser>(std::move(out));
}

}  // namespace platform
