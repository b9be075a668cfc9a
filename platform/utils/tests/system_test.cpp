/*
 * Tests three system helpers against a private test root: saving the configuration to flash,
 * resolving paths and listing folders, and writing a crash dump. Each test builds a `TestRoot`
 * first, writes its files through it and reads the results back through it, so the absolute paths
 * the helpers are given land inside that root.
 */
#include "kavo/utils/fs.h"
#include "kavo/utils/system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kavo/os/path.h"
#include "kavo/test/test_root.h"

using namespace kavo::utils;

// The flash holds the configuration as it stood at the last save; a link planted at the
// configuration brings nothing onto it.
TEST(System, SaveToFlashCopiesTheConfiguration) {
  kavo::test::TestRoot root;
  // The counter is read first so the check counts only the two saves made here, whatever earlier
  // tests did.
  const uint64_t before = saveToFlashRawCount();
  for (const char* text : {"a=1\n", "a=2\nb=3\n"}) {
    root.write("/tmp/system.cfg", text);
    EXPECT_TRUE(saveToFlashRaw(false));
    // Each save must leave the flash copy equal to the text just written, so the second save fully
    // replaces the first.
    EXPECT_EQ(root.read("/mnt/flash/system.cfg"), text);
  }
  EXPECT_EQ(saveToFlashRawCount(), before + 2);
  root.write("/secret", "key=private\n");
  // The configuration is swapped for a symbolic link to another file in the root; the save must
  // then fail.
  ASSERT_EQ(::unlink(root.path("/tmp/system.cfg").c_str()), 0);
  ASSERT_EQ(::symlink(root.path("/secret").c_str(), root.path("/tmp/system.cfg").c_str()), 0);
  EXPECT_FALSE(saveToFlashRaw(false));
  // After the refused save, the flash still holds what the second successful save wrote.
  EXPECT_EQ(root.read("/mnt/flash/system.cfg"), "a=2\nb=3\n");
}

// The IPC broadcast takes the endpoint names as the listed paths behind the resolved folder.
TEST(FileSystem, ResolvedFolderIsThePrefixOfItsListedEntries) {
  kavo::test::TestRoot root;
  root.write("/var/run/ipc/kavo_streamer", "");
  root.write("/var/run/ipc/kavo_avclient", "");
  root.mkdirs("/var/run/ipc/sub");
  root.write("/var/run/ipc/sub/deep", "");
  ASSERT_EQ(::symlink(root.path("/var/run/ipc").c_str(), root.path("/tmp/ipclink").c_str()), 0);

  std::string resolved;
  struct stat st {};
  // The link, the ".." and the "." must all be resolved away. Passing `true` requires a folder,
  // and the `stat` result is filled for the final target.
  ASSERT_TRUE(resolvePath(kavo::os::path("/tmp/ipclink/../ipc/."), resolved, true, &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.back(), '/');

  // The entry "stale" is there to show that listFolder replaces the map rather than adding to it,
  // since only three names are expected below.
  std::map<std::string, bool> entries = {{"stale", false}};
  ASSERT_TRUE(listFolder(resolved, entries, false));
  std::map<std::string, bool> names;
  for (const auto& e : entries) {
    // Every listed key must start with the resolved folder, so cutting that prefix leaves the bare
    // name.
    ASSERT_EQ(e.first.compare(0, resolved.size(), resolved), 0) << e.first;
    names[e.first.substr(resolved.size())] = e.second;
  }
  // The value marks folders: "sub" is true and the two files are false.
  EXPECT_EQ(names, (std::map<std::string, bool>{{"kavo_avclient", false}, {"kavo_streamer", false}, {"sub", true}}));

  // Listed without the trailing slash and with recursion, the map holds the three entries plus
  // "sub/deep", four in all, still under the same prefix.
  ASSERT_TRUE(listFolder(resolved.substr(0, resolved.size() - 1), entries, true));
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.count(resolved + "sub/deep"), 1u);
}

TEST(FileSystem, ResolveRefusesMissingPathsAndFilesWhereFoldersAreWanted) {
  kavo::test::TestRoot root;
  root.write("/etc/board.info", "x");
  std::string r = "stale";
  EXPECT_FALSE(resolvePath(kavo::os::path("/var/run/none"), r));
  // A failed resolve clears the output string instead of leaving the old text in it.
  EXPECT_EQ(r, "");
  EXPECT_FALSE(resolvePath("", r));
  // The file exists, but a folder was demanded, so this resolve fails.
  EXPECT_FALSE(resolvePath(kavo::os::path("/etc/board.info"), r, true));
  ASSERT_TRUE(resolvePath(kavo::os::path("/etc/../etc/board.info"), r));
  // The last 15 characters are exactly "/etc/board.info", so the ".." has been folded away.
  EXPECT_EQ(r.substr(r.size() - 15), "/etc/board.info");
  std::map<std::string, bool> entries;
  EXPECT_FALSE(listFolder(kavo::os::path("/var/run/none"), entries));
  EXPECT_FALSE(listFolder(kavo::os::path("/etc/board.info"), entries));
}

TEST(CrashDump, ForcedCrashLeavesADumpUnderTheTestRoot) {
  kavo::test::TestRoot root;
  // The crash happens in a forked child, so only the child dies and the parent can inspect how it
  // ended.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 3 and 4 tell a failed setup apart from the crash; in that case the status is not
    // signalled and the assertion below prints it.
    if (!InstallCrashDumpHandler("unit")) ::_exit(3);
    if (crashDumpPath(::getpid()) != kavo::os::path("/tmp/crash_unit_" + std::to_string(::getpid()) + ".txt"))
      ::_exit(4);
    forceCrash();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  // forceCrash must end the child with SIGABRT, which the dump text below names as well.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // The dump file name carries the child's pid, which fork returned to the parent.
  std::string dump = root.read("/tmp/crash_unit_" + std::to_string(pid) + ".txt");
  EXPECT_NE(dump.find("crash: SIGABRT (6)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("backtrace:"), std::string::npos);
}
