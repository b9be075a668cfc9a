// The simulator core: journal lines and their numbering over processes, the faults parser and the
// counting of request faults, the watched file and the shared state.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kavo/sim/core/faults.h"
#include "kavo/sim/core/files.h"
#include "kavo/sim/core/journal.h"
#include "kavo/sim/core/shared_state.h"
#include "kavo/test/test_root.h"

namespace {

using namespace kavo::sim;

// Quotes, backslashes, newlines and control bytes must be escaped; the largest uint64 must survive
// whole.
TEST(SimJournal, LinesAreValidJsonWhateverTheText) {
  JournalLine line;
  line.str("text", "a\"b\\c\nd\x01").num("neg", -42).unum("big", 18446744073709551615ull).hex("code", 0x650b);
  line.object("arg").boolean("yes", true).num("zero", 0).real("x", 0.25).real("nan", 0.0 / 0.0).close();
  size_t n = 0;
  // The length includes the trailing newline, which is dropped before parsing.
  const char* text = line.finish(&n);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(text[n - 1], '\n');
  const auto j = nlohmann::json::parse(std::string(text, n - 1), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << std::string(text, n);
  EXPECT_EQ(j["text"], "a\"b\\c\nd\x01");
  EXPECT_EQ(j["neg"], -42);
  EXPECT_EQ(j["big"].get<unsigned long long>(), 18446744073709551615ull);
  // Hex values come out as strings of eight zero-padded digits: 0x650b gives "0x0000650b".
  EXPECT_EQ(j["code"], "0x0000650b");
  EXPECT_EQ(j["arg"]["yes"], true);
  EXPECT_EQ(j["arg"]["x"], 0.25);
  // NaN has no JSON form, so it is written as null.
  EXPECT_TRUE(j["arg"]["nan"].is_null());
  // A line too long for its buffer stays valid JSON.
  JournalLine longLine;
  const std::string big(3000, 'x');
  longLine.str("a", big.c_str()).str("b", "end");
  const char* t2 = longLine.finish(&n);
  // Only that the line still parses is checked, not that all 3000 characters were kept.
  EXPECT_FALSE(nlohmann::json::parse(std::string(t2, n - 1), nullptr, false).is_discarded());
}

// Two processes writing at once: every line whole, numbered once in one order.
TEST(SimJournal, ProcessesShareOneNumberingAndNeverInterleave) {
  kavo::test::TestRoot root;
  std::string error;
  // The header must come first because mapSharedState writes it at offset 0; seq is the counter
  // both processes number their lines from.
  struct Rec {
    SharedHeader head;
    std::atomic<uint64_t> seq;
  };
  const std::string file = root.path("/tmp/j.state"), journalFile = root.path("/tmp/j.journal");
  // No init: the counter starts at zero from the clearing.
  auto* rec = static_cast<Rec*>(mapSharedState(file, sizeof(Rec), 0x4a4a4a4a, 1, nullptr, error));
  ASSERT_NE(rec, nullptr) << error;
  // The child inherits the MAP_SHARED mapping, so parent and child touch the same seq.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  {
    Journal j;
    j.open(journalFile, &rec->seq);
    for (int i = 0; i < 500; ++i) {
      JournalLine line;
      j.head(line, monoNs());
      line.str("who", child == 0 ? "child" : "parent").num("i", i).str("pad", std::string(100, 'p').c_str());
      // About two lines in three pass true and every third passes false, so each process uses both
      // values.
      j.write(line, (i % 3) != 0);
    }
  }
  // _exit keeps the child from running the checks below and the test framework's exit handlers a
  // second time.
  if (child == 0) ::_exit(0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  std::ifstream in(journalFile);
  std::string text;
  std::set<uint64_t> seqs;
  size_t lines = 0;
  while (std::getline(in, text)) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    seqs.insert(j["seq"].get<uint64_t>());
    ++lines;
  }
  // 500 lines from each process. A thousand distinct seq values topping out at 1000 shows no
  // number was handed out twice.
  EXPECT_EQ(lines, 1000u);
  EXPECT_EQ(seqs.size(), 1000u);
  EXPECT_EQ(*seqs.rbegin(), 1000u);
  unmapSharedState(rec, sizeof(Rec));
}

TEST(SimFaults, ParserTakesRequestFaultsAndTheDevicesOwnKinds) {
  struct Case {
    const char* text;
    bool strict;
    const char* error;  // empty: accepted
  };
  // An empty error means the text is accepted. Unknown keys pass unless strict. A fault without
  // "request" goes to `other`, which accepts only one holding "stuck".
  const Case cases[] = {
      {"", false, ""},
      {"  \n", false, ""},
      {"{not json", false, "not valid JSON"},
      {R"({"faults": {}})", false, "expected an object with a \"faults\" array"},
      {R"({"faults": [3]})", false, "a fault is not an object"},
      {R"({"faults": [{"request": 5}]})", false, "\"request\" must be a request name"},
      {R"({"faults": [{"request": "read", "errno": "ENOPE"}]})", false, "\"errno\" must be a positive number"},
      {R"({"faults": [{"request": "read", "errno": -3}]})", false, "\"errno\" must be a positive number"},
      {R"({"faults": [{"request": "read", "nth": -1}]})", false, "\"nth\" must be a number of 0 or more"},
      {R"({"faults": [{"request": "read", "short": "two"}]})", false, "\"short\" must be a number of 0 or more"},
      {R"({"faults": [{"request": "frobnicate"}]})", false, "unknown request \"frobnicate\""},
      {R"({"faults": [{"request": "read", "bogus": 1}]})", false, ""},
      {R"({"faults": [{"request": "read", "bogus": 1}]})", true, "\"bogus\" is not a key of a request fault"},
      {R"({"faults": [{"wiggle": 1}]})", false, "unknown kind"},
      {R"({"faults": [{"request": "read"}, {"stuck": true}]})", false, ""},
  };
  for (const auto& k : cases) {
    int others = 0;
    FaultParseOptions o;
    // Only these names count as known requests.
    o.requests = {"read", "write", "I2C_SLAVE_FORCE"};
    o.strictKeys = k.strict;
    o.other = [&others](const nlohmann::json& f, std::string& error) {
      if (!f.contains("stuck")) {
        error = "unknown kind";
        return false;
      }
      ++others;
      return true;
    };
    std::vector<RequestFault> r;
    std::string error;
    const bool ok = parseFaults(k.text, r, o, error);
    EXPECT_EQ(ok, k.error[0] == '\0') << k.text << " gave " << error;
    if (!ok) {
      // A prefix test: the message may carry detail after the expected text.
      EXPECT_EQ(error.rfind(k.error, 0), 0u) << k.text << " gave " << error;
      // A rejected text leaves no partly parsed faults behind.
      EXPECT_TRUE(r.empty());
    }
  }
  std::vector<RequestFault> r;
  std::string error;
  ASSERT_TRUE(parseFaults(R"({"faults": [{"request": "read", "node": "/dev/i2c-0", "nth": 0, "short": 2},
                                         {"request": "write", "stallMs": 50},
                                         {"request": "write", "errno": "EREMOTEIO", "times": 3},
                                         {"request": "read", "errno": 6}]})",
                          r, FaultParseOptions(), error))
      << error;
  // Faults may name their errno by name or by number.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].nth, 1u) << "nth 0 counts as the first call";
  EXPECT_EQ(r[0].shortBytes, 2);
  EXPECT_EQ(r[0].err, 0) << "a short transfer is not a failure";
  EXPECT_EQ(r[1].stallMs, 50u);
  EXPECT_EQ(r[1].err, 0);
  EXPECT_EQ(r[2].err, EREMOTEIO);
  // The numeric errno 6 is ENXIO on Linux.
  EXPECT_EQ(r[3].err, ENXIO);
  EXPECT_STREQ(errnoName(EREMOTEIO), "EREMOTEIO");
  // An unknown number gives "E?" rather than a null.
  EXPECT_STREQ(errnoName(9999), "E?");
}

