// Names that someone else put where the update chain writes or reads, before it runs: beside the
// executable (the new build, the failed version, the lock) and in the installer's folder (the
// driver package). A link to an outside file, a second name of it, a pipe, a folder, a link to
// an endless device: nothing is written through them, every outside file keeps its bytes, and
// nothing waits on them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/update_lock.h"
#include "support/manual_clock.h"
#include "update/restart.h"
#include "update/self_replace.h"
#include "update_files.h"

namespace {

namespace fs = std::filesystem;
using update_test::ReadFile;
using update_test::WriteFile;

enum class Plant { Symlink, HardLink, Pipe, Folder, EndlessDevice };
enum class Use { NewBuild, FailedVersion, Lock, Package };

const std::string outsideBytes = "root's own file, 0600";

// Puts `plant` at `at`; false where this system cannot make it.
bool PlantAt(Plant plant, const fs::path& at, const fs::path& outside) {
  std::error_code failed;
  switch (plant) {
    case Plant::Symlink: fs::create_symlink(outside, at, failed); break;
    case Plant::HardLink: fs::create_hard_link(outside, at, failed); break;
    case Plant::Pipe: return !ZORV_TEST_ON_WINDOWS && std::system(("mkfifo '" + at.string() + "'").c_str()) == 0;
    case Plant::Folder:
      // Not empty, so it cannot simply be removed; what it holds is an outside file too.
      fs::create_directory(at, failed);
      if (!failed) fs::create_hard_link(outside, at / "kept", failed);
      break;
    case Plant::EndlessDevice:
      if (ZORV_TEST_ON_WINDOWS) return false;
      fs::create_symlink("/dev/zero", at, failed);
      break;
  }
  return !failed;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PlantedNames, NothingIsWrittenThroughThemAndNothingWaits) {
  const std::string name = ZORV_TEST_ON_WINDOWS ? "zorv-desktop.exe" : "zorv-desktop";
  const std::vector<std::pair<Plant, const char*>> plants = {{Plant::Symlink, "a symbolic link"},
                                                             {Plant::HardLink, "a hard link"},
                                                             {Plant::Pipe, "a pipe"},
                                                             {Plant::Folder, "a folder"},
                                                             {Plant::EndlessDevice, "a link to /dev/zero"}};
  const std::vector<std::pair<Use, const char*>> uses = {
      {Use::NewBuild, ".new"}, {Use::FailedVersion, ".failed"}, {Use::Lock, ".lock"}, {Use::Package, "driver package"}};
  for (const auto& [plant, planted] : plants) {
    for (const auto& [use, written] : uses) {
      // Windows locks with a named mutex: there is no lock file.
      if (use == Use::Lock && ZORV_TEST_ON_WINDOWS) continue;
      SCOPED_TRACE(std::string(written) + " is " + planted);
      update_test::Scratch s("planted", name);
      fs::create_directory(s.Beside("outside"));
      const fs::path outside = s.Beside("outside") / "secret";
      WriteFile(outside, outsideBytes);
      fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);

      const fs::path at = use == Use::Package ? s.Beside("Win10Pcap-v10.2-5002.msi")
                                              : s.Beside("." + name +
                                                         (use == Use::NewBuild        ? ".new"
                                                          : use == Use::FailedVersion ? ".failed"
                                                                                      : ".lock"));
      if (!PlantAt(plant, at, outside)) {
        std::printf("%s cannot be made here; row left out\n", planted);
        continue;
      }
      // Only a folder that holds something cannot be cleared out of the way.
      const bool blocked = plant == Plant::Folder;
      const std::string newBuild = "the new build";
      switch (use) {
        case Use::NewBuild: {
          auto done = update::replaceExecutable(s.Target(), Bytes(newBuild), platform::Sha256(Bytes(newBuild)));
          EXPECT_EQ(done.has_value(), !blocked) << (done ? "replaced" : done.error().text);
          EXPECT_TRUE(ReadFile(s.target) == (blocked ? s.original : newBuild));
          break;
        }
        case Use::FailedVersion: {
          EXPECT_EQ(update::failedVersion(s.Target()), std::nullopt);
          // A build that is no program: it does not start, and its version is remembered.
          WriteFile(s.target, "#!not a program\n");
          WriteFile(s.Beside("." + name + ".old"), s.original);
          base::Status ran = update::runNewBuild({}, s.Target(), {}, 17, 16);
          ASSERT_FALSE(ran);
          EXPECT_TRUE(ran.error().text.ends_with("; back to version 16")) << ran.error().text;
          EXPECT_TRUE(ReadFile(s.target) == s.original) << "the old build is back";
          EXPECT_EQ(update::failedVersion(s.Target()), blocked ? std::nullopt : std::optional<std::int64_t>(17));
          break;
        }
        case Use::Lock: {
          auto lock = platform::UpdateLock::TryTake(s.Target());
          EXPECT_EQ(lock.has_value(), !blocked) << (lock ? "taken" : lock.error().text);
          if (lock) EXPECT_TRUE(lock->has_value());
          break;
        }
        case Use::Package: {
          base::Status done = platform::WriteNewFile(at.string(), Bytes(newBuild), 0644);
          EXPECT_EQ(done.has_value(), !blocked) << (done ? "written" : done.error().text);
          if (!blocked) EXPECT_EQ(ReadFile(at), newBuild);
          break;
        }
      }
      EXPECT_EQ(ReadFile(outside), outsideBytes);
      if (!ZORV_TEST_ON_WINDOWS) {
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      }
      if (plant == Plant::Folder) EXPECT_EQ(ReadFile(at / "kept"), outsideBytes);
      if (plant == Plant::Symlink || plant == Plant::EndlessDevice) {
        EXPECT_FALSE(fs::is_symlink(at)) << "the link itself is gone or left alone, never followed";
      }
    }
  }
}

