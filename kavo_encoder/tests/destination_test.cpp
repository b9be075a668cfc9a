// The destination state machine: paths through the states, retries and time-outs on the
// monotonic clock, the backlog and its congestion level, the diagnostics file, the status events.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "flv_test_support.h"
#include "kavo/encoder/basedestination.h"
#include "kavo/logger/logger.h"
#include "kavo/test/loopback.h"
#include "kavo/utils/clock.h"

using kavo::encoder::BaseDestiantion;
using kavo::logger::LogCapture;
using flvtest::AvClient;
using flvtest::Bytes;
using flvtest::drain;

namespace {

// A destination whose stream start is a fixed marker; frames are plain bytes.
class RawDestination : public BaseDestiantion {
 public:
  using BaseDestiantion::BaseDestiantion;
  // Both frame writers report success without writing anything, so every byte the tests see comes
  // from send(), poke() or SignalConnected().
  bool WriteAudioFrame(const kavo::encoder::audio_frame_t*, int64_t, unsigned char&) override { return true; }
  bool WriteVideoFrame(const kavo::encoder::video_frame_t*, int64_t, unsigned char&) override { return true; }
  bool SignalCodecsChanged() override { return true; }
  // Counts every stream-start attempt, failed ones included; with failStart set it reports
  // failure, otherwise it writes the 5-byte marker "START" straight to the descriptor, so each
  // file or peer must begin with exactly these bytes.
  bool SignalConnected() override {
    starts++;
    if (failStart) return false;
    struct iovec iov = {const_cast<char*>("START"), 5};
    unsigned char level = 0;
    return WriteToFD(&iov, 1, 5, level);
  }
  // Writes `data` as one vector.
  unsigned char send(const Bytes& data) {
    // 0xEE lies above the highest congestion level the tests expect (100), so a returned 0 shows
    // that Write really set the level.
    unsigned char level = 0xEE;
    struct iovec iov = {const_cast<uint8_t*>(data.data()), data.size()};
    // An empty buffer is passed as zero vectors of zero bytes, which drives the state machine
    // without adding anything to the stream.
    Write(&iov, data.empty() ? 0 : 1, static_cast<int>(data.size()), level);
    return level;
  }
  // Used to step the state machine without data, for example after the test clock has moved.
  unsigned char poke() { return send(Bytes()); }
  // Incremented on every SignalConnected call; a reconnect test expects 2 after two connections.
  int starts = 0;
  bool failStart = false;
};

// A peer's listener; accept() gives up after 2 s.
class Listener : public kavo::test::LoopbackListener {
 public:
  using LoopbackListener::LoopbackListener;
  // The 2000 ms default bounds how long a test can hang when the destination never connects.
  int accept(int timeoutMs = 2000) { return LoopbackListener::accept(timeoutMs); }
};

// Returns the connected descriptor, or a negative value with errno set, which the acceptor test
// checks for ECONNREFUSED.
int connectTo(uint16_t port) { return kavo::test::connectLoopback(port); }

std::string tcp(uint16_t port, const std::string& query = "") {
  return "tcp://127.0.0.1:" + std::to_string(port) + query;
}

class DestinationTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so a write to a closed peer fails with EPIPE instead of ending the test
  // process; the monotonic test clock is reset so retry intervals and time-outs count from a known
  // start.
  void SetUp() override {
    flvtest::ignoreSigpipe();
    kavo::utils::resetMomentsForTest();
  }
  void TearDown() override { kavo::utils::resetMomentsForTest(); }
  // Moves the test clock only, so waits of several seconds cost no real time.
  void advance(int64_t ms) { kavo::utils::advanceMomentsForTest(ms); }

  // Paths such as /tmp/out.raw used below are read, written and created under this root.
  kavo::test::TestRoot root;
};