TEST(SimFaults, CallsAreCountedPerFaultInThisProcessOrInEveryProcess) {
  const auto faults = [] {
    // Write fault: it fires from the 2nd matching call for 2 calls on /dev/i2c-0 only. Read fault:
    // any node, short of 1 byte on the 3rd call.
    std::vector<RequestFault> v(2);
    v[0].request = "write";
    v[0].node = "/dev/i2c-0";
    v[0].nth = 2;
    v[0].times = 2;
    v[0].err = EREMOTEIO;
    v[1].request = "read";
    v[1].nth = 3;
    v[1].shortBytes = 1;
    return v;
  };
  RequestFaults local;
  local.set(faults());
  std::vector<int> errs;
  for (int i = 0; i < 5; ++i) errs.push_back(local.onRequest("write", "/dev/i2c-0").err);
  // Calls 2 and 3 fail and call 4 does not, since `times` is used up.
  EXPECT_EQ(errs, (std::vector<int>{0, EREMOTEIO, EREMOTEIO, 0, 0}));
  EXPECT_EQ(local.onRequest("write", "/dev/spidev0.0").err, 0) << "another node does not count";
  // -1 means the transfer is not shortened; a null node still matches the read fault, which names
  // none.
  EXPECT_EQ(local.onRequest("read", nullptr).shortBytes, -1);
  EXPECT_EQ(local.onRequest("read", nullptr).shortBytes, -1);
  EXPECT_EQ(local.onRequest("read", nullptr).shortBytes, 1);

  // Shared counters: a second process that takes the same file goes on counting; a new file
  // starts again.
  SharedFaultCounters shared{};
  FileIdentity file{true, 7, 100, 12345};
  RequestFaults a, b;
  // The first set on empty counters counts as a restart.
  a.set(faults(), &shared, file);
  EXPECT_TRUE(a.countingRestarted());
  EXPECT_EQ(a.onRequest("write", "/dev/i2c-0").err, 0);
  b.set(faults(), &shared, file);
  EXPECT_FALSE(b.countingRestarted());
  // The calls share one count: a makes call 1 (passes), b call 2 (fails), a call 3 (fails), b call
  // 4 (passes).
  EXPECT_EQ(b.onRequest("write", "/dev/i2c-0").err, EREMOTEIO);
  EXPECT_EQ(a.onRequest("write", "/dev/i2c-0").err, EREMOTEIO);
  EXPECT_EQ(b.onRequest("write", "/dev/i2c-0").err, 0);
  // Another mtimeNs makes the identity differ, so b starts over at call 1, and call 2 fails again.
  file.mtimeNs += 1;
  b.set(faults(), &shared, file);
  EXPECT_TRUE(b.countingRestarted());
  EXPECT_EQ(b.onRequest("write", "/dev/i2c-0").err, 0);
  EXPECT_EQ(b.onRequest("write", "/dev/i2c-0").err, EREMOTEIO);
}

