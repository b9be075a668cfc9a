/*
 * Tests File on files under a kavo::test::TestRoot, whose path, read and write helpers place them
 * in the test tree. One test writes, truncates and reads back binary content and checks that reads
 * and writes fail on the wrong kind of stream. Others check refusals of missing files and folders
 * and use of a closed object, reading of kernel files that report size 0, and create-new opens
 * that refuse links.
 */
#include "kavo/utils/file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include "kavo/os/path.h"
#include "kavo/test/test_root.h"

using kavo::utils::File;

TEST(File, WriteModeCreatesAndTruncatesReadModeReadsBack) {
  kavo::test::TestRoot root;
  const std::string path = kavo::os::path("/tmp/osd.produced");
  {
    File f;
    ASSERT_TRUE(f.Initialize(path, 2));
    EXPECT_TRUE(f.WriteString("first version, longer\n"));
    EXPECT_TRUE(f.Close());
  }
  File f;
  // Reopens the same path: the expected content shows the earlier, longer text is gone.
  ASSERT_TRUE(f.Initialize(path, kavo::utils::FILE_OPEN_MODE_TRUNCATE));
  EXPECT_TRUE(f.WriteString("line\n"));
  EXPECT_TRUE(f.Flush());
  const unsigned char bytes[] = {0, 1, 2, 255};
  EXPECT_TRUE(f.WriteBuffer(bytes, sizeof bytes));
  EXPECT_FALSE(f.ReadBuffer(const_cast<unsigned char*>(bytes), 1));  // write only
  EXPECT_TRUE(f.Close());
  // The embedded zero byte needs the length-taking string constructor: 5 text bytes plus 4 binary
  // make 9.
  EXPECT_EQ(root.read("/tmp/osd.produced"), std::string("line\n\0\1\2\xff", 9));

  File r;
  ASSERT_TRUE(r.Initialize(path, 0));
  EXPECT_EQ(r.Size(), 9u);
  char head[5];
  EXPECT_TRUE(r.ReadBuffer(head, 5));
  EXPECT_EQ(std::string(head, 5), "line\n");
  char rest[8];
  // Only 4 bytes remain after the 5 read, so the short read is false.
  EXPECT_FALSE(r.ReadBuffer(rest, 8));  // only 4 left
  std::string all;
  EXPECT_TRUE(r.ReadStringAll(all));  // from the start, whatever was read before
  EXPECT_EQ(all.size(), 9u);
  EXPECT_FALSE(r.WriteString("x"));  // read only
}

TEST(File, RefusesMissingFilesUnknownModesAndClosedUse) {
  kavo::test::TestRoot root;
  std::string text = "stale";
  EXPECT_FALSE(File::ReadStringAll(kavo::os::path("/lib/version"), text));
  // A failed open also clears the previous contents.
  EXPECT_EQ(text, "");
  File f;
  EXPECT_FALSE(f.Initialize(kavo::os::path("/lib/version"), 0));
  root.write("/lib/version", "x");
  EXPECT_FALSE(f.Initialize(kavo::os::path("/lib/version"), 1));
  // After a failed Initialize every call below acts on no stream.
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.WriteString("x"));
  EXPECT_FALSE(f.Flush());
  EXPECT_EQ(f.Size(), 0u);
  // Closing an object that is not open succeeds.
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Initialize(kavo::os::path("/no/such/folder/file"), 2));
}

TEST(File, ReadStringAllReadsFilesThatReportNoSize) {
  // Kernel files have size 0 but content.
  std::string status;
  // Read directly, outside the test root.
  ASSERT_TRUE(File::ReadStringAll("/proc/self/status", status));
  EXPECT_NE(status.find("Pid:"), std::string::npos);
  kavo::test::TestRoot root;
  root.write("/lib/version", "");
  std::string empty = "stale";
  EXPECT_TRUE(File::ReadStringAll(kavo::os::path("/lib/version"), empty));
  EXPECT_EQ(empty, "");
}

TEST(File, CreateNewModeMakesOnlyAFileThatWasNotThere) {
  kavo::test::TestRoot root;
  root.write("/target", "kept\n");
  root.write("/tmp/stale", "left by a dead process\n");
  // One link points at an existing file and one at a file that does not exist.
  ASSERT_EQ(::symlink(root.path("/target").c_str(), root.path("/tmp/to-target").c_str()), 0);
  ASSERT_EQ(::symlink(root.path("/tmp/nowhere").c_str(), root.path("/tmp/dangling").c_str()), 0);
  const struct {
    const char* name;
    bool created;
  } cases[] = {
      {"/tmp/new", true},
      {"/tmp/stale", true},        // a plain file already there: replaced
      {"/tmp/to-target", false},   // a link, not followed
      {"/tmp/dangling", false},    // nor its target created
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f;
    EXPECT_EQ(f.Initialize(root.path(c.name), kavo::utils::FILE_OPEN_MODE_CREATE_NEW), c.created);
    if (c.created) {
      EXPECT_TRUE(f.WriteString("new\n"));
      EXPECT_TRUE(f.Close());
      EXPECT_EQ(root.read(c.name), "new\n");
    } else {
      // A refused link is reported as ELOOP.
      EXPECT_EQ(errno, ELOOP);
    }
  }
  // Neither link's target was written or created.
  EXPECT_EQ(root.read("/target"), "kept\n");
  EXPECT_NE(::access(root.path("/tmp/nowhere").c_str(), F_OK), 0);
}