// Codes 0 to 9 map to the names in enum order; 10 and 255 stand for every other value and must
// give "(unknown)".
TEST(DestinationStates, NamesAndCongestionLevels) {
  const char* names[] = {"IGNORE_DESTINATION", "UNINITIALIZED", "WAIT",      "OPEN_FILE", "START_CONNECT",
                         "INSPECT_CONNECTION", "INIT_FOR_ACCEPT", "ACCEPT", "CONNECTED", "SEND_DATA"};
  for (unsigned s = 0; s < 10; s++) EXPECT_STREQ(kavo::encoder::__stateToString(static_cast<uint8_t>(s)), names[s]);
  EXPECT_STREQ(kavo::encoder::__stateToString(10), "(unknown)");
  EXPECT_STREQ(kavo::encoder::__stateToString(255), "(unknown)");

  struct {
    size_t pending;
    unsigned level;
  } levels[] = {{0, 0},          {41943, 0},       {41944, 1},        {1 << 20, 25},
                {(3 << 20), 75}, {0x400000, 100},  {0x500000, 100},   {size_t(300) << 20, 100}};
  // The expected levels fit floor(pending * 100 / 4 MiB) capped at 100: 41943 * 100 / 4194304 is
  // just under 1, giving 0, while 41944 is just over, giving 1; 1 MiB gives 25, 3 MiB gives 75,
  // and 4 MiB, 5 MiB and 300 MiB all give 100.
  for (const auto& c : levels) EXPECT_EQ(BaseDestiantion::CongestionOf(c.pending), c.level) << c.pending;
}

// One write takes a file destination from UNINITIALIZED through opening, the stream start and the
// frame, and the old file content is gone afterwards.
TEST_F(DestinationTest, FileOpensWritesStartAndFrameInOneCallAndTruncatesOnReopen) {
  AvClient avclient;
  ASSERT_TRUE(avclient.started());
  root.write("/tmp/out.raw", "old content that must go");
  {
    RawDestination d(flvtest::streamInfo("file:///tmp/out.raw"), nullptr);
    EXPECT_EQ(d.GetState(), BaseDestiantion::UNINITIALIZED);
    EXPECT_EQ(d.send({'a', 'b', 'c'}), 0);
    EXPECT_EQ(d.GetState(), BaseDestiantion::SEND_DATA);
    EXPECT_TRUE(d.IsConnected());
    EXPECT_EQ(root.read("/tmp/out.raw"), "STARTabc");
  }
  // The destructor adds the last transition, SEND_DATA to UNINITIALIZED, so the four events are
  // collected only after the scope has closed.
  avclient.pump(4);
  ASSERT_EQ(avclient.events.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {{"UNINITIALIZED", "OPEN_FILE"},
                                                                 {"OPEN_FILE", "CONNECTED"},
                                                                 {"CONNECTED", "SEND_DATA"},
                                                                 {"SEND_DATA", "UNINITIALIZED"}};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(avclient.events[i].previous, want[i].first) << i;
    EXPECT_EQ(avclient.events[i].current, want[i].second) << i;
    // Every event carries the stream's channel, 1 here where streamInfo is given no channel, and
    // the URI as configured.
    EXPECT_EQ(avclient.events[i].channel, 1u);
    EXPECT_EQ(avclient.events[i].uri, "file:///tmp/out.raw");
  }
}

// The expected values are the parsed number kept in 8 bits, with 0 raised to 1: 300 gives 44 (300
// - 256), 256 gives 0 and then 1, -4 gives 252, and an unparsable or missing value gives 1; keys
// that are absent keep the defaults 10 and 3.
TEST_F(DestinationTest, RetryParametersKeepTheLow8BitsOfTheirValue) {
  struct {
    const char* query;
    unsigned retry;
    unsigned timeout;
  } cases[] = {{"", 10, 3},
               {"?retryInterval=0&connectTimeout=0", 1, 1},
               {"?retryInterval=300&connectTimeout=256", 44, 1},
               {"?retryInterval=7&connectTimeout=5", 7, 5},
               {"?retryInterval=-4", 252, 3},
               {"?retryInterval=abc&connectTimeout", 1, 1},
               {"?retryInterval=255", 255, 3}};
  for (const auto& c : cases) {
    // The query is parsed on the first poke although udp is a schema the destination then ignores.
    RawDestination d(flvtest::streamInfo(std::string("udp://127.0.0.1:9") + c.query), nullptr);
    d.poke();
    EXPECT_EQ(d.GetRetryInterval(), c.retry) << c.query;
    EXPECT_EQ(d.GetConnectTimeout(), c.timeout) << c.query;
  }
}

