// The containers: the factory, destination lists, the stream name, the fan-out and its
// congestion level, the live-view acceptor, timestamps, and MJPEG pictures written whole.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "flv_test_support.h"
#include "kavo/encoder/basecontainer.h"
#include "kavo/encoder/flvcontainer.h"
#include "kavo/encoder/mjpgcontainer.h"
#include "kavo/logger/logger.h"
#include "kavo/test/loopback.h"
#include "kavo/utils/clock.h"

using flvtest::Bytes;
using flvtest::Frame;
using flvtest::Ring;
using kavo::encoder::BaseContainer;
using kavo::encoder::BaseDestiantion;
using kavo::encoder::CONTAINER_FLV;
using kavo::encoder::CONTAINER_MJPG;
using kavo::encoder::FLVContainer;
using kavo::encoder::MJPGContainer;
using kavo::ipc::messages::AVSerializer;
using kavo::logger::LogCapture;
using kavo::variant::Variant;
using kavo::variant::VariantType;

namespace {

// Builds the settings message that a container is opened or updated from. The destinations are
// added in the order given, and the slot-order tests below rely on that order.
AVSerializer serializer(const std::string& type, const std::vector<Variant>& destinations,
                        const std::string& name = "cam") {
  AVSerializer s;
  s.type(type);
  s.streamName(name);
  Variant list(VariantType::Array);
  for (const Variant& d : destinations) list[-1] = d;
  s.destinations(list);
  return s;
}

// Fixture shared by every test. root is used to read, write and locate the absolute paths the
// containers touch. SetUp calls ignoreSigpipe, loads the frames from flv_320x240.frames, and
// builds info with channel 2. That channel is the _2 in the derived stream name and the channel
// reported by the closing events. ring is 1 << 20 bytes and hands each frame to a container
// through ring.next.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flvtest::ignoreSigpipe();
    frames = flvtest::loadFrames("flv_320x240.frames");
    info = flvtest::streamInfo("", 2);
  }
  kavo::test::TestRoot root;
  std::vector<Frame> frames;
  kavo::encoder::StreamInfo info;
  Ring ring{1 << 20};
};

TEST_F(ContainerTest, FactoryBuildsByTypeAndRefusesWhatItCannotOpen) {
  LogCapture log;
  struct {
    const char* type;
    std::vector<Variant> destinations;
    bool made;
    const char* message;
  } cases[] = {
      {"flv", {"file:///tmp/a.flv"}, true, nullptr},
      {"FLV", {"file:///tmp/a.flv"}, true, nullptr},
      {"mjpg", {"file:///tmp/a.jpg"}, true, nullptr},
      {"rtmp", {"file:///tmp/a.flv"}, false, "Invalid container type: rtmp"},
      {"unknown", {"file:///tmp/a.flv"}, false, "Invalid container type: unknown"},
      {"flv", {}, false, "Unable to initialize container:\n"},
      {"mjpg", {}, false, "Unable to initialize container:\n"},
  };
  for (auto& c : cases) {
    log.clear();
    AVSerializer s = serializer(c.type, c.destinations);
    // GetInstance hands back an owned pointer, or null when the type is unknown or the list opens
    // nothing. The unique_ptr deletes whatever was made.
    std::unique_ptr<BaseContainer> made(BaseContainer::GetInstance(s, info, nullptr));
    EXPECT_EQ(made != nullptr, c.made) << c.type;
    if (made) {
      // The type name is matched without regard to case: "FLV" gives an FLV container just as
      // "flv" does.
      EXPECT_EQ(made->GetType(), std::string(c.type) == "mjpg" ? CONTAINER_MJPG : CONTAINER_FLV);
      EXPECT_TRUE(made->IsActive());
    }
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.type << "\n" << log.dump();
    }
  }
}

