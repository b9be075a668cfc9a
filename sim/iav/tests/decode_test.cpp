// What the simulated DSP produces, judged by independent decoders (ffmpeg) and the number reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "render.h"
#include "iav_client.h"
#include "kavo/test/shell.h"

namespace {

using namespace simtest;

using kavo::test::Shell;
using kavo::test::shell;

// Splits tool output into its non-empty lines, so a trailing newline or a blank line adds no entry
// to the counts compared below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// K for an IDR, I for a picture of non-IDR I slices, P for any other (from the first slice's
// NAL type and its slice header's slice_type, Exp-Golomb after first_mb_in_slice).
char pictureKind(const std::vector<uint8_t>& f) {
  // Scans for a 00 00 01 start code; p + 4 < size guarantees the NAL header byte and at least one
  // payload byte exist. Non-slice NALs such as the delimiter, SPS and PPS are skipped with
  // continue, and the first slice found decides.
  for (size_t p = 0; p + 4 < f.size(); ++p) {
    if (f[p] != 0 || f[p + 1] != 0 || f[p + 2] != 1) continue;
    const int type = f[p + 3] & 0x1f;
    if (type == 5) return 'K';
    if (type != 1) continue;
    size_t bit = (p + 4) * 8;
    // Reads one Exp-Golomb value: it counts leading zero bits, skips the one bit, then reads that
    // many bits. For example, bits 011 give zeros 1 and v 1, so the value is 2^1 - 1 + 1 = 2.
    auto ue = [&]() {
      int zeros = 0;
      while (bit < f.size() * 8 && !((f[bit / 8] >> (7 - bit % 8)) & 1)) ++zeros, ++bit;
      ++bit;
      uint32_t v = 0;
      for (int i = 0; i < zeros && bit < f.size() * 8; ++i, ++bit) v = (v << 1) | ((f[bit / 8] >> (7 - bit % 8)) & 1u);
      return (1u << zeros) - 1 + v;
    };
    // The first value read is first_mb_in_slice and is discarded. slice_type 2 and 7 both mean I,
    // hence % 5 == 2, while 0 or 5 give 'P'.
    ue();
    return ue() % 5 == 2 ? 'I' : 'P';
  }
  // No slice NAL at all gives '?', which matches no expected pattern.
  return '?';
}

std::string reader() { return "python3 " + kavo::test::sourceDir() + "/sim/iav/tools/read_frame_numbers.py"; }

// The numbers read back from a decoded stream must count up from `first` without a gap.
void expectConsecutive(const std::vector<std::string>& numbers, size_t count, long first, const std::string& what) {
  // Numbers are compared as text, and ASSERT stops at the first mismatch, so one lost frame gives
  // one message, not a cascade.
  ASSERT_EQ(numbers.size(), count) << what;
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], std::to_string(first + static_cast<long>(i))) << what << " frame " << i;
}

TEST(IavScene, NumbersSurviveTheRoundTrip) {
  struct Size {
    int w, h;
  };
  for (Size s : {Size{160, 120}, Size{640, 360}, Size{1920, 1080}}) {
    // I420 layout: the Y plane is w*h, then U and V are w*h/4 each. For 160x120, U starts at
    // 19200, V at 24000, and the total is 28800 bytes.
    std::vector<uint8_t> planes(static_cast<size_t>(s.w) * s.h * 3 / 2);
    uint8_t* y = planes.data();
    uint8_t* u = y + static_cast<size_t>(s.w) * s.h;
    uint8_t* v = u + static_cast<size_t>(s.w) * s.h / 4;
    for (uint32_t n : {0u, 1u, 299u, 65536u, 0xfffffffeu}) {
      kavo::sim::iav::drawScene(y, u, v, s.w, s.h, n, false, false);
      uint32_t got = 0;
      ASSERT_TRUE(kavo::sim::iav::readSceneNumber(y, s.w, s.h, &got)) << s.w << "x" << s.h << " " << n;
      EXPECT_EQ(got, n);
    }
    // A picture drawn mirrored does not read as a number without undoing the flip.
    kavo::sim::iav::drawScene(y, u, v, s.w, s.h, 1234567, true, false);
    uint32_t got = 0;
    // Passes when the read fails or yields any other number.
    EXPECT_FALSE(kavo::sim::iav::readSceneNumber(y, s.w, s.h, &got) && got == 1234567u);
  }
}