TEST(SimFiles, WatchedFileSeesReplacementsAndInPlaceRewritesBehindItsGate) {
  kavo::test::TestRoot root;
  const std::string f = root.path("/tmp/w.json");
  // The gate is 50 ms in nanoseconds; poll takes a time, a generation and an optional force.
  WatchedFile w(50000000ull);
  w.setPath(f);
  uint64_t t = 1000000000ull;
  EXPECT_TRUE(w.poll(t, 0)) << "the first look always reports";
  EXPECT_FALSE(w.identity().exists);
  EXPECT_FALSE(w.poll(t + 1, 0));
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  EXPECT_FALSE(w.poll(t + 2, 0)) << "inside the gate nothing is looked at";
  EXPECT_TRUE(w.poll(t + 60000000ull, 0));
  EXPECT_TRUE(w.identity().exists);
  // Past the gate, but nothing changed since the last look.
  EXPECT_FALSE(w.poll(t + 120000000ull, 0));
  EXPECT_TRUE(w.poll(t + 120000001ull, 1)) << "a new generation is looked at at once";
  EXPECT_TRUE(w.poll(t + 120000002ull, 1, true)) << "forced";
  // Rewritten in place with another size.
  std::ofstream(f, std::ios::app) << "two";
  // The file was appended in place under the same path; its size went from 3 to 6 bytes, and that
  // is seen.
  EXPECT_TRUE(w.poll(t + 200000000ull, 1));
  EXPECT_EQ(readFile(f), "onetwo");
  ::unlink(f.c_str());
  // Removal is reported like any other change and leaves identity().exists false.
  EXPECT_TRUE(w.poll(t + 300000000ull, 1));
  EXPECT_FALSE(w.identity().exists);
}