// Each list replaces a recording in force: a list refused at an entry keeps the destinations
// before it (the recording too, when it is named there again) and loses the rest.
TEST_F(ContainerTest, FlvDestinationListsAndTheirOutcomes) {
  // Every case starts from a container already recording kept.flv, then applies its list through
  // UpdateSettings. The /dev/null-only list is taken but leaves no slot and an inactive container.
  // Two /dev/null entries are refused outright. A refused entry keeps only what precedes it. The
  // five-entry list ends with three slots.
  struct {
    std::vector<Variant> destinations;
    bool opened;
    bool active;
    uint32_t count;
    bool recording;  // the first slot is the recording in force, its file open
    const char* message;
  } cases[] = {
      {{"file:///dev/null"}, true, false, 0, false, nullptr},
      {{"file:///dev/null", "tcp://127.0.0.1:9"}, true, true, 1, false,
       "destination node containing /dev/null and other entries as well"},
      {{"file:///dev/null", "file:///dev/null"}, false, true, 0, false, nullptr},
      {{"file:///tmp/a.flv", "rtmp://host/app/s"}, false, true, 1, false, "Invalid destination: rtmp://host/app/s"},
      {{"file:///tmp/kept.flv", Variant(5)}, false, true, 1, true, "Invalid destination: 5"},
      {{"tcp://127.0.0.1", "file:///tmp/kept.flv"}, false, true, 0, false, "Invalid destination: tcp://127.0.0.1"},
      {{"file:///tmp/1.flv", "file:///tmp/2.flv", "tcp://127.0.0.1:9", "file:///tmp/4.flv", "file:///tmp/5.flv"},
       true, true, 3, false, "Too many destinations"},
  };
  for (auto& c : cases) {
    LogCapture log;
    FLVContainer container(nullptr);
    AVSerializer recording = serializer("flv", {"file:///tmp/kept.flv"});
    // Writing one frame opens the recording's file, so case five can check that kept.flv stays
    // connected when it is named again.
    ASSERT_TRUE(container.Open(recording, info));
    // 0xEE cannot be a congestion level the container reports, so a later 0 proves the container
    // wrote the level.
    unsigned char level = 0xEE;
    container.WriteVideoFrame(&ring.next(frames[0]), level);
    AVSerializer s = serializer("flv", c.destinations);
    EXPECT_EQ(container.UpdateSettings(s, info), c.opened) << s.ToString();
    EXPECT_EQ(container.IsActive(), c.active);
    EXPECT_EQ(container.GetDestinationCount(), c.count);
    if (c.count != 0) {
      // Slot 0 is connected only in the case that names kept.flv first; new files stay unopened
      // until the next write.
      EXPECT_EQ(container.GetDestination(0)->IsConnected(), c.recording) << s.ToString();
    }
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    if (c.count == 3) {
      EXPECT_EQ(log.count("Too many destinations"), 1u);  // once per list
    }
    // Writes are accepted whatever the list, with congestion 0 from an inactive container.
    level = 0xEE;
    EXPECT_TRUE(container.WriteVideoFrame(&ring.next(frames[0]), level));
    // An inactive container still returns true, but it must report congestion 0.
    if (!c.active) {
      EXPECT_EQ(level, 0);
    }
  }
  // The destinations of the last case got their own URIs.
  FLVContainer container(nullptr);
  // A fresh container whose two files each receive the same single frame.
  AVSerializer s = serializer("flv", {"file:///tmp/1.flv", "file:///tmp/2.flv"});
  ASSERT_TRUE(container.Open(s, info));
  unsigned char level;
  container.WriteVideoFrame(&ring.next(frames[0]), level);
  EXPECT_NE(root.read("/tmp/1.flv").find("file:///tmp/1.flv"), std::string::npos);
  EXPECT_NE(root.read("/tmp/2.flv").find("file:///tmp/2.flv"), std::string::npos);
  // The two URIs have equal length and the same frame went to both, so the files match in size;
  // any per-destination difference lies in the URI alone.
  EXPECT_EQ(root.read("/tmp/1.flv").size(), root.read("/tmp/2.flv").size());
}