// What stands at a name is read only when it is a plain file of a few bytes.
TEST(PlantedNames, SmallFilesOnly) {
  update_test::Scratch s("small", "tool");
  WriteFile(s.Beside("small"), "17\n");
  WriteFile(s.Beside("large"), std::string(33, '7'));
  EXPECT_EQ(platform::ReadSmallFile(s.Beside("small").string(), 32).value_or("error"), "17\n");
  auto large = platform::ReadSmallFile(s.Beside("large").string(), 32);
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().text.find("holds more than 32 bytes"), std::string::npos) << large.error().text;
  EXPECT_EQ(platform::KindOf(s.Beside("missing").string()), platform::EntryKind::Missing);
  EXPECT_EQ(platform::KindOf(s.Beside("small").string()), platform::EntryKind::File);
  fs::create_directory(s.Beside("folder"));
  EXPECT_EQ(platform::KindOf(s.Beside("folder").string()), platform::EntryKind::Folder);
  auto folder = platform::ReadSmallFile(s.Beside("folder").string(), 32);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text.find("is a folder"), std::string::npos) << folder.error().text;
}

}  // namespace

// A folder where the old build goes is no file that another program holds: the swap says so at
// once, before any rename, instead of trying again for 10 s at every start.
TEST(PlantedNames, FolderAtTheOldBuildsName) {
  const std::string name = ZORV_TEST_ON_WINDOWS ? "zorv-desktop.exe" : "zorv-desktop";
  update_test::Scratch s("old-folder", name);
  const fs::path old = s.Beside("." + name + ".old");
  fs::create_directory(old);
  WriteFile(old / "kept", outsideBytes);
  base::ManualClock clock;  // never moved: a retry would wait for ever
  update::ReplaceOps ops;
  ops.clock = &clock;
  int renames = 0;
  ops.rename = [&renames, next = ops.rename](const std::string& from, const std::string& to) {
    ++renames;
    return next(from, to);
  };
  const std::string newBuild = "the new build";
  auto done = update::replaceExecutable(s.Target(), Bytes(newBuild), platform::Sha256(Bytes(newBuild)), ops);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, old.string() + " is a folder: the old build cannot be moved there");
  EXPECT_EQ(renames, 0);
  EXPECT_TRUE(ReadFile(s.target) == s.original);
  EXPECT_EQ(ReadFile(old / "kept"), outsideBytes);
  EXPECT_FALSE(fs::exists(s.Beside("." + name + ".new")));
}
