// Frames on the wire: handshake, splitting, limits, hang-up delivery, vanished peers.
#include <gtest/gtest.h>

#include <csignal>

#include "ipc_test_util.h"
#include "kavo/ipc/iopayload.h"
#include "kavo/logger/logger.h"
#include "kavo/test/test_root.h"
#include "kavo/utils/fd.h"

namespace kavo {
namespace ipc {
namespace test {
namespace {

using kavo::logger::LogCapture;

// Init with a string frames the raw bytes. Init with a message frames its compact JSON and records
// the destination and function name, so the bytes must match what the test utility Frame builds
// from the same text.
TEST(IOPayload, BuildsRawAndJsonFrames) {
  IOPayload p;
  ASSERT_TRUE(p.Init(std::string("kavo_x")));
  const auto& b = p.GetBuffer();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetPointer()), b.GetAvailableBytesCount()), Frame("kavo_x"));

  BaseRequestMessage m = MakeRequest("Fn", "a", "b", true);
  ASSERT_TRUE(p.Init(m));
  std::string json;
  m.ToJSON(json, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetPointer()), b.GetAvailableBytesCount()), Frame(json));
  EXPECT_EQ(p.GetTo(), "b");
  EXPECT_EQ(p.GetFunctionName(), "Fn");
  EXPECT_EQ(p.GetMessage().to(), "b");

  // Without a kept copy the message is read back from the frame when it is asked for.
  m["payload"]["k"] = 5;
  m.NormalizeFields();
  // With false, no copy of the message is kept, so GetMessage parses the frame body back. The
  // payload set after NormalizeFields must still come out, with the same id.
  ASSERT_TRUE(p.Init(m, false));
  EXPECT_EQ(p.GetTo(), "b");
  EXPECT_EQ(p.GetMessage().id(), m.id());
  EXPECT_EQ(p.GetMessage()["payload"]["k"].AsInt32(), 5);
  p.Clear();
  EXPECT_EQ(p.GetMessage().Size(), 0u);
}

// The blob alone already equals kMaxFrameBodySize, so the JSON around it pushes the body over the
// limit, and Init must fail and log an error.
TEST(IOPayload, RefusesMessagesAboveTheFrameLimit) {
  LogCapture logs;
  BaseRequestMessage m = MakeRequest("Fn", "a", "b", false);
  m["blob"] = std::string(kMaxFrameBodySize, 'x');
  IOPayload p;
  EXPECT_FALSE(p.Init(m));
  EXPECT_TRUE(logs.contains("exceeds the frame limit", LOG_LEVEL_ERROR));
}

TEST(IOPayload, AClearedPayloadKeepsOnlyTheStorageOfUsualMessages) {
  // Pooled payloads live as long as the hub: one answer to a 1 MiB "from" must not pin 1 MiB.
  IOPayload p;
  ASSERT_TRUE(p.Init(MakeRequest("Fn", "a", "b", false)));
  p.Clear();
  // This is the capacity a small message leaves behind after Clear. It serves as the baseline,
  // checked only to be nonzero.
  const size_t usual = p.GetBuffer().GetCapacity();
  EXPECT_GT(usual, 0u);
  // A 1 MiB destination name forces the buffer past kKeptStorageBytes. Clear must then shrink it
  // back to at most that size.
  ASSERT_TRUE(p.Init(MakeRequest("Fn", "a", std::string(1 << 20, 'n'), false)));
  EXPECT_GT(p.GetBuffer().GetCapacity(), kKeptStorageBytes);
  p.Clear();
  EXPECT_LE(p.GetBuffer().GetCapacity(), kKeptStorageBytes);
}

TEST(IOPayload, RestartsAPartlySentFrameOnAnotherConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  BaseRequestMessage m = MakeRequest("Fn", "a", "b", false);
  // This blob is 4 MiB.
  m["blob"] = std::string(4 << 20, 'x');  // more than the socket takes at once
  IOPayload p;
  ASSERT_TRUE(p.Init(m));
  p.AssignToConnection(7);
  // A nonblocking write that stops part way still reports success, so more than 0 but not all of
  // the frame has been sent.
  ASSERT_TRUE(p.WriteToFd(sv[0]));
  ASSERT_GT(p.GetBytesSent(), 0u);
  ASSERT_FALSE(p.SendComplete());
  // The sent count is tied to a connection number: the same number keeps the offset, and a
  // different one (8) resets it to 0, so the frame is written again from its first byte.
  p.AssignToConnection(7);  // same connection: continues
  EXPECT_GT(p.GetBytesSent(), 0u);
  p.AssignToConnection(8);
  EXPECT_EQ(p.GetBytesSent(), 0u);
  ::close(sv[0]);
  ::close(sv[1]);
}

