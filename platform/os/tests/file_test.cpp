#include "kavo/os/file.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kavo/logger/logger.h"
#include "kavo/test/test_root.h"

using kavo::os::Write;

namespace {

// What a test plants at the name, or at its folder, before the open. From kLinkedFolder on in a
// folder that others may write to, as "/tmp", from kOthersFileInOurFolder on in one they may not;
// from kOthersFile on another user's.
enum class Planted {
  kNothing, kPlainFile, kLink, kDanglingLink, kHardLink, kSecondNameDropped, kFifo, kFolder,
  kLinkedFolder, kOpenFolderOnPath,
  kOthersFile, kOthersFileInOpenFolder, kGroupsFile, kOthersLink, kOthersFifo, kOthersFolder, kOthersFolderOnPath,
  kOthersFileInOurFolder, kOthersFolderInOurFolder, kOthersLinkedFolder,
};
constexpr uid_t kOtherUser = 12345;
// kSecondNameDropped: the folder in which the next open of "name" has the victim's second name put
// at it just before, and another file renamed over it just after (see openat64 below).
std::string g_raced;

void plant(const kavo::test::TestRoot& root, Planted what, const std::string& name) {
  const std::string at = root.path(name);
  const std::string folder = at.substr(0, at.rfind('/'));
  g_raced.clear();
  if (what >= Planted::kLinkedFolder) {
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    const mode_t tmp = what == Planted::kOthersFileInOpenFolder  ? 0777
                       : what >= Planted::kOthersFileInOurFolder ? 0755
                                                                 : 01777;
    ASSERT_EQ(::chmod(root.path("/tmp").c_str(), tmp), 0);
  }
  switch (what) {
    case Planted::kNothing: break;
    case Planted::kPlainFile: root.write(name, "old content\n"); break;
    case Planted::kLink: ASSERT_EQ(::symlink(root.path("/victim").c_str(), at.c_str()), 0); break;
    case Planted::kDanglingLink: ASSERT_EQ(::symlink(root.path("/nowhere").c_str(), at.c_str()), 0); break;
    case Planted::kHardLink: ASSERT_EQ(::link(root.path("/victim").c_str(), at.c_str()), 0); break;
    case Planted::kSecondNameDropped:  // where anyone may drop a name: a folder open to all, not sticky
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      ASSERT_EQ(::link(root.path("/victim").c_str(), (folder + "/second").c_str()), 0);
      root.write("/tmp/own", "another\n");
      g_raced = folder + "/";
      break;
    case Planted::kFifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case Planted::kFolder: ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); break;
    case Planted::kLinkedFolder:
    case Planted::kOthersLinkedFolder: ASSERT_EQ(::symlink(root.dir().c_str(), folder.c_str()), 0); break;
    case Planted::kOpenFolderOnPath:
      root.write(name, "old content\n");
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      break;
    case Planted::kGroupsFile:  // a group's folder, and a file of one of its members
      ASSERT_EQ(::chmod(root.path("/tmp").c_str(), 0775), 0);
      ASSERT_EQ(::chown(root.path("/tmp").c_str(), 0, kOtherUser), 0);
      [[fallthrough]];
    case Planted::kOthersFile:
    case Planted::kOthersFileInOpenFolder:
    case Planted::kOthersFolderOnPath:
    case Planted::kOthersFileInOurFolder:
    case Planted::kOthersFolderInOurFolder:
      root.write(name, "old content\n");
      ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
      if (what == Planted::kOthersFolderOnPath || what == Planted::kOthersFolderInOurFolder) {
        ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
      }
      break;
    case Planted::kOthersLink: ASSERT_EQ(::symlink(root.path("/victim").c_str(), at.c_str()), 0); break;
    case Planted::kOthersFifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    case Planted::kOthersFolder: ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); break;
  }
  if (what == Planted::kOthersLink || what == Planted::kOthersFifo || what == Planted::kOthersFolder) {
    ASSERT_EQ(::lchown(at.c_str(), kOtherUser, kOtherUser), 0);
  }
  if (what == Planted::kOthersLinkedFolder) {
    ASSERT_EQ(::lchown(folder.c_str(), kOtherUser, kOtherUser), 0);
  }
}

constexpr int kOpened = 0;

}  // namespace