TEST(SimSharedState, BuiltOnceAndAFileOfAnotherLayoutIsRefusedUntouched) {
  kavo::test::TestRoot root;
  struct Rec {
    SharedHeader head;
    pthread_mutex_t mutex;
    uint32_t value;
  };
  // The kavo_sim folder does not exist yet; mapSharedState creates it.
  const std::string file = root.path("/tmp/kavo_sim/x.state");
  int builds = 0;
  auto init = [&builds](void* r) {
    auto* rec = static_cast<Rec*>(r);
    initRobustMutex(&rec->mutex);
    rec->value = 41;
    ++builds;
    return true;
  };
  std::string error;
  auto* a = static_cast<Rec*>(mapSharedState(file, sizeof(Rec), 0x58585858, 1, init, error));
  ASSERT_NE(a, nullptr) << error;
  // The second map attaches to the built file, so init does not run again.
  auto* b = static_cast<Rec*>(mapSharedState(file, sizeof(Rec), 0x58585858, 1, init, error));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(builds, 1);
  lockRobustMutex(&a->mutex);
  ++a->value;
  pthread_mutex_unlock(&a->mutex);
  // Both pointers map the same pages, so a's write is seen through b.
  EXPECT_EQ(b->value, 42u);
  EXPECT_TRUE(sharedStateValid(b, 0x58585858, 1, sizeof(Rec)));
  EXPECT_FALSE(sharedStateValid(b, 0x58585858, 2, sizeof(Rec)));
  EXPECT_FALSE(sharedStateValid(b, 0x58585858, 1, sizeof(Rec) + 8));
  unmapSharedState(b, sizeof(Rec));
  // A process dies holding the lock: the next one takes it over.
  const pid_t child = ::fork();
  if (child == 0) {
    lockRobustMutex(&a->mutex);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // This lock gets EOWNERDEAD, which lockRobustMutex takes over, so it returns with the lock held.
  lockRobustMutex(&a->mutex);
  pthread_mutex_unlock(&a->mutex);
  unmapSharedState(a, sizeof(Rec));

  // Files that other programs made, each mapped by one of them still running: refused with a
  // message and left as they are (cutting one down under its program is a SIGBUS there).
  const uint32_t here = sharedLayout(), other = here ^ 12;  // pointers of the other width (4 or 8 bytes)
  const uint32_t size = sizeof(Rec);
  struct {
    const char* what;
    uint32_t head[4];
    size_t length;
  } rows[] = {
      {"a program of other widths", {0x58585858, 1, size - 16, other}, size - 16},
      {"other widths, by chance the same size", {0x58585858, 1, size, other}, size},
      {"an older version", {0x58585858, 0, size, here}, size},
      {"another device's", {0x41414141, 1, size, here}, size},
      {"a file longer than its record", {0x58585858, 1, size, here}, size + 4096},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The body is filled with a known byte so its last one can be checked after the refusal.
    std::string bytes(row.length, '\xAB');
    std::memcpy(&bytes[0], row.head, sizeof row.head);
    ASSERT_TRUE(writeFileAtomic(file, bytes));
    const int fd = ::open(file.c_str(), O_RDONLY);
    // This mapping stays open across the refused call; had the file been cut down, reading its
    // last byte would raise SIGBUS.
    void* running = ::mmap(nullptr, row.length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(running, MAP_FAILED);
    error.clear();
    EXPECT_EQ(mapSharedState(file, size, 0x58585858, 1, init, error), nullptr);
    EXPECT_NE(error.find(file + " holds a state of another layout"), std::string::npos) << error;
    // The file is compared byte for byte with what was written.
    EXPECT_TRUE(readFile(file) == bytes) << "the file was changed";
    EXPECT_EQ(static_cast<const uint8_t*>(running)[row.length - 1], 0xAB);
    ::munmap(running, row.length);
  }
  // No refused file reached init.
  EXPECT_EQ(builds, 1);
  // One whose builder died before the magic (all zero but its length): built anew.
  ASSERT_TRUE(writeFileAtomic(file, std::string(size + 40, '\0')));
  auto* c = static_cast<Rec*>(mapSharedState(file, size, 0x58585858, 1, init, error));
  ASSERT_NE(c, nullptr) << error;
  EXPECT_EQ(builds, 2);
  // 41 shows that init ran on cleared memory.
  EXPECT_EQ(c->value, 41u);
  EXPECT_TRUE(sharedStateValid(c, 0x58585858, 1, size));
  unmapSharedState(c, size);
}

}  // namespace