// With SIGPIPE set to its default action, a write to a closed peer could end the test process. The
// write must instead fail with EPIPE once the socket has the options the hub gives its own
// sockets.
TEST(IOPayload, AWriteToAVanishedPeerFailsWithoutASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ::close(sv[1]);
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  ASSERT_TRUE(kavo::utils::SetFdOptions(sv[0], kavo::utils::FD_OPTIONS_IPC));  // as the hub's sockets
  IOPayload p;
  ASSERT_TRUE(p.Init(std::string("kavo_x")));
  EXPECT_FALSE(p.WriteToFd(sv[0]));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(sv[0]);
}

// Each test gets a hub named "alpha" under a fresh test root, with one recording handler for "Fn".
// raw is a test-side socket that TearDown closes when it is still open.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub.Init("alpha", false));
    hub.AddHandler("Fn", &handler);
  }
  void TearDown() override {
    if (raw >= 0) ::close(raw);
  }
  // A raw peer connected to "alpha" that has sent its name.
  void ConnectRaw(const std::string& name = "rawpeer") {
    raw = RawConnect("alpha");
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(WriteAll(raw, Frame(name)));
    // The first frame on an inbound connection is the peer's name. Waiting for GetConnection(name)
    // confirms that the hub has read that handshake and registered the peer.
    ASSERT_TRUE(Pump({&hub}, [&] { return hub.GetConnection(name) != nullptr; }));
  }
  // Builds a request from rawpeer to alpha as compact JSON. The optional pad string lets a test
  // choose roughly how large the body is.
  std::string RequestJson(int n, size_t padding = 0) {
    BaseRequestMessage m = MakeRequest("Fn", "rawpeer", "alpha", false);
    m["n"] = n;
    if (padding > 0) m["pad"] = std::string(padding, 'x');
    std::string j;
    m.ToJSON(j, false);
    return j;
  }
  // Pumps the hub until it no longer holds a connection for the name. The result is whatever Pump
  // reports for that wait.
  bool Dropped(const std::string& name = "rawpeer") {
    return Pump({&hub}, [&] { return hub.GetConnection(name) == nullptr; });
  }

  kavo::test::TestRoot root;
  Ipc hub;
  RecordingHandler handler{"rec"};
  int raw = -1;
};