TEST_F(ContainerTest, BlankStreamNameIsMadeFromTheHardwareAddressAndChannel) {
  // Only board.info carries the hardware address. The other files fill in the rest of the fake
  // system the name lookup reads.
  root.write("/etc/board.info", "board.sysid=18\nboard.hwaddr=02AB34cd56EF\n");
  root.write("/proc/sys/kernel/hostname", "cam\n");
  root.write("/proc/uptime", "10.0 5.0\n");
  root.write("/lib/version", "XX.x5s.v3.2.1.7.abc123.150101.1200\n");
  FLVContainer container(nullptr);
  // A name made only of spaces counts as blank, so the address and channel are used in its place.
  AVSerializer s = serializer("flv", {"file:///tmp/a.flv"}, "   ");
  ASSERT_TRUE(container.Open(s, info));
  kavo::encoder::StreamInfo kept = container.GetStreamInfo();
  // The address keeps its mixed case as written; "_" and channel 2 from info are appended.
  EXPECT_EQ(kept["streamName"].AsString(), "02AB34cd56EF_2");

  FLVContainer trimmed(nullptr);
  // Leading and trailing blanks, tab included, are trimmed; inner spaces stay.
  AVSerializer t = serializer("flv", {"file:///tmp/a.flv"}, "  front door \t");
  ASSERT_TRUE(trimmed.Open(t, info));
  kept = trimmed.GetStreamInfo();
  EXPECT_EQ(kept["streamName"].AsString(), "front door");

  // With board.info gone, a blank name cannot be derived, so Open fails and logs an error.
  std::remove(root.path("/etc/board.info").c_str());
  LogCapture log;
  FLVContainer none(nullptr);
  AVSerializer u = serializer("flv", {"file:///tmp/a.flv"}, "");
  EXPECT_FALSE(none.Open(u, info));
  EXPECT_TRUE(log.has("Unable to initialize camera information", LOG_LEVEL_ERROR));
}

TEST_F(ContainerTest, TimestampsInMillisecondsDoNotOverflow) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The pts is in nanoseconds. The result is milliseconds rounded to nearest, with half up: 499999
  // gives 0, 500000 gives 1, and 33366667 gives 33.
  EXPECT_EQ(FLVContainer::VideoTimestamp(0), 0);
  EXPECT_EQ(FLVContainer::VideoTimestamp(499999), 0);
  EXPECT_EQ(FLVContainer::VideoTimestamp(500000), 1);
  EXPECT_EQ(FLVContainer::VideoTimestamp(33366667), 33);
  // pts x 1000 would wrap from here on.
  EXPECT_EQ(FLVContainer::VideoTimestamp(max / 1000 + 1), static_cast<int64_t>((max / 1000 + 1 + 500000) / 1000000));
  // max is 18446744073709551615 ns, whose fraction .551615 ms rounds the result up to
  // 18446744073710.
  EXPECT_EQ(FLVContainer::VideoTimestamp(max), 18446744073710);
  // max - 51616 ends in ...709499999, just under half a millisecond, so the result rounds down.
  // Rounding is therefore exact even at the top of the range.
  EXPECT_EQ(FLVContainer::VideoTimestamp(max - 51616), 18446744073709);

  kavo::encoder::audio_frame_t a;
  std::memset(&a, 0, sizeof(a));
  a.timeBase = 5000;
  a.sampleRate = 11025;
  a.sampleCount = 0;
  // The result is timeBase plus sampleCount x 1000 / sampleRate ms, rounded to nearest; zero
  // samples leave the base.
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5000);
  a.sampleCount = 1024;
  // 1024 x 1000 / 11025 = 92.88, which rounds to 93.
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5093);  // 92.88 ms
  a.sampleCount = 119 * 1024;
  // Adding 5512, just under half of 11025, before dividing is rounding to nearest in integers.
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5000 + (119 * 1024 * 1000 + 5512) / 11025);
  a.sampleRate = 48000;
  a.sampleCount = 24;
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5001);  // 0.5 ms rounds up
  // The coder's delay: the decoded sound starts that many samples earlier, also before the base.
  a.codecDelay = 1600;
  // With a delay, sampleCount minus codecDelay is used, and it can go negative.
  a.sampleRate = 11025;
  a.sampleCount = 0;
  // (0 - 1600) x 1000 / 11025 = -145.12, which rounds to -145.
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5000 - 145);  // -145.12 ms
  a.sampleCount = 1024;
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5000 - 52);  // -52.24 ms
  a.sampleCount = 1600 - 6;
  // (1594 - 1600) x 1000 / 11025 = -0.54, which rounds to -1.
  EXPECT_EQ(FLVContainer::AudioTimestamp(a), 5000 - 1);  // -0.54 ms rounds down
}

