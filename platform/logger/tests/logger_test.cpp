/*
 * Tests the logger by calling logInternal directly: a LogCapture in scope collects each record,
 * and a nested capture takes records only while it lives, after which the outer one gets them
 * again. Two further tests count syslog socket lookups over many records and check the line format
 * written to standard error.
 */
#include "kavo/logger/logger.h"

#include <gtest/gtest.h>
#include <cerrno>

TEST(Logger, CaptureSeesEveryLevelAndKeepsErrno) {
  kavo::logger::LogCapture cap;
  errno = EINTR;
  // errno is set to EINTR first so that the check below shows logging leaves the caller's errno
  // alone, while ENOENT, passed as the record's error, lands in r.err.
  logInternal("kavo_test", "/a/b/src/x.cpp", "Fn", 12, LOG_LEVEL_DEBUG, ENOENT, 0, "value %d of `%s`", 7, "k");
  EXPECT_EQ(errno, EINTR);
  ASSERT_EQ(cap.records().size(), 1u);
  const auto r = cap.records()[0];
  EXPECT_EQ(r.module, "kavo_test");
  // Only the last part of the path is kept: "/a/b/src/x.cpp" is stored as "x.cpp".
  EXPECT_EQ(r.file, "x.cpp");
  EXPECT_EQ(r.function, "Fn");
  EXPECT_EQ(r.level, 7);
  EXPECT_EQ(r.err, ENOENT);
  EXPECT_TRUE(cap.has("value 7 of `k`", 7));
  // has() matches the level as well as the text, so the same text at level 3 is not found.
  EXPECT_FALSE(cap.has("value 7 of `k`", 3));
  EXPECT_TRUE(cap.contains("of `k`"));
}

TEST(Logger, NestedCapturesRestoreTheOuterSink) {
  kavo::logger::LogCapture outer;
  {
    kavo::logger::LogCapture inner;
    logInternal("m", "f", "g", 1, 3, 0, 0, "inner");
    EXPECT_TRUE(inner.has("inner"));
  }
  logInternal("m", "f", "g", 1, 3, 0, 0, "outer");
  EXPECT_TRUE(outer.has("outer"));
  EXPECT_FALSE(outer.has("inner"));
}

// A run without a syslog daemon must not look for its socket on every record.
TEST(Logger, RecordsLookForTheSyslogSocketOnlyNowAndThen) {
  const size_t before = kavo::logger::syslogLookupsForTest();
  for (int i = 0; i < 100; ++i) logInternal("kavo_test", "f", "g", 1, LOG_LEVEL_ERROR, 0, 0, "record %d", i);
  // The difference in the counter allows at most one lookup across all hundred records.
  EXPECT_LE(kavo::logger::syslogLookupsForTest() - before, 1u);
}

// The program's environment copies records to standard error, up to the default level, information.
TEST(Logger, StandardErrorGetsRecordsUpToInformation) {
  testing::internal::CaptureStderr();
  logInternal("kavo_test", "f.cpp", "g", 1, LOG_LEVEL_INFO, 0, 0, "shown");
  logInternal("kavo_test", "f.cpp", "g", 1, LOG_LEVEL_DEBUG, 0, 0, "hidden");
  const std::string out = testing::internal::GetCapturedStderr();
  // The expected line shows the format: the level in angle brackets, the module in square
  // brackets, file:line, the function, then the text.
  EXPECT_NE(out.find("<6> [kavo_test] f.cpp:1 g: shown\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
}