TEST_F(FramingTest, OutboundHandshakeIsTheSendersNameThenJson) {
  int listener = RawListen("rawpeer");
  ASSERT_GE(listener, 0);
  BaseRequestMessage m = MakeRequest("Fn", "alpha", "rawpeer", false);
  ASSERT_TRUE(hub.SendRequest(m));
  int peer = -1;
  // The hub connects out when the request is sent, so the listener must accept while the hub is
  // being serviced.
  ASSERT_TRUE(Pump({&hub}, [&] { return (peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; }));
  std::string body;
  // Servicing the hub while ReadFrame waits lets the hub keep writing the frames the test reads.
  auto idle = [&] { hub.Service(0); };
  ASSERT_TRUE(ReadFrame(peer, body, 3000, idle));
  EXPECT_EQ(body, "alpha");
  ASSERT_TRUE(ReadFrame(peer, body, 3000, idle));
  BaseRequestMessage got;
  // FromJSON returning the whole body length shows that the second frame is exactly one JSON
  // document.
  ASSERT_EQ(got.FromJSON(body), body.size());
  EXPECT_EQ(got.functionName(), "Fn");
  EXPECT_EQ(got.id(), m.id());
  ::close(peer);
  ::close(listener);
}

TEST_F(FramingTest, FrameSplitByteByByteIsDeliveredOnceAtItsLastByte) {
  ConnectRaw();
  const std::string f = Frame(RequestJson(1));
  for (size_t i = 0; i < f.size(); ++i) {
    ASSERT_TRUE(WriteAll(raw, f.substr(i, 1)));
    // Three service rounds after each byte give the hub every chance to deliver early. Only the
    // final byte may complete the header and body and produce a request.
    for (int k = 0; k < 3; ++k) hub.Service(0);
    ASSERT_EQ(handler.requests.size(), i + 1 == f.size() ? 1u : 0u) << "after byte " << i;
  }
}

TEST_F(FramingTest, TwoFramesInOneWriteAreBothDeliveredInOrder) {
  ConnectRaw();
  // The second body's length needs all three low bytes of the header.
  ASSERT_TRUE(WriteAll(raw, Frame(RequestJson(1)) + Frame(RequestJson(2, 0x10203))));
  // Both frames arrive in one write, and the handler must see them in the order they were written.
  ASSERT_TRUE(Pump({&hub}, [&] { return handler.requests.size() == 2; }));
  EXPECT_EQ(handler.requests[0]["n"].AsInt32(), 1);
  EXPECT_EQ(handler.requests[1]["n"].AsInt32(), 2);
  EXPECT_EQ(handler.requests[1]["pad"].AsString().size(), 0x10203u);
}

TEST_F(FramingTest, LengthsAboveTheLimitDropTheConnection) {
  // Every length here is above kMaxFrameBodySize, including the largest 32-bit values. The header
  // alone must drop the connection, and the log must name 16777216 as the limit.
  for (uint32_t length : {kMaxFrameBodySize + 1, 0xFFFFFFFFu, 0xFFFFFFFCu}) {
    LogCapture logs;
    ConnectRaw();
    ASSERT_TRUE(WriteAll(raw, Header(length)));
    EXPECT_TRUE(Dropped()) << length;
    EXPECT_TRUE(logs.contains("exceeds the limit of 16777216 bytes", LOG_LEVEL_ERROR)) << logs.dump();
    ::close(raw);
    raw = -1;
  }
  ConnectRaw();
  ASSERT_TRUE(WriteAll(raw, Header(kMaxFrameBodySize) + "{\"a\":"));  // within the limit: waits for the rest
  for (int k = 0; k < 20; ++k) hub.Service(1);
  // After 20 service rounds the connection is still there, because a body of exactly the limit is
  // allowed and simply incomplete.
  EXPECT_NE(hub.GetConnection("rawpeer"), nullptr);
}

TEST_F(FramingTest, BodiesThatAreNotExactlyOneDocumentDropTheConnection) {
  // The bodies are empty, trailing text after a document, a truncated document, and two documents.
  // Each must drop the connection.
  for (const std::string& body : {std::string(), std::string("{\"a\":1} x"), std::string("{\"a\":"),
                                  std::string("{}{}")}) {
    LogCapture logs;
    ConnectRaw();
    ASSERT_TRUE(WriteAll(raw, Frame(body)));
    EXPECT_TRUE(Dropped()) << body;
    EXPECT_TRUE(logs.has("Unable to read json", LOG_LEVEL_ERROR)) << body;
    ::close(raw);
    raw = -1;
  }
  // No body in the loop reached the handler.
  EXPECT_TRUE(handler.requests.empty());
}

// A handshake names the peer with 1 to 93 bytes, the longest endpoint name; a longer one is refused
// at its length field, before a byte of the name is taken in.
TEST_F(FramingTest, HandshakesNameOnlyWhatAnEndpointNameCanBe) {
  for (uint32_t length : {0u, 1u, 93u, 94u, kMaxFrameBodySize}) {
    LogCapture logs;
    const std::string name(length, 'n');
    raw = RawConnect("alpha");
    const bool named = length >= 1 && length <= 93;
    // Up to 94 bytes, the name and a request frame follow the header. For kMaxFrameBodySize only
    // the header is sent, since the refusal must come at the length field.
    ASSERT_TRUE(WriteAll(raw, Header(length) + (length <= 94 ? name + Frame(RequestJson(1)) : "")));
    if (named) {
      EXPECT_TRUE(Pump({&hub}, [&] { return handler.requests.size() == 1; })) << length;
      EXPECT_NE(hub.GetConnection(name), nullptr) << length;
    } else {
      // A refused handshake leaves only the acceptor and the timer active.
      EXPECT_TRUE(Pump({&hub}, [&] { return hub.GetActiveIOsCount() == 2; })) << length;  // acceptor, timer
      EXPECT_TRUE(handler.requests.empty()) << length;
      const std::string refusal = "Handshake of " + std::to_string(length) + " bytes is longer than an endpoint name";
      // The length refusal is logged only above 93. A zero-length handshake is dropped without
      // that message.
      EXPECT_EQ(logs.contains(refusal, LOG_LEVEL_ERROR), length > 93) << length;
    }
    ::close(raw);
    raw = -1;
    // Waiting for the count to return to 2 after each close makes every round start from the same
    // state.
    ASSERT_TRUE(Pump({&hub}, [&] { return hub.GetActiveIOsCount() == 2; }));
    handler.requests.clear();
  }
}

TEST_F(FramingTest, EverythingSentBeforeAHangUpIsDelivered) {
  raw = RawConnect("alpha");
  std::string all = Frame("rawpeer");
  // Forty frames of about 900 bytes each are written in one go, and then the socket is closed.
  for (int i = 0; i < 40; ++i) {
    BaseRequestMessage m = MakeRequest("Fn", "rawpeer", "alpha", false);
    m["n"] = i;
    m["pad"] = std::string(900, 'p');
    std::string j;
    m.ToJSON(j, false);
    all += Frame(j);
  }
  ASSERT_GT(all.size(), 4096u * 4);
  ASSERT_TRUE(WriteAll(raw, all));
  ::close(raw);
  raw = -1;
  // Every frame must reach the handler in order, and only then is the connection removed.
  ASSERT_TRUE(Pump({&hub}, [&] { return handler.requests.size() == 40 && hub.GetConnection("rawpeer") == nullptr; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(handler.requests[i]["n"].AsInt32(), i);
}

// A peer whose queue is full is not read from; what was read from it before the pause is still
// handed on when it hangs up.
TEST_F(FramingTest, FramesHeldBackForAFullQueueAreHandedOnAtAHangUp) {
  BaseRequestMessage asked = MakeRequest("Fn", "rawpeer", "alpha", true);
  // Filling alpha's queue to rawpeer with kMaxQueuedResponses answers makes that queue full before
  // rawpeer even connects.
  for (size_t i = 0; i < Ipc::kMaxQueuedResponses; ++i) {
    BaseResponseMessage resp;
    ASSERT_TRUE(hub.SendResponse(asked, resp));
  }
  raw = RawConnect("alpha");
  ASSERT_TRUE(WriteAll(raw, Frame("rawpeer") + Frame(RequestJson(1)) + Frame(RequestJson(2))));
  ASSERT_TRUE(Pump({&hub}, [&] { return hub.GetConnection("rawpeer") != nullptr; }));
  for (int k = 0; k < 20; ++k) hub.Service(1);
  // Only the handshake is taken while the queue is full. The two requests are held back until the
  // hang-up.
  EXPECT_TRUE(handler.requests.empty()) << "read while its queue is full";
  ::close(raw);
  raw = -1;
  EXPECT_TRUE(Pump({&hub}, [&] { return handler.requests.size() == 2; }));
}

TEST_F(FramingTest, WritingToAVanishedPeerDoesNotEndTheProcess) {
  int listener = RawListen("rawpeer");
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  BaseRequestMessage m = MakeRequest("Fn", "alpha", "rawpeer", false);
  m["blob"] = std::string(1 << 20, 'b');
  // The 1 MiB blob makes sure the hub still has frame bytes to write after the peer stops reading.
  ASSERT_TRUE(hub.SendRequest(m));  // connects (and sets the socket options) at once
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ::shutdown(peer, SHUT_RD);  // no hang-up to see: the hub's write itself fails
  ASSERT_TRUE(Pump({&hub}, [&] { return hub.GetConnection("rawpeer") == nullptr; }));
  ::sigaction(SIGPIPE, &old, nullptr);
  // The request whose write failed stays queued for the next connection.
  EXPECT_EQ(hub.GetQueuedCount("rawpeer"), 1u);  // kept for the next connection
  ::close(peer);
  ::close(listener);
}

TEST_F(FramingTest, APartlySentFrameStartsAgainOnTheNextConnection) {
  int listener = RawListen("rawpeer");
  BaseRequestMessage big = MakeRequest("Fn", "alpha", "rawpeer", false);
  // This 2 MiB frame cannot be read whole before the test closes the first connection.
  big["blob"] = std::string(2 << 20, 'b');
  ASSERT_TRUE(hub.SendRequest(big));
  int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  std::string got;
  auto idle = [&] { hub.Service(0); };
  ASSERT_TRUE(ReadFrame(first, got, 3000, idle));  // handshake
  // Reads 10000 bytes of the big frame and then closes, so the hub's send stops part way.
  ASSERT_TRUE(ReadExact(first, got, 10000, 3000, idle));  // part of the big frame
  ::close(first);
  ASSERT_TRUE(Pump({&hub}, [&] { return hub.GetConnection("rawpeer") == nullptr; }));
  // The next send connects again; the big frame must come whole, from its first byte.
  BaseRequestMessage small = MakeRequest("Fn", "alpha", "rawpeer", false);
  ASSERT_TRUE(hub.SendRequest(small));
  int second = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(second, 0);
  // The second connection starts with a fresh handshake, then the big frame from its start, then
  // the small request, in the order they were queued.
  ASSERT_TRUE(ReadFrame(second, got, 5000, idle));
  EXPECT_EQ(got, "alpha");
  ASSERT_TRUE(ReadFrame(second, got, 5000, idle));
  BaseRequestMessage parsed;
  ASSERT_EQ(parsed.FromJSON(got), got.size());
  EXPECT_EQ(parsed.id(), big.id());
  ASSERT_TRUE(ReadFrame(second, got, 5000, idle));
  ASSERT_EQ(parsed.FromJSON(got), got.size());
  EXPECT_EQ(parsed.id(), small.id());
  ::close(second);
  ::close(listener);
}

TEST_F(FramingTest, EndpointNamesOf93CharactersAreAcceptedAnd94Refused) {
  LogCapture logs;
  Ipc a, b;
  hub.SetVerbose(true);
  a.SetVerbose(true);
  b.SetVerbose(true);
  // The prefix "/var/run/ipc/" is 13 characters, so a 93-character name makes a path of exactly
  // kMaxSocketPathLength (106). A 94-character name exceeds it.
  const std::string n93(93, 'n'), n94(94, 'm');
  EXPECT_TRUE(a.Init(n93, false)) << logs.dump();
  // A 94-character name fails Init, and any connection attempt to such a destination logs the same
  // error.
  EXPECT_FALSE(b.Init(n94, false));
  EXPECT_TRUE(logs.has("Unix socket path too long: `/var/run/ipc/" + n94 + "`", LOG_LEVEL_ERROR));
  RecordingHandler rec("rec");
  a.AddHandler("Fn", &rec);
  BaseRequestMessage m = MakeRequest("Fn", "alpha", n93, false);
  ASSERT_TRUE(hub.SendRequest(m));
  EXPECT_TRUE(Pump({&hub, &a}, [&] { return rec.requests.size() == 1; }));
  BaseRequestMessage too = MakeRequest("Fn", "alpha", n94, false);
  ASSERT_TRUE(hub.SendRequest(too));  // queued; every attempt fails
  EXPECT_TRUE(logs.has("Unix socket path too long: `/var/run/ipc/" + n94 + "`", LOG_LEVEL_ERROR));
}

TEST_F(FramingTest, NamesThatLeaveTheEndpointFolderAreRefused) {
  LogCapture logs;
  hub.SetVerbose(true);
  BaseRequestMessage m = MakeRequest("Fn", "alpha", "../../tmp/x", false);
  // A destination containing ".." is refused with an error log, even though SendRequest still
  // returns true.
  ASSERT_TRUE(hub.SendRequest(m));
  EXPECT_TRUE(logs.has("Invalid TO name provided: `../../tmp/x`", LOG_LEVEL_ERROR));
  Ipc other;
  // A self name containing a slash fails Init.
  EXPECT_FALSE(other.Init("a/b", false));
}

}  // namespace
}  // namespace test
}  // namespace ipc
}  // namespace kavo