// The zeroed frame has sampleRate 0. The write still reports success, but it yields congestion 0
// and logs an error instead of dividing by zero.
TEST_F(ContainerTest, AudioWithoutSampleRateIsRefused) {
  LogCapture log;
  FLVContainer container(nullptr);
  AVSerializer s = serializer("flv", {"file:///tmp/a.flv"});
  ASSERT_TRUE(container.Open(s, info));
  kavo::encoder::audio_frame_t a;
  std::memset(&a, 0, sizeof(a));
  unsigned char level = 0xEE;
  EXPECT_TRUE(container.WriteAudioFrame(&a, level));
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(log.has("Audio frame without a sample rate refused", LOG_LEVEL_ERROR));
}

// The level of a frame, picture or sound, is that of the last destination in slot order that
// wrote it: a TCP peer that never reads and a file (level 0), in both orders, the peer followed by
// a file that cannot be opened and so writes nothing.
TEST_F(ContainerTest, CongestionIsThatOfTheLastDestinationThatWrote) {
  // The listener only gives the TCP destination a port to connect to. Its single accepted socket
  // is then never read, so the backlog grows.
  kavo::test::LoopbackListener listener;
  const std::string peer = "tcp://127.0.0.1:" + std::to_string(listener.port);
  Bytes sound(60000, 0x5A);
  sound[0] = 0xFF;
  sound[1] = 0xF1;  // ADTS without CRC
  kavo::encoder::audio_frame_t audio;
  std::memset(&audio, 0, sizeof(audio));
  // The audio payload is 60000 bytes, so sound writes also fill the socket. output_bits carries
  // the same size in bits.
  audio.config.output_buffer = sound.data();
  audio.config.output_bits = static_cast<uint32_t>(sound.size() * 8);
  audio.sampleRate = 11025;
  // Row one puts the peer before a file, so the file writes last and the level is 0. Row two puts
  // the peer before a file in a missing folder, which writes nothing, so the peer's level is
  // reported.
  struct {
    std::vector<Variant> destinations;
    uint32_t peerSlot;
    bool peersLevel;
  } rows[] = {{{peer, "file:///tmp/b.flv"}, 0, false},
              {{"file:///tmp/b.flv", peer, "file:///no/folder/c.flv"}, 1, true}};
  for (const auto& row : rows) {
    FLVContainer container(nullptr);
    AVSerializer s = serializer("flv", row.destinations);
    ASSERT_TRUE(container.Open(s, info));
    kavo::encoder::FLVDestiantion* const tcp = container.GetDestination(row.peerSlot);
    unsigned char level = 0;
    // Each pass writes a frame and moves the test clock on by 1000, giving the peer up to three
    // writes to connect before the assertion below.
    for (int i = 0; i < 3 && !tcp->IsConnected(); i++) {
      container.WriteVideoFrame(&ring.next(frames[i]), level);
      kavo::utils::advanceMomentsForTest(1000);
    }
    // The clock is put back so the writes below are not affected by the skipped time.
    kavo::utils::resetMomentsForTest();
    ASSERT_TRUE(tcp->IsConnected());
    const int reader = listener.accept();  // and never reads
    ASSERT_GE(reader, 0);
    // Big frames fill the socket fast: the key frame over and over (key frames are never dropped
    // for want of a reference).
    Frame big = frames[0];
    big.bytes.resize(60000, 0x5A);
    unsigned max = 0;
    for (int i = 0; i < 100; i++) {
      // The pts steps by 33333333 ns, about 30 frames a second, so each repeated key frame is a
      // new, later frame.
      big.pts = frames[0].pts + static_cast<uint64_t>(i) * 33333333u;
      container.WriteVideoFrame(&ring.next(big), level);
      // The peer's level is read from its backlog after the write that the container just reported
      // on.
      const unsigned peers = BaseDestiantion::CongestionOf(tcp->GetBacklogSize());
      EXPECT_EQ(level, row.peersLevel ? peers : 0u) << i;
      // The audio base is the video frame's millisecond time, so picture and sound interleave in
      // order.
      audio.timeBase = FLVContainer::VideoTimestamp(big.pts);
      container.WriteAudioFrame(&audio, level);
      EXPECT_EQ(level, row.peersLevel ? BaseDestiantion::CongestionOf(tcp->GetBacklogSize()) : 0u) << i;
      max = std::max(max, peers);
    }
    // Within 100 unread 60000-byte frames, the backlog must reach the top congestion value of 100.
    EXPECT_EQ(max, 100u);
    close(reader);
  }
}