TEST_F(DestinationTest, OtherSchemaIsIgnoredForGoodAfterOneWarning) {
  AvClient avclient;
  ASSERT_TRUE(avclient.started());
  LogCapture log;
  {
    RawDestination d(flvtest::streamInfo("udp://127.0.0.1:5000"), nullptr);
    // Five writes to an ignored destination must log the schema warning once and raise a single
    // status event.
    for (int i = 0; i < 5; i++) d.send({'x'});
    EXPECT_EQ(d.GetState(), BaseDestiantion::IGNORE_DESTINATION);
    EXPECT_EQ(log.count("FLV doesn't support schema udp://"), 1u);
    // Waits up to 300 ms for events beyond the first; none may arrive.
    avclient.pump(1, 300);
    EXPECT_EQ(avclient.events.size(), 1u);
  }
  // The destructor moves the destination from IGNORE_DESTINATION back to UNINITIALIZED.
  avclient.pump(2);
  EXPECT_EQ(avclient.currents(), (std::vector<std::string>{"IGNORE_DESTINATION", "UNINITIALIZED"}));
}

TEST_F(DestinationTest, UnparsableUriIsRetriedAfterTheInterval) {
  LogCapture log;
  RawDestination d(flvtest::streamInfo("tcp://127.0.0.1"), nullptr);  // a tcp URI must name its port
  d.poke();
  EXPECT_TRUE(log.has("Invalid URI detected: tcp://127.0.0.1", LOG_LEVEL_ERROR));
  EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT);
  // With the default 10 s interval, 9.5 s after the failure the URI is not parsed again (the count
  // stays 1); after 10.1 s it is, and fails a second time.
  advance(9500);
  d.poke();
  EXPECT_EQ(log.count("Invalid URI detected: tcp://127.0.0.1"), 1u);
  advance(600);
  d.poke();
  EXPECT_EQ(log.count("Invalid URI detected: tcp://127.0.0.1"), 2u);
}

TEST_F(DestinationTest, UnwritableFileIsOpenedAgainAfterTheInterval) {
  LogCapture log;
  RawDestination d(flvtest::streamInfo("file:///no/such/folder/out.flv?retryInterval=2"), nullptr);
  // The file cannot be created, so this frame is dropped and the destination waits out the 2 s
  // interval.
  d.send({'x'});
  EXPECT_TRUE(log.contains("Unable to open file", LOG_LEVEL_ERROR));
  EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT);
  EXPECT_TRUE(d.LastWriteDropped());
  root.mkdirs("/no/such/folder");
  // The folder exists now, but 1.5 s is short of the 2 s interval, so the 'x' written here is
  // dropped too; only 'y', written at 2.1 s, follows START.
  advance(1500);
  d.send({'x'});
  EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT);
  advance(600);
  d.send({'y'});
  EXPECT_EQ(d.GetState(), BaseDestiantion::SEND_DATA);
  EXPECT_EQ(root.read("/no/such/folder/out.flv"), "STARTy");
}

