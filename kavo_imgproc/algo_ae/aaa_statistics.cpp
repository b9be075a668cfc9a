// The statistics read of the 3A step and its reduction: see aaa_statistics.h.
#include "algo_ae/aaa_statistics.h"

#include <algorithm>

#include "algo_ae/AEControl.h"
#include "algo_af/CAFControl.h"
#include "algo_atf/ATFControl.h"
#include "algo_awb/AWBControl.h"
#include "be_iav/iav_driver.h"
#include "misc/isp_log.h"
#include "misc/misc.h"
#include "thread_proc/CIsp.h"

namespace kavo {
namespace isp {

namespace {

// Reduces one frame of the hardware's 3A statistics into the figures that the focus, anti-flicker,
// white-balance and exposure controls read. Get_3A_data_1080p asks the IAV driver for data and
// then reduces isp->stats whether or not that read succeeded, reporting failure only through its
// return value. Tile values are multiplied by the square of the digital zoom, clamped to 1..8.
// Focus tiles become totals and five window sums that may be exported to a shared record.
// White-balance tiles are weighted by a metering table into the AE luminance, and the histograms
// become per-channel means. The colour matrix is reset to identity in 1024 units on each call, and
// colorMatrixApply applies that matrix to channel means.
constexpr auto R = std::memory_order_relaxed;
// The white-balance grid is 12 columns by 8 rows, and every weight table below is stored row by
// row as 96 entries.
constexpr int kCols = 12, kRows = 8, kTiles = kCols * kRows;

// Metering weights, 12 x 8. Default: centre-weighted; 1: the centre alone heavier still (backlight);
// 2: the lower half; 3: the upper half.
// clang-format off
const uint8_t kWeightDefault[kTiles] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1,
    1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1,
    1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 1,
    1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 1,
    1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1,
    1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
const uint8_t kWeightCentre[kTiles] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
    0, 1, 2, 2, 3, 3, 3, 3, 2, 2, 1, 0,
    0, 1, 2, 4, 5, 6, 6, 5, 4, 2, 1, 0,
    0, 1, 2, 4, 5, 6, 6, 5, 4, 2, 1, 0,
    0, 1, 2, 2, 3, 3, 3, 3, 2, 2, 1, 0,
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
const uint8_t kWeightLower[kTiles] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
};
const uint8_t kWeightUpper[kTiles] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

// Five focus windows of AF tiles (8 x 5).
const int kWindowTiles[5][6] = {
    {0, 1, 8, 9, -1, -1}, {6, 7, 14, 15, -1, -1}, {11, 12, 19, 20, 27, 28}, {24, 25, 32, 33, -1, -1},
    {30, 31, 38, 39, -1, -1}};

}  // namespace

// Any backlight value other than 1, 2 or 3, including 0, selects the default table, and the
// pointer returned refers to static storage.
const uint8_t* meteringWeights(uint32_t backlight) {
  switch (backlight) {
    case 1: return kWeightCentre;
    case 2: return kWeightLower;
    case 3: return kWeightUpper;
    default: return kWeightDefault;
  }
}

// Byte 0 of the record is a state byte: 2 skips the write and returns false, 1 marks a write in
// progress, and 0 marks the write as done. Each figure fills four bytes, most significant nibble
// first, so 0x1234 is stored as 1, 2, 3, 4, and the record needs 25 bytes.
bool exportFocusRecord(uint8_t* record, const uint16_t figures[6]) {
  if (__atomic_load_n(&record[0], __ATOMIC_ACQUIRE) == 2) return false;
  __atomic_store_n(&record[0], 1, __ATOMIC_RELAXED);
  // Each nibble released, so a reader that sees one sees the record marked as being written.
  for (int f = 0; f < 6; ++f)
    for (int k = 0; k < 4; ++k)
      __atomic_store_n(&record[1 + 4 * f + k], static_cast<uint8_t>((figures[f] >> (12 - 4 * k)) & 0xF),
                       __ATOMIC_RELEASE);
  // Cleared with release only after all 24 nibble bytes are stored.
  __atomic_store_n(&record[0], 0, __ATOMIC_RELEASE);
  return true;
}

// Example with r = g = b = 512: b becomes 731, and (156672 + 154112 + 42398) >> 9 = 689. Results
// above 65535 saturate.
uint32_t aeLuminance(uint64_t r, uint64_t g, uint64_t b) {
  const uint64_t y = (306 * r + 301 * g + 58 * ((b * 731) >> 9)) >> 9;
  return static_cast<uint32_t>(std::min<uint64_t>(y, 65535));
}

int Get_3A_data_1080p(CIsp* isp) {
  IAVDriver* driver = iavDriver();
  const bool read = driver != nullptr && driver->get_aaa_data(&isp->statsRequest) >= 0;
  if (!read)
    ISP_LOG("algo_ae/ae_statistics", LOG_LEVEL_WARNING, 0, "[Get_3A_data_1080p]get statistics data is failed.");
  const iav_aaa_stats_buffers_t& s = isp->stats;
  // A zoom of 0 is treated as 1. A zoom of 3 gives z2 = 9, so every tile value below is multiplied
  // by 9.
  const uint32_t z = std::clamp<uint32_t>(g_isp.dptzZoom.load(R), 1, 8);
  const uint32_t z2 = z * z;

  // Focus.
  uint16_t tile[IAV_AAA_MAX_AF_TILES] = {};
  // Both totals wrap modulo 65536 through the uint16_t casts. total1 sums the unscaled fv1 values,
  // while total2 sums the zoom-scaled fv2 values.
  uint16_t total1 = 0, total2 = 0;
  // Only the first 40 focus tiles, an 8 x 5 grid, are read.
  for (int i = 0; i < 40; ++i) {
    tile[i] = static_cast<uint16_t>(z2 * s.af[i].fv1);
    total1 = static_cast<uint16_t>(total1 + s.af[i].fv1);
    total2 = static_cast<uint16_t>(total2 + z2 * s.af[i].fv2);
  }
  if (CAFControl* af = afControl()) {
    af->afHFSum0 = total1;
    af->afHFSum1 = total2;
    // The product is taken after promotion to unsigned, so 5 x 60000 = 300000 is stored without
    // truncation.
    af->calibrationHF0.store(5u * total1, R);
    af->calibrationHF1.store(5u * total2, R);
  }
  if (ATFControl* atf = atfControl()) {
    uint32_t luma = 0;
    // Each quarter is shifted down by 8 before summing, so quarters below 256 contribute nothing.
    for (uint32_t q : s.luma.quarter) luma += q >> 8;
    atf->afLuminance.store(luma, R);
  }
  // Entry 0 holds total1, and entries 1..5 hold the window sums; the -1 entries only pad the
  // four-tile windows.
  uint16_t figures[6] = {total1, 0, 0, 0, 0, 0};
  for (int w = 0; w < 5; ++w)
    for (int t : kWindowTiles[w])
      if (t >= 0) figures[1 + w] = static_cast<uint16_t>(figures[1 + w] + tile[t]);
  debugPrintf(0, "AFD[5]:%d-%d-%d-%d-%d \n", figures[1], figures[2], figures[3], figures[4], figures[5]);
  debugPrintf(0, "AFD:%d-", figures[0]);
  // The result is ignored, so a record whose byte 0 holds 2 simply misses this frame's figures.
  if (g_isp.focusExport.load(R) && g_isp.focusShm.addr != nullptr) exportFocusRecord(g_isp.focusShm.addr, figures);

  // White balance and the weighted sums of the exposure.
  AWBControl* awb = awbControl();
  AEControl* ae = aeControl();
  const uint8_t* weight = meteringWeights(g_isp.image.backlight.load(R));
  uint64_t sum[3] = {0, 0, 0};
  uint64_t lumaSum = 0;
  // Holds the previous frame's mean tile luma. Without an AWB control it is 0, and then no tile
  // can count as not bright.
  const uint64_t previous = awb ? awb->meanTileLuma : 0;
  uint32_t notBright = 0;
  debugPrintf(0, "awb column =%d row=%d\n", kCols, kRows);
  for (int i = 0; i < kTiles; ++i) {
    const uint32_t v[3] = {static_cast<uint16_t>(z2 * s.awb[i].r), static_cast<uint16_t>(z2 * s.awb[i].g),
                           static_cast<uint16_t>(z2 * s.awb[i].b)};
    // Each channel is divided by 96 before weighting and then halved: v = 960 with weight 3 adds
    // (3 x 10) >> 1 = 15.
    for (int c = 0; c < 3; ++c) sum[c] += (weight[i] * (v[c] / kTiles)) >> 1;
    const uint32_t yt = (153 * v[0] + 301 * v[1] + 58 * v[2]) >> 9;
    // A tile counts as not bright when its luma is below four times the previous frame's mean.
    if (yt < 4 * previous) ++notBright;
    lumaSum += yt;
  }
  if (awb) {
    // This 0 lasts only until the histogram step below sets the count to 96.
    awb->validTiles = 0;
    awb->notBrightTiles = notBright;
    awb->meanTileLuma = lumaSum / kTiles;
    debugPrintf(0, "m_PreFrameLumY=%d\n", static_cast<int>(awb->meanTileLuma));
  }
  // With the identity matrix, colorMatrixApply returns the means unchanged: (1024 x m) >> 10 = m.
  for (auto& row : isp->colourMatrix)
    for (auto& c : row) c = 0;
  for (int i = 0; i < 3; ++i) isp->colourMatrix[i][i] = 1024;

  // Histogram means.
  const uint32_t* bins[3] = {s.histogram.r, s.histogram.g, s.histogram.b};
  uint32_t mean[3];
  for (int c = 0; c < 3; ++c) {
    uint64_t m = 0;
    // The shift is applied bin by bin, so a bin adds to the sum only when count x index reaches
    // 1024.
    for (uint32_t i = 0; i < IAV_AAA_HISTOGRAM_BINS; ++i) m += (static_cast<uint64_t>(bins[c][i]) * i) >> 10;
    mean[c] = static_cast<uint32_t>(m);
  }
  debugPrintf(0, "RGB-r=%d-", mean[0]);
  debugPrintf(0, "g=%d-", mean[1]);
  debugPrintf(0, "b=%d\n", mean[2]);
  if (awb) {
    // The stored average is the mean divided by 8, with 10 substituted when that is 0, so it is
    // never zero.
    for (int c = 0; c < 3; ++c) awb->average[c] = (mean[c] >> 3) != 0 ? mean[c] >> 3 : 10;
    awb->validTiles = 96;
  }
  if (ae) ae->luminance.store(aeLuminance(sum[0], sum[1], sum[2]), R);
  // Even on -1, every output above has already been updated from whatever isp->stats held.
  return read ? 0 : -1;
}

void colorMatrixApply(const CIsp* isp, const uint64_t sums[3], uint32_t count, uint32_t out[3]) {
  // A mean is held at 32 bits (the result's range), so each product fits 64 bits but their sum may
  // not: it is summed as high and low 32-bit halves. Beyond 0..2^42 (UINT32_MAX after the shift)
  // only its sign matters, and that is the high half's.
  int64_t mean[3] = {0, 0, 0};
  // With a count of 0 all means stay 0, so every output is 0.
  if (count != 0)
    for (int c = 0; c < 3; ++c) mean[c] = std::min<uint64_t>(sums[c] / count, UINT32_MAX);
  for (int r = 0; r < 3; ++r) {
    int64_t high = 0, low = 0;
    for (int c = 0; c < 3; ++c) {
      const int64_t p = isp->colourMatrix[r][c] * mean[c];
      high += p >> 32;
      low += static_cast<int64_t>(static_cast<uint64_t>(p) & 0xffffffffu);
    }
    high += low >> 32;
    low &= 0xffffffff;
    // A high half of 1024 or more means the sum reaches 2^42 and saturates after the shift.
    // Example with identity and mean 5000: p = 5120000, high = 0, and 5120000 >> 10 = 5000.
    out[r] = high < 0 ? 0 : high >= (1 << 10) ? UINT32_MAX : static_cast<uint32_t>(((high << 32) | low) >> 10);
  }
}

}  // namespace isp
}  // namespace kavo