TEST_F(ContainerTest, LiveViewAcceptorTakesAFreeSlotAndReportsItsPort) {
  FLVContainer container(nullptr);
  AVSerializer off = serializer("flv", {"file:///dev/null"});
  ASSERT_TRUE(container.Open(off, info));
  EXPECT_FALSE(container.IsActive());
  // Port starts at 1 so the check proves ActivateAcceptor wrote a real port.
  unsigned short port = 1;
  ASSERT_TRUE(container.ActivateAcceptor(port));
  EXPECT_NE(port, 0);
  EXPECT_TRUE(container.IsActive());
  EXPECT_EQ(container.GetDestinationCount(), 1u);
  unsigned short again = 0;
  // A second call while nobody has connected returns the same acceptor's port instead of opening
  // another.
  EXPECT_TRUE(container.ActivateAcceptor(again));
  EXPECT_EQ(again, port);
  // A listening acceptor alone does not count as network activity; a connected viewer does.
  EXPECT_FALSE(container.IsNetworkActive());

  const int viewer = kavo::test::connectLoopback(port);
  ASSERT_GE(viewer, 0);
  unsigned char level = 0xEE;
  // The write delivers data to the new viewer, so the network becomes active and the viewer's
  // level is 0.
  container.WriteVideoFrame(&ring.next(frames[0]), level);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(container.IsNetworkActive());
  // Once a viewer holds the acceptor, another activation is refused and the port comes back as 0.
  EXPECT_FALSE(container.ActivateAcceptor(again));
  EXPECT_EQ(again, 0);
  // The viewer's metadata: channel 0 and no stream name, whatever the stream's.
  const flvtest::Flv live = flvtest::parseFlv(flvtest::drain(viewer));
  ASSERT_TRUE(live.ok && !live.tags.empty()) << live.error;
  // Looks for an AMF0 object entry in the first tag: a two-byte big-endian key length (first byte
  // 0, so keys under 256), the key, then the encoded value. Bytes(9, 0) is the number marker
  // followed by the eight bytes of 0.0; {0x02, 0, 0} is the string marker with length 0.
  auto hasField = [&](const std::string& key, const Bytes& value) {
    Bytes field = {0, static_cast<uint8_t>(key.size())};
    field.insert(field.end(), key.begin(), key.end());
    field.insert(field.end(), value.begin(), value.end());
    const Bytes& meta = live.tags[0].data;
    return std::search(meta.begin(), meta.end(), field.begin(), field.end()) != meta.end();
  };
  EXPECT_TRUE(hasField("channelId", Bytes(9, 0)));          // the number 0
  EXPECT_TRUE(hasField("streamName", {0x02, 0x00, 0x00}));  // the empty text
  close(viewer);

  // A change ends the acceptor, whatever the list: a viewer asks again.
  AVSerializer next = serializer("flv", {"file:///tmp/c.flv"});
  // UpdateSettings drops the acceptor and its slot, leaving only c.flv; a new ActivateAcceptor
  // takes a second slot.
  ASSERT_TRUE(container.UpdateSettings(next, info));
  EXPECT_EQ(container.GetAcceptor(), nullptr);
  EXPECT_EQ(container.GetDestinationCount(), 1u);
  ASSERT_TRUE(container.ActivateAcceptor(port));
  EXPECT_EQ(container.GetDestinationCount(), 2u);
  AVSerializer switchedOff = serializer("flv", {"file:///dev/null"});
  // Switching to /dev/null removes the acceptor too, leaving no slots.
  ASSERT_TRUE(container.UpdateSettings(switchedOff, info));
  EXPECT_EQ(container.GetAcceptor(), nullptr);
  EXPECT_EQ(container.GetDestinationCount(), 0u);
}