TEST(IavDecode, H264AndJpegDecodeAndCarryTheirNumbers) {
  kavo::test::TestRoot root;
  writeConfig(root, R"({"clock": "virtual"})");
  Client c;
  ASSERT_EQ(c.setup({{IAV_ENCODE_H264, 640, 360, 30, 30, IAV_VBR, 16384, 1500000},
                     {IAV_ENCODE_H264, 320, 240, 15, 15, IAV_CBR, 400000, 400000},
                     {IAV_ENCODE_MJPEG, 320, 240, 5, 0}}),
            0);
  // The second stream is mirrored both ways, with an IDR every second GOP.
  iav_h264_config_ex_s h{};
  // Gets the full configuration first, so the set call changes only flip and idr_interval and
  // leaves the other fields as they were.
  h.id = 2;
  ASSERT_EQ(req(c.iav, IAV_IOC_GET_H264_CONFIG_EX, &h), 0);
  h.hflip = 1;
  h.vflip = 1;
  h.idr_interval = 2;
  ASSERT_EQ(req(c.iav, IAV_IOC_SET_H264_CONFIG_EX, &h), 0);
  ASSERT_EQ(c.startStop(true), 0);

  const std::string dir = root.path("/tmp");
  std::ofstream es[2] = {std::ofstream(dir + "/s0.h264", std::ios::binary), std::ofstream(dir + "/s1.h264", std::ios::binary)};
  size_t count[3] = {};
  int keys[2] = {};
  std::string kinds[2];  // per frame by its slices' NAL and slice types: K an IDR, I a plain I picture, P
  // 300 reads at 30 + 15 + 5 = 50 frames a second cover six seconds.
  for (int i = 0; i < 300; ++i) {
    iav_bitstream_desc_t d{};
    ASSERT_EQ(c.read(d), 0);
    const auto f = c.bytes(d);
    if (d.streamIndex < 2) {
      es[d.streamIndex].write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
      // keys comes from the driver's IDR flag in the low three bits of frameInfo, while kinds is
      // derived from the bytes themselves, so the two are checked against each other.
      keys[d.streamIndex] += (d.frameInfo & 7) == IAV_PIC_TYPE_IDR;
      kinds[d.streamIndex] += pictureKind(f);
    } else {
      char name[64];
      // count[2] is used before its increment, so names run from pic000.jpg, the order the
      // pic%03d.jpg pattern reads back.
      std::snprintf(name, sizeof name, "/pic%03zu.jpg", count[2]);
      std::ofstream(dir + name, std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                        static_cast<std::streamsize>(f.size()));
    }
    ++count[d.streamIndex];
  }
  es[0].close();
  es[1].close();
  // 30 + 15 + 5 frames a second.
  EXPECT_EQ(count[0], 180u);
  EXPECT_EQ(count[1], 90u);
  EXPECT_EQ(count[2], 30u);
  // 180 frames with an IDR every 30 gives 6. For stream 1, 90 frames with a GOP of 15 and an IDR
  // every second GOP gives IDRs at frames 0, 30 and 60.
  EXPECT_EQ(keys[0], 6);  // N 30
  EXPECT_EQ(keys[1], 3);  // N 15, an IDR every 30 frames
  std::string probeKinds[2];
  for (int s = 0; s < 2; ++s) {
    const int n = s == 0 ? 30 : 15, idr = s == 0 ? 1 : 2;
    std::string want;
    // With n 15 and idr 2: j 0 is K, j 15 is I, j 30 is K, and all other frames are P.
    for (size_t j = 0; j < count[s]; ++j) want += j % (size_t(n) * idr) == 0 ? 'K' : (j % size_t(n) == 0 ? 'I' : 'P');
    EXPECT_EQ(kinds[s], want) << "stream " << s;
    // ffmpeg's reading of the same: a key frame only at an IDR
    const Shell frames = shell("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 " + dir + "/s" +
                               std::to_string(s) + ".h264");
    ASSERT_EQ(frames.status, 0) << frames.out;
    for (const auto& l : lines(frames.out)) {
      // ffprobe prints "key_frame,pict_type" per frame, so the first three characters decide:
      // "1,I" means K, "0,I" means I, "0,P" means P.
      const std::string k = l.substr(0, 3);  // the first frame's line goes on with its side data
      probeKinds[s] += k == "1,I" ? 'K' : (k == "0,I" ? 'I' : (k == "0,P" ? 'P' : '?'));
    }
    EXPECT_EQ(probeKinds[s], want) << "stream " << s << " by ffprobe";
  }

  for (int s = 0; s < 2; ++s) {
    const std::string file = dir + "/s" + std::to_string(s) + ".h264";
    // A full decode to the null muxer at error level; any complaint would show up as output.
    const Shell check = shell("ffmpeg -nostdin -v error -i " + file + " -f null -");
    EXPECT_EQ(check.status, 0) << file;
    EXPECT_EQ(check.out, "") << "ffmpeg finds nothing wrong in " << file;
    // Stream 1 was encoded mirrored both ways, so the reader gets the flip flags to undo it before
    // reading digits.
    const std::string size = s == 0 ? "640 360" : "320 240 --hflip --vflip";
    // Decodes to raw 8-bit gray (luma only) on stdout, which the reader turns into one number per
    // line.
    const Shell numbers = shell("ffmpeg -nostdin -v error -i " + file + " -f rawvideo -pix_fmt gray - | " + reader() + " " + size);
    ASSERT_EQ(numbers.status, 0) << numbers.out;
    expectConsecutive(lines(numbers.out), count[s], 0, file);
  }
  const Shell probe = shell("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " +
                          dir + "/pic000.jpg");
  EXPECT_EQ(probe.status, 0);
  // The first JPEG must be recognised as mjpeg at the configured 320x240.
  EXPECT_EQ(probe.out, "mjpeg,320,240\n");
  const Shell pictures = shell("ffmpeg -nostdin -v error -i " + dir + "/pic%03d.jpg -f rawvideo -pix_fmt gray - | " +
                             reader() + " 320 240");
  ASSERT_EQ(pictures.status, 0) << pictures.out;
  expectConsecutive(lines(pictures.out), count[2], 0, "pictures");
}