TEST_F(DestinationTest, OutgoingConnectionDeliversInOrderAndReconnectsAfterThePeerLeft) {
  Listener listener;
  LogCapture log;
  // Channel 2 later appears in the diagnostics file name.
  RawDestination d(flvtest::streamInfo(tcp(listener.port, "?retryInterval=1"), 2), nullptr);
  d.send({'1'});
  // A loopback connect may complete at once or be pending for one inspection.
  for (int i = 0; i < 3 && !d.IsConnected(); i++) {
    // Each pass moves the clock one second, allowing one more inspection of a pending connect, for
    // at most three passes.
    advance(1000);
    d.send({'1'});
  }
  ASSERT_EQ(d.GetState(), BaseDestiantion::SEND_DATA);
  // Bytes written before the peer accepts wait in the kernel's queue and are read below.
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  d.send({'2', '3'});
  const Bytes got = drain(peer);
  // At least START plus '2' and '3'; the '1's written while connecting may or may not have been
  // sent, so only the start marker and the last byte are checked.
  ASSERT_GE(got.size(), 7u);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "START");
  EXPECT_EQ(got.back(), '3');

  // The peer goes away: the write fails, a diagnostics file is left, the destination starts over.
  close(peer);
  // A write after the peer closed may still land in the socket buffer, so 1000-byte writes go on
  // every 2 ms, up to 50 times, until the failure is reported.
  for (int i = 0; i < 50 && d.IsConnected(); i++) {
    d.send(Bytes(1000, 'z'));
    usleep(2000);
  }
  EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT);
  EXPECT_TRUE(log.has("writev failed", LOG_LEVEL_ERROR));
  EXPECT_TRUE(log.contains("Unable to write to tcp://127.0.0.1:"));
  const auto records = log.records();
  // Takes the errno of the last "writev failed" record, which names the diagnostics file.
  int error = 0;
  for (const auto& r : records)
    if (r.message == "writev failed") error = r.err;
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  // The diagnostics file is named after the channel and the errno, for example
  // /tmp/writev_diag_2_32 for channel 2 and EPIPE (32 on Linux).
  const std::string diag = root.read("/tmp/writev_diag_2_" + std::to_string(error));
  EXPECT_NE(diag.find("             writev errno: " + std::to_string(error) + "\n"), std::string::npos);
  EXPECT_NE(diag.find("dumpComplete\n"), std::string::npos);

  // After the 1 s retry interval the destination connects again; starts reaching 2 shows that the
  // new connection received its own START.
  advance(1000);
  d.send({'4'});
  for (int i = 0; i < 3 && !d.IsConnected(); i++) {
    advance(1000);
    d.send({'4'});
  }
  const int again = listener.accept();
  ASSERT_GE(again, 0);
  d.send({'5'});
  const Bytes second = drain(again);
  ASSERT_GE(second.size(), 6u);
  EXPECT_EQ(std::string(second.begin(), second.begin() + 5), "START");
  EXPECT_EQ(d.starts, 2);
  close(again);
}