// A destination named again goes on with its file or connection; only the others change.
TEST_F(ContainerTest, AnUpdateKeepsTheDestinationsItNamesAgain) {
  FLVContainer container(nullptr);
  AVSerializer first = serializer("flv", {"file:///tmp/a.flv", "file:///tmp/b.flv"});
  ASSERT_TRUE(container.Open(first, info));
  // b sits in slot 1 here. After the update it must be the same object, moved to slot 0, while
  // a.flv is replaced by a new c.flv destination.
  kavo::encoder::FLVDestiantion* b = container.GetDestination(1);
  AVSerializer second = serializer("flv", {"file:///tmp/b.flv", "file:///tmp/c.flv"});
  ASSERT_TRUE(container.UpdateSettings(second, info));
  ASSERT_EQ(container.GetDestinationCount(), 2u);
  EXPECT_EQ(container.GetDestination(0), b);
  EXPECT_EQ(container.GetDestination(1)->GetUri(), "file:///tmp/c.flv");
}

TEST_F(ContainerTest, AcceptorIsRefusedWhenTheSlotsAreFull) {
  LogCapture log;
  FLVContainer container(nullptr);
  AVSerializer s = serializer("flv", {"file:///tmp/1.flv", "file:///tmp/2.flv", "file:///tmp/3.flv"});
  ASSERT_TRUE(container.Open(s, info));
  unsigned short port = 7;
  // Three file destinations fill every slot, so the acceptor is refused, port is zeroed and the
  // refusal is logged.
  EXPECT_FALSE(container.ActivateAcceptor(port));
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(log.has("Too many destinations", LOG_LEVEL_ERROR));
}

TEST_F(ContainerTest, ClosingDeletesTheDestinationsAndReportsThem) {
  // AvClient collects the state events the destinations send when they are deleted.
  flvtest::AvClient avclient;
  ASSERT_TRUE(avclient.started());
  {
    FLVContainer container(nullptr);
    AVSerializer s = serializer("flv", {"file:///tmp/1.flv", "tcp://127.0.0.1:9"});
    // Leaving this scope destroys the container before any frame is written.
    ASSERT_TRUE(container.Open(s, info));
  }
  // Waits for the two expected events; pump's second argument bounds the wait.
  avclient.pump(2, 500);
  // Nothing ran: both were deleted from UNINITIALIZED.
  ASSERT_EQ(avclient.events.size(), 2u);
  for (const auto& e : avclient.events) {
    EXPECT_EQ(e.current, "UNINITIALIZED");
    EXPECT_EQ(e.channel, 2u);
  }
}

TEST_F(ContainerTest, SignalCodecsChangedReachesEveryDestination) {
  FLVContainer container(nullptr);
  AVSerializer s = serializer("flv", {"file:///tmp/1.flv", "file:///tmp/2.flv"});
  ASSERT_TRUE(container.Open(s, info));
  unsigned char level;
  // One frame is written first so both destinations have something to recheck.
  container.WriteVideoFrame(&ring.next(frames[0]), level);
  EXPECT_EQ(container.GetDestination(0)->GetCodecCheckCount(), 0u);
  // Each destination's codec check count goes from 0 to 10 after the signal, the first as well as
  // the second.
  EXPECT_TRUE(container.SignalCodecsChanged());
  EXPECT_EQ(container.GetDestination(0)->GetCodecCheckCount(), 10u);
  EXPECT_EQ(container.GetDestination(1)->GetCodecCheckCount(), 10u);
}

// ---- MJPEG ------------------------------------------------------------------------------------

Bytes makeJpeg(int width, int height, int seed) {
  // The seed shifts the pixel pattern, so different seeds give different pictures of the same
  // size.
  std::vector<uint8_t> rgb(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(seed) * 97) ^ (i >> 7));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 lets TurboJPEG take width x 3. The result is 4:2:0 at quality 80; out is
  // allocated by TurboJPEG and released with tjFree.
  tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