// Writes two start/stop rounds of 20 frames each into one file. Expecting 0..39 means numbering
// continues across the restart, and each round starting with an IDR lets the joined file decode.
TEST(IavDecode, RestartedStreamKeepsCountingAndDecodes) {
  kavo::test::TestRoot root;
  writeConfig(root, R"({"clock": "virtual"})");
  Client c;
  ASSERT_EQ(c.setup({{IAV_ENCODE_H264, 320, 240, 30, 30}}), 0);
  const std::string file = root.path("/tmp/r.h264");
  std::ofstream es(file, std::ios::binary);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(c.startStop(true), 0);
    for (int i = 0; i < 20; ++i) {
      iav_bitstream_desc_t d{};
      ASSERT_EQ(c.read(d), 0);
      if (i == 0) {
        EXPECT_EQ(d.frameInfo & 7, IAV_PIC_TYPE_IDR) << "a started stream begins with a key frame";
      }
      const auto f = c.bytes(d);
      es.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    ASSERT_EQ(c.startStop(false), 0);
  }
  es.close();
  const Shell numbers = shell("ffmpeg -nostdin -v error -i " + file + " -f rawvideo -pix_fmt gray - | " + reader() + " 320 240");
  ASSERT_EQ(numbers.status, 0) << numbers.out;
  expectConsecutive(lines(numbers.out), 40, 0, file);
}

}  // namespace