// A host name is looked up on the resolver's thread: the destination stays in UNINITIALIZED,
// dropping data, until the answer comes; then it connects to the address, or, when the name does
// not resolve, waits out the retry interval, with the status events of a lookup made on the spot.
// A host that cannot be looked up at all (none given) is a URI failure at once.
TEST_F(DestinationTest, HostNamesAreLookedUpOffTheCallersThread) {
  AvClient avclient;
  ASSERT_TRUE(avclient.started());
  Listener listener;
  LogCapture log;
  // "localhost" needs a lookup on the resolver's thread; "a..b" is a name whose lookup fails.
  RawDestination d(flvtest::streamInfo("tcp://localhost:" + std::to_string(listener.port), 2), nullptr);
  RawDestination bad(flvtest::streamInfo("tcp://a..b:9000?retryInterval=5", 2), nullptr);  // fails locally
  // Runs until d is connected and bad waits, at most 500 rounds of 2 ms real time; the test clock
  // moves only while d waits, so that its retry falls due.
  for (int i = 0; i < 500 && !(d.IsConnected() && bad.GetState() == BaseDestiantion::WAIT); i++) {
    d.send({'1'});
    bad.send({'1'});
    // While its lookup is pending, d must sit in UNINITIALIZED or WAIT; it is never seen in a
    // connecting state.
    EXPECT_TRUE(d.IsConnected() || d.GetState() == BaseDestiantion::UNINITIALIZED ||
                d.GetState() == BaseDestiantion::WAIT) << int(d.GetState());
    if (!d.IsConnected() && d.GetState() == BaseDestiantion::WAIT) advance(1000);
    usleep(2000);
  }
  EXPECT_TRUE(d.IsConnected());
  const int peer = listener.accept();
  EXPECT_GE(peer, 0);
  close(peer);
  EXPECT_TRUE(log.has("Unable to resolve host: a..b", LOG_LEVEL_ERROR));
  // Looked up again at the pace in force (10 s): the URI's own counts only once its host resolved.
  const auto retry = [&](int64_t ms) {
    // Each call moves the clock, pokes, then spends real time until bad is back in WAIT, and
    // returns how many lookup failures have been logged so far.
    advance(ms);
    bad.poke();
    for (int i = 0; i < 500 && bad.GetState() != BaseDestiantion::WAIT; i++) {
      usleep(2000);
      bad.poke();
    }
    return log.count("Unable to resolve host: a..b");
  };
  EXPECT_EQ(retry(10000), 2u);
  // 9.9 s after a failure is short of the 10 s pace, so there is no new lookup; the next 100 ms
  // complete the 10 s, giving the third failure.
  EXPECT_EQ(retry(9900), 2u);
  EXPECT_EQ(retry(100), 3u);
  avclient.pump(100, 300);
  std::vector<std::string> named, unresolved;
  for (const auto& e : avclient.events)
    (e.uri.find("localhost") != std::string::npos ? named : unresolved).push_back(e.previous + " -> " + e.current);
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named[0], "UNINITIALIZED -> START_CONNECT");
  // Three failed lookups must show as three UNINITIALIZED to WAIT transitions with WAIT to
  // UNINITIALIZED between them, and no attempt to connect.
  EXPECT_EQ(unresolved, (std::vector<std::string>{"UNINITIALIZED -> WAIT", "WAIT -> UNINITIALIZED",
                                                  "UNINITIALIZED -> WAIT", "WAIT -> UNINITIALIZED",
                                                  "UNINITIALIZED -> WAIT"}));
  // An empty host fails in the calling thread, so the destination is in WAIT right after the first
  // write.
  RawDestination none(flvtest::streamInfo("tcp://:9000?retryInterval=5", 2), nullptr);
  none.send({'1'});
  EXPECT_TRUE(log.has("Unable to resolve host: ", LOG_LEVEL_ERROR));
  EXPECT_EQ(none.GetState(), BaseDestiantion::WAIT);
}

TEST_F(DestinationTest, PendingConnectTimesOutAndIsStartedAgainLater) {
  AvClient avclient;
  ASSERT_TRUE(avclient.started());
  // A listener whose accept queue is full lets further connects hang in the handshake.
  Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    fillers.push_back(kavo::test::connectLoopback(full.port, false));
  }
  usleep(50000);
  LogCapture log;
  RawDestination d(flvtest::streamInfo(tcp(full.port)), nullptr);
  d.poke();
  if (d.IsConnected()) GTEST_SKIP() << "this kernel completed the connect";
  ASSERT_EQ(d.GetState(), BaseDestiantion::WAIT);
  // With the default 3 s connect timeout, the pending connect is still within its time at 1 s and
  // 2 s, so it is neither reported nor abandoned.
  for (int second = 1; second <= 2; second++) {
    advance(1000);
    d.poke();
    EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT) << second;
    EXPECT_FALSE(log.contains("Connecting took too much time")) << second;
  }
  advance(1001);  // more than 3 s since the connect started
  d.poke();
  EXPECT_TRUE(log.has("Unable to connect to " + tcp(full.port) + ". Connecting took too much time"));
  EXPECT_EQ(d.GetState(), BaseDestiantion::WAIT);
  // The next attempt comes after the retry interval (10 s), not before.
  advance(9500);
  d.poke();
  avclient.pump(100, 300);
  const std::vector<std::string> states = avclient.currents();
  ASSERT_GE(states.size(), 7u);
  EXPECT_EQ(states[0], "START_CONNECT");
  EXPECT_EQ(states[1], "WAIT");  // START_CONNECT -> WAIT (INSPECT_CONNECTION) for 1 s
  EXPECT_EQ(states[2], "INSPECT_CONNECTION");
  EXPECT_EQ(states[3], "WAIT");
  EXPECT_EQ(states.back(), "WAIT");  // the 10 s wait before START_CONNECT
  for (int f : fillers) close(f);
}