bool decodes(const Bytes& jpeg, int width, int height) {
  // Reads of a missing or empty file come back short and count as undecodable.
  if (jpeg.size() < 4) return false;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  // The header must decode and show the expected size before the full decode is tried.
  bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0 && w == width && h == height;
  std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 3));
  ok = ok && tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB, 0) == 0;
  tjDestroy(tj);
  return ok;
}

TEST_F(ContainerTest, MjpegDestinationsAreFilesOnly) {
  LogCapture log;
  MJPGContainer container(nullptr);
  AVSerializer s = serializer("mjpg", {"file:///tmp/a.jpg", "tcp://127.0.0.1:80", Variant(true),
                                       "file:///dev/null", "file:///tmp/b.jpg"});
  ASSERT_TRUE(container.Open(s, info));
  // A tcp entry is refused as a warning and the list goes on. The non-text entry true is an error,
  // and /dev/null among other entries is dropped with a warning.
  EXPECT_TRUE(log.has("FLV doesn't support schema tcp://", LOG_LEVEL_ERROR));
  EXPECT_TRUE(log.has("Invalid destination detected: tcp://127.0.0.1:80", LOG_LEVEL_WARNING));
  EXPECT_TRUE(log.has("Invalid destination: true", LOG_LEVEL_ERROR));
  EXPECT_TRUE(log.has("destination node containing /dev/null and other entries as well", LOG_LEVEL_WARNING));
  ASSERT_EQ(container.GetFiles().size(), 2u);
  // Each file keeps its final path paired with a .tmp path beside it, where the picture is written
  // before it replaces the final file.
  EXPECT_EQ(container.GetFiles()[0], (std::pair<std::string, std::string>{"/tmp/a.jpg", "/tmp/a.jpg.tmp"}));

  const Bytes jpeg = makeJpeg(64, 48, 1);
  unsigned char level = 0xEE;
  // Every file receives the same exact JPEG bytes, and the MJPEG container always reports
  // congestion 0.
  EXPECT_TRUE(container.WriteVideoFrame(&ring.next(Frame{jpeg, 5, 0}), level));
  EXPECT_EQ(level, 0);
  EXPECT_EQ(root.read("/tmp/a.jpg"), std::string(jpeg.begin(), jpeg.end()));
  EXPECT_EQ(root.read("/tmp/b.jpg"), std::string(jpeg.begin(), jpeg.end()));
  EXPECT_FALSE(container.IsNetworkActive());
  kavo::encoder::audio_frame_t audio{};
  level = 0xEE;
  // Audio is accepted and discarded with level 0.
  EXPECT_TRUE(container.WriteAudioFrame(&audio, level));
  EXPECT_EQ(level, 0);

  // The same list again keeps one pair per destination.
  ASSERT_TRUE(container.UpdateSettings(s, info));
  // Reapplying a list does not pile up pairs: there is still one per file.
  EXPECT_EQ(container.GetFiles().size(), 2u);
  // Every file entry is taken, however many.
  AVSerializer many = serializer("mjpg", {"file:///tmp/1.jpg", "file:///tmp/2.jpg", "tcp://127.0.0.1:9",
                                          "file:///tmp/3.jpg", "file:///tmp/4.jpg", "file:///tmp/5.jpg"});
  ASSERT_TRUE(container.UpdateSettings(many, info));
  // Unlike FLV's three slots, MJPEG takes all five file entries and skips only the tcp one.
  EXPECT_EQ(container.GetFiles().size(), 5u);
  EXPECT_EQ(container.GetFiles()[4].first, "/tmp/5.jpg");
  EXPECT_FALSE(log.contains("Too many destinations"));
  // A list of which nothing is taken leaves no file.
  AVSerializer refused = serializer("mjpg", {"tcp://127.0.0.1:9"});
  // A list with no usable entry fails and clears every file.
  EXPECT_FALSE(container.UpdateSettings(refused, info));
  EXPECT_TRUE(container.GetFiles().empty());

  AVSerializer off = serializer("mjpg", {"file:///dev/null"});
  // Open on an open container replaces its settings; /dev/null alone leaves it inactive, and an
  // empty list fails.
  ASSERT_TRUE(container.Open(off, info));
  EXPECT_FALSE(container.IsActive());
  AVSerializer empty = serializer("mjpg", {});
  EXPECT_FALSE(container.Open(empty, info));
}