// Every open of the program under test: kSecondNameDropped's moves fall between its open and the
// rule's looks after it.
extern "C" int openat64(int dir, const char* file, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  static const auto next = reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat64"));
  const char* leaf = std::strrchr(file, '/');
  const bool ours = (flags & O_EXCL) == 0 && std::strcmp(leaf != nullptr ? leaf + 1 : file, "name") == 0;
  const std::string raced = ours ? g_raced : "";
  if (!raced.empty()) ::rename((raced + "second").c_str(), (raced + "name").c_str());
  const int fd = next(dir, file, flags, mode);
  if (!raced.empty()) {
    ::rename((raced + "own").c_str(), (raced + "name").c_str());
    g_raced.clear();
  }
  return fd;
}

// Every way of opening for writing against every thing found at the name or on its path: what a
// link points to is never written nor created, a FIFO never blocks, another user's file keeps its
// bytes, and each refusal is one log line.
TEST(OpenFileForWriting, RefusesLinksAndAllButRegularFilesInEveryMode) {
  const Write modes[] = {Write::kCreateNew, Write::kTruncate, Write::kKeep};
  const struct {
    Planted planted;
    int err[3];              // by mode: kOpened, or the errno of the refusal
    const char* content[3];  // by mode: the file at the name after "new\n" was written
    const char* line = nullptr;      // the refusal's line after the name, when not the errno's
    const char* name = "/tmp/name";  // what is opened
  } rows[] = {
      {Planted::kNothing, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      // Left by a dead process: replaced by a new file; emptied; kept.
      {Planted::kPlainFile, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\ncontent\n"}},
      // A second name of the victim: only this name goes; refused.
      {Planted::kHardLink, {kOpened, ELOOP, ELOOP}, {"new\n", nullptr, nullptr}},
      // Put there before the open and dropped after it: what was opened is the victim, of one name.
      {Planted::kSecondNameDropped, {kOpened, ELOOP, ELOOP}, {"new\n", nullptr, nullptr}},
      {Planted::kLink, {ELOOP, ELOOP, ELOOP}, {}},
      {Planted::kDanglingLink, {ELOOP, ELOOP, ELOOP}, {}},
      {Planted::kFifo, {EINVAL, EINVAL, EINVAL}, {}},
      {Planted::kFolder, {EINVAL, EINVAL, EINVAL}, {}},
      // A folder on the path that someone else may have made or changed.
      {Planted::kLinkedFolder, {ELOOP, ELOOP, ELOOP}, {}, ": folder `d` is a link: refused", "/tmp/d/victim"},
      {Planted::kOpenFolderOnPath, {EPERM, EPERM, EPERM}, {}, ": folder `d` may be written by others: refused",
       "/tmp/d/name"},
      // Its owner would read what is written: never written into; ours is made anew (as root).
      {Planted::kOthersFile, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      {Planted::kOthersFileInOpenFolder, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      {Planted::kGroupsFile, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      {Planted::kOthersLink, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      {Planted::kOthersFifo, {kOpened, kOpened, kOpened}, {"new\n", "new\n", "new\n"}},
      {Planted::kOthersFolder, {EINVAL, EINVAL, EINVAL}, {}},
      {Planted::kOthersFolderOnPath, {EPERM, EPERM, EPERM}, {}, ": folder `d` belongs to user 12345: refused",
       "/tmp/d/name"},
      // Another user's step, or name, in a folder only root may change: refused all the same.
      {Planted::kOthersFileInOurFolder, {EPERM, EPERM, EPERM}, {}, " belongs to user 12345: refused"},
      {Planted::kOthersFolderInOurFolder, {EPERM, EPERM, EPERM}, {}, ": folder `d` belongs to user 12345: refused",
       "/tmp/d/name"},
      {Planted::kOthersLinkedFolder, {EPERM, EPERM, EPERM}, {}, ": folder `d` belongs to user 12345: refused",
       "/tmp/d/victim"},
  };
  for (const auto& row : rows) {
    if (row.planted >= Planted::kOthersFile && ::geteuid() != 0) continue;
    for (int m = 0; m < 3; ++m) {
      const int expected = row.err[m];
      SCOPED_TRACE(testing::Message() << "mode " << m << ", planted " << static_cast<int>(row.planted));
      kavo::test::TestRoot root;
      root.write("/victim", "precious\n");
      plant(root, row.planted, row.name);
      kavo::logger::LogCapture log;
      const std::string name = root.path(row.name);
      const int held = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);  // what a reader of the planted file sees
      char before[32] = {}, after[32] = {};
      const ssize_t seen = ::pread(held, before, sizeof before, 0);
      const int fd = kavo::os::openFileForWriting(name, modes[m], 0600);
      const int err = fd < 0 ? errno : kOpened;
      EXPECT_EQ(err, expected);
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "new\n", 4), 4);
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_WRONLY);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        if (row.planted == Planted::kNothing) {
          EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        ::close(fd);
        EXPECT_STREQ(root.read(row.name).c_str(), row.content[m]);
      }
      EXPECT_EQ(root.read("/victim"), "precious\n");
      EXPECT_NE(::access(root.path("/nowhere").c_str(), F_OK), 0);
      if (row.planted >= Planted::kLinkedFolder) {  // nobody else's file is written into
        EXPECT_EQ(::pread(held, after, sizeof after, 0), seen);
        EXPECT_STREQ(after, before);
      }
      const bool others = row.planted >= Planted::kOthersFile && fd >= 0;
      if (others) {
        EXPECT_EQ(log.count(name + " belonged to user 12345: made anew"), 1u) << log.dump();
        // And the other way round: that user may not remove ours, so it is refused.
        const pid_t child = ::fork();
        if (child == 0) {
          const bool refused = ::setuid(kOtherUser) == 0 && kavo::os::openFileForWriting(name, modes[m]) < 0;
          ::_exit(refused && errno == EPERM ? 0 : 1);
        }
        int status = -1;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(root.read(row.name), "new\n");
      }
      if (held >= 0) ::close(held);
      const char* why = kavo::os::refusalOf(expected);
      const std::string line = row.line != nullptr ? name + row.line : why != nullptr ? name + " " + why + ": refused" : "-";
      EXPECT_EQ(log.count(line), why == nullptr ? 0u : 1u) << log.dump();
      EXPECT_EQ(log.records().size(), why == nullptr && !others ? 0u : 1u) << log.dump();
    }
  }
}

// Reading refuses a link at the name only when asked to (the store's own file in "/tmp"); a FIFO
// is refused at once either way.
TEST(OpenRegularFile, RefusesLinksOnlyWhenAsked) {
  const struct {
    Planted planted;
    kavo::os::Links links;
    int err;
  } cases[] = {
      {Planted::kPlainFile, kavo::os::Links::kRefuse, kOpened},
      {Planted::kLink, kavo::os::Links::kFollow, kOpened},
      {Planted::kHardLink, kavo::os::Links::kFollow, kOpened},
      {Planted::kLink, kavo::os::Links::kRefuse, ELOOP},
      {Planted::kHardLink, kavo::os::Links::kRefuse, ELOOP},
      {Planted::kSecondNameDropped, kavo::os::Links::kRefuse, ELOOP},
      {Planted::kFifo, kavo::os::Links::kFollow, EINVAL},
      {Planted::kFifo, kavo::os::Links::kRefuse, EINVAL},
      {Planted::kNothing, kavo::os::Links::kRefuse, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.planted));
    kavo::test::TestRoot root;
    root.write("/victim", "precious\n");
    plant(root, c.planted, "/tmp/name");
    kavo::logger::LogCapture log;
    const int fd = kavo::os::openRegularFile(root.path("/tmp/name"), c.links);
    EXPECT_EQ(fd < 0 ? errno : kOpened, c.err);
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(fd);
    }
    EXPECT_EQ(log.records().size(), c.err == ELOOP ? 1u : 0u) << log.dump();
  }
}

TEST(OpenStandardDescriptors, PutsDevNullWhereOneIsClosed) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (int closed = 0; closed <= 2; ++closed) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(closed);
      kavo::os::openStandardDescriptors();
      struct stat st {};
      const int next = ::open("/dev/null", O_RDONLY);  // a file opened later is no standard one
      _exit(::fstat(closed, &st) == 0 && st.st_rdev == null.st_rdev && next > 2 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "descriptor " << closed;
  }
}