TEST_F(DestinationTest, AcceptorServesOneViewerAndListensAgainWhenItLeaves) {
  LogCapture log;
  // With randomPort the port in the URI (1) is not used; GetAcceptorPort reports 0 until the
  // acceptor listens.
  RawDestination d(flvtest::streamInfo("tcp://127.0.0.1:1?acceptor&randomPort", 0), nullptr);
  EXPECT_EQ(d.GetAcceptorPort(), 0);
  d.poke();
  ASSERT_EQ(d.GetState(), BaseDestiantion::ACCEPT);
  const uint16_t port = d.GetAcceptorPort();
  ASSERT_NE(port, 0);
  d.send({'x'});  // nobody yet: dropped
  EXPECT_TRUE(d.LastWriteDropped());

  const int viewer = connectTo(port);
  ASSERT_GE(viewer, 0);
  // The viewer is found on this write, which accepts it and sends START and the frame in one call,
  // returning level 0.
  EXPECT_EQ(d.send({'a'}), 0);
  EXPECT_EQ(d.GetState(), BaseDestiantion::SEND_DATA);
  // Once a viewer is connected the listening socket is closed and the reported port goes back to
  // 0.
  EXPECT_EQ(d.GetAcceptorPort(), 0);
  // The listening socket is gone: a second viewer is refused.
  EXPECT_LT(connectTo(port), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  const Bytes got = drain(viewer);
  EXPECT_EQ(std::string(got.begin(), got.end()), "STARTa");

  close(viewer);
  // Keeps writing, at most 50 times, until the write to the departed viewer fails.
  for (int i = 0; i < 50 && d.IsConnected(); i++) {
    d.send(Bytes(1000, 'z'));
    usleep(2000);
  }
  // No wait for an acceptor: the next write listens again, on a port chosen anew.
  EXPECT_EQ(d.GetState(), BaseDestiantion::UNINITIALIZED);
  d.poke();
  EXPECT_EQ(d.GetState(), BaseDestiantion::ACCEPT);
  EXPECT_NE(d.GetAcceptorPort(), 0);
  const int next = connectTo(d.GetAcceptorPort());
  ASSERT_GE(next, 0);
  d.send({'b'});
  const Bytes again = drain(next);
  EXPECT_EQ(std::string(again.begin(), again.end()), "STARTb");
  close(next);
}

TEST_F(DestinationTest, FixedPortAcceptorReportsNoPort) {
  Listener probe;  // a free port
  const uint16_t port = probe.port;
  // Frees the probe's port so the acceptor can bind it.
  close(probe.fd);
  probe.fd = -1;
  RawDestination d(flvtest::streamInfo("tcp://127.0.0.1:" + std::to_string(port) + "?acceptor", 0), nullptr);
  d.poke();
  EXPECT_EQ(d.GetState(), BaseDestiantion::ACCEPT);
  // Without randomPort the acceptor reports no port, even while it listens.
  EXPECT_EQ(d.GetAcceptorPort(), 0);
  const int viewer = connectTo(port);
  ASSERT_GE(viewer, 0);
  d.send({'q'});
  EXPECT_EQ(d.GetState(), BaseDestiantion::SEND_DATA);
  close(viewer);
}

TEST_F(DestinationTest, FailedStreamStartStartsOver) {
  LogCapture log;
  RawDestination file(flvtest::streamInfo("file:///tmp/a.raw?retryInterval=3"), nullptr);
  file.failStart = true;
  // A failed stream start on a file logs the metadata error and sends the destination to WAIT for
  // its retry interval.
  file.send({'x'});
  EXPECT_TRUE(log.has("Unable to write metadata to file:///tmp/a.raw?retryInterval=3"));
  EXPECT_EQ(file.GetState(), BaseDestiantion::WAIT);

  RawDestination acceptor(flvtest::streamInfo("tcp://127.0.0.1:1?acceptor&randomPort", 0), nullptr);
  acceptor.failStart = true;
  acceptor.poke();
  const int viewer = connectTo(acceptor.GetAcceptorPort());
  ASSERT_GE(viewer, 0);
  acceptor.send({'x'});
  // For an acceptor, a failed stream start drops the viewer and goes straight back to
  // UNINITIALIZED, with no wait.
  EXPECT_EQ(acceptor.GetState(), BaseDestiantion::UNINITIALIZED);
  close(viewer);
}

// A peer that does not read: the backlog takes what the socket refuses, in order, up to 4 MiB;
// beyond, whole frames are dropped; once the peer reads, the backlog goes out first.
TEST_F(DestinationTest, SlowPeerFillsTheBacklogToItsBoundThenCatchesUp) {
  Listener listener;
  LogCapture log;
  RawDestination d(flvtest::streamInfo(tcp(listener.port)), nullptr);
  d.poke();
  for (int i = 0; i < 3 && !d.IsConnected(); i++) {
    advance(1000);
    d.poke();
  }
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // Each 40000-byte frame has its id in every 4-byte word, so order and whole-frame delivery can
  // be checked at the peer.
  Bytes frame(40000);
  uint32_t sent = 0;
  uint32_t kept = 0;
  unsigned highest = 0;
  std::vector<uint32_t> keptIds;
  for (uint32_t id = 0; id < 400; id++) {
    for (size_t k = 0; k < frame.size(); k += 4) std::memcpy(&frame[k], &id, 4);
    const unsigned level = d.send(frame);
    sent++;
    // A dropped frame must leave nothing behind, so only frames not dropped are expected at the
    // peer.
    if (!d.LastWriteDropped()) {
      kept++;
      keptIds.push_back(id);
    }
    // Not monotonic: the kernel may still take some of the backlog while the peer's window grows.
    EXPECT_EQ(level, BaseDestiantion::CongestionOf(d.GetBacklogSize()));
    highest = std::max(highest, level);
    // The backlog may pass kMaxBacklog by less than one frame, never more.
    EXPECT_LT(d.GetBacklogSize(), BaseDestiantion::kMaxBacklog + frame.size());
  }
  EXPECT_EQ(highest, 100u);
  EXPECT_LT(kept, sent);
  EXPECT_TRUE(log.has("Frames are skipped! The current bandwidth is not enough!", LOG_LEVEL_WARNING));

  // The peer reads everything; further frames follow the backlog.
  Bytes got = drain(peer);
  // Empty writes push the backlog out while the peer reads what has arrived, for at most 200
  // rounds.
  for (int i = 0; i < 200 && d.GetBacklogSize() != 0; i++) {
    d.poke();
    Bytes more = drain(peer, 20);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(d.GetBacklogSize(), 0u);
  const uint32_t finalId = 1000;
  for (size_t k = 0; k < frame.size(); k += 4) std::memcpy(&frame[k], &finalId, 4);
  // With the backlog empty the level is 0 and the frame goes straight to the socket.
  EXPECT_EQ(d.send(frame), 0);
  Bytes tail = drain(peer);
  got.insert(got.end(), tail.begin(), tail.end());
  keptIds.push_back(finalId);

  // Every kept frame arrives whole after the 5-byte START: with, say, 100 kept frames plus the
  // final one, 5 + 101 * 40000 bytes.
  ASSERT_EQ(got.size(), 5 + keptIds.size() * frame.size());
  for (size_t i = 0; i < keptIds.size(); i++) {
    uint32_t first, last;
    std::memcpy(&first, &got[5 + i * frame.size()], 4);
    std::memcpy(&last, &got[5 + (i + 1) * frame.size() - 4], 4);
    ASSERT_EQ(first, keptIds[i]) << i;
    ASSERT_EQ(last, keptIds[i]) << i;
  }
  close(peer);
}

// Frames to an acceptor's viewer may be dropped, but the returned level stays 0 and the bandwidth
// warning is not logged.
TEST_F(DestinationTest, AcceptorNeverReportsCongestionNorWarnsAboutDrops) {
  LogCapture log;
  RawDestination d(flvtest::streamInfo("tcp://127.0.0.1:1?acceptor&randomPort", 0), nullptr);
  d.poke();
  const int viewer = connectTo(d.GetAcceptorPort());
  ASSERT_GE(viewer, 0);
  int rcv = 4096;
  // A small receive buffer makes the socket refuse data soon, so drops start within the 300
  // writes.
  setsockopt(viewer, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
  Bytes frame(40000, 7);
  bool dropped = false;
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(d.send(frame), 0);
    dropped = dropped || d.LastWriteDropped();
  }
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(log.contains("Frames are skipped!"));
  // The viewer leaves with megabytes queued for it: the next one gets its own stream start first,
  // none of those bytes.
  ASSERT_GT(d.GetBacklogSize(), 0u);
  close(viewer);
  // Writes until the departed viewer is noticed, at most 50 times.
  for (int i = 0; i < 50 && d.IsConnected(); i++) d.send(frame);
  d.poke();
  const int next = connectTo(d.GetAcceptorPort());
  ASSERT_GE(next, 0);
  d.send({'b'});
  const Bytes got = drain(next);
  EXPECT_EQ(std::string(got.begin(), got.begin() + std::min<size_t>(got.size(), 16)), "STARTb");
  // Exactly the 6 bytes of START and 'b': the backlog left by the previous viewer is not sent.
  EXPECT_EQ(got.size(), 6u);
  close(next);
}

TEST_F(DestinationTest, DiagnosticsDumpListsTheVectorsAndTheirBytes) {
  // The destination is never opened, so the dump reports descriptor -1.
  RawDestination d(flvtest::streamInfo("file:///tmp/x.raw"), nullptr);
  const char a[] = "abc";
  const char b[] = "defgh";
  struct iovec iov[2] = {{const_cast<char*>(a), 3}, {const_cast<char*>(b), 5}};
  const std::string path = root.path("/tmp/dump.txt");
  // The arguments are the file, the writev errno, the vectors, their count and the total size the
  // write wanted.
  d.DumpWritevDiag(path, 32, iov, 2, 8);
  const std::string text = root.read("/tmp/dump.txt");
  // Labels are right-aligned to a common width, and the dump starts with the descriptor and the
  // errno.
  EXPECT_EQ(text.find("                writev fd: -1\n             writev errno: 32\n"), 0u);
  // fcntl on descriptor -1 fails with errno 9 (EBADF), which the dump records.
  EXPECT_NE(text.find("fcntl(_fd, F_GETFD) errno: 9\n"), std::string::npos);
  EXPECT_NE(text.find("                   iovcnt: 2\n"), std::string::npos);
  EXPECT_NE(text.find("        wanted total size: 0x0000000000000008\n"), std::string::npos);
  EXPECT_NE(text.find("      computed total size: 0x0000000000000008\n"), std::string::npos);
  EXPECT_NE(text.find("   1: "), std::string::npos);
  // Vector 1 is listed with its size, 5, as 16-digit hex, and the bytes of all vectors follow back
  // to back, abc then defgh, before the final dumpComplete.
  EXPECT_NE(text.find("0x0000000000000005\nabcdefghdumpComplete\n"), std::string::npos);

  LogCapture log;
  // A dump file that cannot be created is reported in the log.
  d.DumpWritevDiag(root.path("/no/folder/dump.txt"), 32, iov, 2, 8);
  EXPECT_TRUE(log.contains("Unable to open file"));
}

}  // namespace