TEST_F(ContainerTest, MjpegWriteFailureOfOneFileSparesTheOthers) {
  LogCapture log;
  MJPGContainer container(nullptr);
  AVSerializer s = serializer("mjpg", {"file:///no/folder/a.jpg", "file:///tmp/b.jpg"});
  ASSERT_TRUE(container.Open(s, info));
  const Bytes jpeg = makeJpeg(32, 32, 2);
  unsigned char level;
  container.WriteVideoFrame(&ring.next(Frame{jpeg, 5, 0}), level);
  // The missing folder makes the a.jpg temporary-then-rename step fail with a warning, yet b.jpg
  // still gets the whole picture.
  EXPECT_TRUE(log.has("Unable to produce mjpg: `/no/folder/a.jpg.tmp` -> `/no/folder/a.jpg`", LOG_LEVEL_WARNING));
  EXPECT_EQ(root.read("/tmp/b.jpg").size(), jpeg.size());
}

// A reader polling the picture file while pictures (some wrapping the ring's end) are written
// never sees a partial picture.
TEST_F(ContainerTest, MjpegReaderNeverSeesAPartialPicture) {
  MJPGContainer container(nullptr);
  AVSerializer s = serializer("mjpg", {"file:///tmp/live.jpg"});
  ASSERT_TRUE(container.Open(s, info));
  std::vector<Bytes> pictures;
  for (int i = 0; i < 4; i++) pictures.push_back(makeJpeg(160, 120, i));
  // A 64 KiB ring makes pictures of about this size regularly straddle its end.
  Ring small(64 * 1024);
  unsigned char level;
  // One picture is written before the reader starts, so the file already exists and no early read
  // counts as bad.
  container.WriteVideoFrame(&small.next(Frame{pictures[0], 5, 0}), level);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  const std::string path = root.path("/tmp/live.jpg");
  std::thread reader([&] {
    while (!stop) {
      const Bytes got = flvtest::readFile(path);
      reads++;
      if (!decodes(got, 160, 120)) bad++;
    }
  });
  int wrapped = 0;
  for (int i = 0; i < 300; i++) {
    const auto& f = small.next(Frame{pictures[static_cast<size_t>(i) % pictures.size()], 5, 0});
    // wrapped must be above 0 so the split-frame path is surely exercised; reads above 10 shows
    // the reader overlapped the writes.
    if (f.secondPieceSize() != 0) wrapped++;
    container.WriteVideoFrame(&f, level);
  }
  stop = true;
  reader.join();
  EXPECT_GT(wrapped, 0);
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(decodes(flvtest::readFile(path), 160, 120));
}

TEST_F(ContainerTest, MjpegPictureThatWrapsIsWrittenWhole) {
  MJPGContainer container(nullptr);
  AVSerializer s = serializer("mjpg", {"file:///tmp/w.jpg"});
  ASSERT_TRUE(container.Open(s, info));
  const Bytes jpeg = makeJpeg(100, 80, 3);
  Ring small(16384);
  unsigned char level;
  // The offsets are: 100 bytes before the end, which splits the picture; exactly its size before
  // the end; 0; and the last byte, which leaves one byte in the first piece.
  for (uint32_t offset : {16384u - 100u, 16384u - static_cast<uint32_t>(jpeg.size()), 0u, 16383u}) {
    const auto& f = small.place(Frame{jpeg, 5, 0}, offset);
    // Both pieces together must hold the whole frame wherever it is placed.
    EXPECT_EQ(f.firstPieceSize() + f.secondPieceSize(), f.frameSize);
    container.WriteVideoFrame(&f, level);
    EXPECT_EQ(root.read("/tmp/w.jpg"), std::string(jpeg.begin(), jpeg.end())) << offset;
  }
}

}  // namespace
