// Coding stages of the core: quantiser, bit counting against writing, sectioning, fill
// bits, psychoacoustic configuration, mid/side and the quantisation loop's termination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "aac_core.h"
#include "aac_huffman.h"
#include "aac_intrinsics.h"
#include "aac_qc.h"

namespace {

int32_t q31(double v) { return int32_t(std::lround(v * 2147483648.0)); }

// Random quantised band values whose largest magnitude is exactly mx.
void randomBand(std::mt19937 &rng, int16_t *q, int n, int mx) {
  std::uniform_int_distribution<int> d(-mx, mx);
  for (int i = 0; i < n; i++) q[i] = int16_t(d(rng));
  if (mx > 0) q[rng() % n] = int16_t((rng() & 1) ? mx : -mx);
}

}  // namespace

TEST(AacQuantiser, DecisionLevelsAndSaturation) {
  // G = -8: y = 4 |x|; the midpoint between 0 and 1 is y = 0.5, between 1 and 2^(4/3) y = 1.7599,
  // between 2^(4/3) and 3^(4/3) y = 3.4233
  struct {
    double x;
    int q;
  } cases[] = {{0.1225, 0}, {0.125, 1}, {0.4375, 1}, {0.4425, 2}, {0.853, 2}, {0.858, 3}};
  for (auto &c : cases) {
    int32_t x = q31(c.x), neg = -x;
    int16_t out[2];
    int32_t in[2] = {x, neg};
    EXPECT_EQ(QuantizeLines(-8, 2, in, out), c.q) << c.x;
    EXPECT_EQ(out[0], c.q);
    EXPECT_EQ(out[1], -c.q);
  }
  // magnitudes beyond the 16-bit range saturate instead of wrapping
  int32_t big[1] = {AAC_MAX_32};
  int16_t qb[1];
  EXPECT_EQ(QuantizeLines(-200, 1, big, qb), 32767);
  EXPECT_EQ(qb[0], 32767);
  // against the real 3/4 power with its 0.4054 rounding offset
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> d(1, AAC_MAX_32);
  int worst = 0;
  for (int i = 0; i < 20000; i++) {
    int32_t x = d(rng) >> (rng() % 24);
    int32_t g = -int32_t(rng() % 100) - 20;
    double y = double(x) / 2147483648.0 * std::pow(2.0, -g / 4.0);
    double ref = std::floor(std::pow(y, 0.75) + 0.4054);
    if (ref >= 8191) continue;
    int16_t q;
    QuantizeLines(g, 1, &x, &q);
    // the quadratic 3/4-power approximation is good to about one part in 1000
    worst = std::max(worst, int(std::fabs(q - ref) - ref / 1000.0));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(QuantizeLines(-8, 1, std::vector<int32_t>{0}.data(), qb), 0);
}

TEST(AacQuantiser, DistortionIsTheSquaredReconstructionError) {
  std::mt19937 rng(3);
  std::normal_distribution<double> nd(0, 1e7);
  std::vector<int32_t> x(16);
  for (auto &v : x) v = int32_t(nd(rng));
  for (int g : {-40, -60, -80}) {
    double ref = 0;
    for (int32_t v : x) {
      int16_t q;
      QuantizeLines(g, 1, &v, &q);
      double rec = std::pow(std::fabs(double(q)), 4.0 / 3.0) * std::pow(2.0, g / 4.0) * 2147483648.0;
      double e = std::fabs(double(v)) - rec;
      ref += e * e / 2147483648.0;
    }
    double got = CalcSfbDist(x.data(), 16, g);
    EXPECT_NEAR(got, ref, 0.02 * ref + 16) << g;
  }
  EXPECT_EQ(CalcSfbDist(x.data(), 0, -40), AAC_MAX_32);
}

TEST(AacBitCount, BandCountsAndEscapes) {
  int32_t bits[AAC_CODE_BOOKS];
  int16_t zero[4] = {0, 0, 0, 0};
  BitCount(zero, 4, 0, bits);
  EXPECT_EQ(bits[0], 0);
  int16_t big[4] = {17, 0, -3, 1};
  BitCount(big, 4, 17, bits);
  for (int b = 0; b < 11; b++) EXPECT_EQ(bits[b], AAC_INVALID_BITS) << b;
  // book 11: pair (17, 0): codeword of (16, 0), one sign, 5 escape bits; pair (-3, 1): codeword and two signs
  int32_t expect = (huff_ltab11[17 * 16] & 0xFF) + 1 + 5 + (huff_ltab11[17 * 3 + 1] & 0xFF) + 2;
  EXPECT_EQ(bits[11], expect);
  int16_t b40[2] = {40, 0};
  BitCount(b40, 2, 40, bits);
  EXPECT_EQ(bits[11], (huff_ltab11[17 * 16] & 0xFF) + 1 + 7);
  EXPECT_EQ(BitCountScalefactorDelta(-1), 3);
  EXPECT_EQ(BitCountScalefactorDelta(61), AAC_INVALID_BITS);
}

TEST(AacBitCount, SectionSideInformation) {
  // 31 long bands of zeros: one section, 4 + 5 + 5 bits; 30 bands: 4 + 5
  std::vector<int32_t> off(52);
  for (int i = 0; i <= 51; i++) off[i] = 4 * i;
  std::vector<int16_t> q(1024, 0);
  std::vector<uint16_t> mx(60, 0);
  std::vector<int16_t> scf(60, 0);
  AacSectionData sd;
  DynBitCount(q.data(), mx.data(), scf.data(), ONLY_LONG, 31, 31, 31, off.data(), &sd);
  EXPECT_EQ(sd.n_sections, 1);
  EXPECT_EQ(sd.side_info_bits, 14);
  DynBitCount(q.data(), mx.data(), scf.data(), ONLY_LONG, 30, 30, 30, off.data(), &sd);
  EXPECT_EQ(sd.side_info_bits, 9);
  DynBitCount(q.data(), mx.data(), scf.data(), EIGHT_SHORT, 7, 7, 7, off.data(), &sd);
  EXPECT_EQ(sd.side_info_bits, 10);
  EXPECT_EQ(sd.huffman_bits, 0);
  EXPECT_EQ(sd.scalefac_bits, 0);
}

// Counted bits equal written bits: random spectra reaching every codebook, long windows
// and grouped short windows, including scalefactor chains over bands without lines.
TEST(AacBitCount, CountedEqualsWrittenForRandomSpectra) {
  std::mt19937 rng(11);
  const int32_t mags[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 13, 15, 16, 31, 100, 8191};
  std::vector<uint8_t> buf(8192);
  for (int iter = 0; iter < 400; iter++) {
    bool is_short = iter & 1;
    std::vector<int32_t> off;
    int32_t per, groups, lens[4] = {1, 1, 1, 1};
    std::vector<int32_t> base(16);
    if (is_short) {
      int32_t cnt;
      AacInitSfbTable(48000, 2, base.data(), &cnt);
      per = cnt;
      groups = 1 + int(rng() % 4);
      int left = 8;
      for (int g = 0; g < groups; g++) {
        lens[g] = g == groups - 1 ? left : 1 + int(rng() % (left - (groups - g - 1)));
        left -= lens[g];
      }
      int32_t start = 0;
      for (int g = 0; g < groups; g++) {
        for (int b = 0; b < per; b++) off.push_back(start + base[b] * lens[g]);
        start += 128 * lens[g];
      }
      off.push_back(1024);
    } else {
      off.resize(52);
      int32_t cnt;
      AacInitSfbTable(48000, 0, off.data(), &cnt);
      off.resize(cnt + 1);
      per = cnt;
      groups = 1;
    }
    int32_t max_sfb = 1 + int(rng() % per);
    std::vector<int16_t> q(1024, 0), scf(60, 0);
    std::vector<uint16_t> mx(60, 0);
    for (int g = 0; g < groups; g++)
      for (int b = 0; b < max_sfb; b++) {
        int i = g * per + b;
        int m = mags[rng() % (sizeof(mags) / sizeof(mags[0]))];
        randomBand(rng, q.data() + off[i], off[i + 1] - off[i], m);
        mx[i] = uint16_t(m);
        scf[i] = int16_t(rng() % 61);
      }
    AacSectionData sd;
    int32_t total = DynBitCount(q.data(), mx.data(), scf.data(), is_short ? EIGHT_SHORT : ONLY_LONG, groups * per,
                                max_sfb, per, off.data(), &sd);
    std::fill(buf.begin(), buf.end(), 0);
    AacBitBuf bb;
    aacBitBufOpen(&bb, uint32_t(buf.size()), 3);
    testing::internal::CaptureStderr();
    int32_t s = AacWriteSectionData(buf.data(), &bb, &sd);
    int32_t at = aacBitBufCount(&bb);
    AacScalefactorData(&sd, scf.data(), mx.data(), buf.data(), &bb);
    int32_t f = aacBitBufCount(&bb) - at;
    int32_t h = AacWriteSpectralData(buf.data(), &bb, &sd, q.data(), off.data());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(bb.overflow, 0u);
    EXPECT_EQ(s, sd.side_info_bits) << iter;
    EXPECT_EQ(f, sd.scalefac_bits) << iter;
    EXPECT_EQ(h, sd.huffman_bits) << iter;
    EXPECT_EQ(s + f + h, total) << iter;
    EXPECT_EQ(err, "") << iter;
    // every band below max_sfb is covered by exactly one section, in order
    int32_t next = 0;
    for (int k = 0; k < sd.n_sections; k++) {
      const AacSectionInfo &si = sd.section[k];
      if (si.sfb_start % per == 0 && next % per != 0) next = (next / per + 1) * per;
      if (next % per == max_sfb) next = (next / per + 1) * per;
      EXPECT_EQ(si.sfb_start, next) << iter;
      next = si.sfb_start + si.sfb_cnt;
      for (int b = si.sfb_start; b < next; b++) {
        if (mx[b]) {
          EXPECT_NE(si.code_book, 0);
        }
      }
    }
  }
}

TEST(AacBitCount, StaticBitsMatchTheHeaderSyntax) {
  static AacPsyChannel a, b;
  std::memset(&a, 0, sizeof(a));
  std::memset(&b, 0, sizeof(b));
  AacPsyChannel *pc[2] = {&a, &b};
  AacPsyElementOut eo;
  std::memset(&eo, 0, sizeof(eo));
  a.bs.seq = b.bs.seq = ONLY_LONG;
  EXPECT_EQ(CountStaticBitdemand(pc, &eo, 1), 29);
  a.bs.seq = EIGHT_SHORT;
  EXPECT_EQ(CountStaticBitdemand(pc, &eo, 1), 33);
  a.bs.seq = ONLY_LONG;
  eo.common_window = 1;
  eo.ms_mask = 1;
  a.sfb_count = a.sfb_per_group = 49;
  a.max_sfb_per_group = 20;
  EXPECT_EQ(CountStaticBitdemand(pc, &eo, 2), 32 + 11 + 20);
  // short windows in four groups: one M/S flag per coded band of every group
  a.bs.seq = b.bs.seq = EIGHT_SHORT;
  a.sfb_count = 4 * 14;
  a.sfb_per_group = 14;
  a.max_sfb_per_group = 10;
  EXPECT_EQ(CountStaticBitdemand(pc, &eo, 2), 32 + 15 + 4 * 10);
  a.bs.seq = b.bs.seq = ONLY_LONG;
  // TNS: long window, order 3 with 4-bit coefficients 3, -4, 0 -> compressed to 3 bits
  a.tns.active[0] = 1;
  a.tns.order[0] = 3;
  a.tns.coef[0][0] = 3;
  a.tns.coef[0][1] = -4;
  a.tns.coef[0][2] = 0;
  EXPECT_EQ(AacTnsBits(&a), 2 + 12 + 2 + 3 * 3);
  a.tns.coef[0][2] = 4;
  EXPECT_EQ(AacTnsBits(&a), 2 + 12 + 2 + 3 * 4);
  std::vector<uint8_t> buf(64, 0);
  AacBitBuf bb;
  aacBitBufOpen(&bb, 64, 0);
  AacWriteTnsData(buf.data(), &bb, &a, 49);
  EXPECT_EQ(aacBitBufCount(&bb), 1 + AacTnsBits(&a));
}

TEST(AacFrameBudget, FillBitsAndReservoir) {
  EXPECT_EQ(AacFitFillBits(0), 0);
  EXPECT_EQ(AacFitFillBits(3), 7);
  EXPECT_EQ(AacFitFillBits(10), 15);
  EXPECT_EQ(AacFitFillBits(2167), 2167);
  EXPECT_EQ(AacFitFillBits(2168), 2167 + 7);
  // 64000 bit/s at 48000 Hz: 170 bytes and 32000 over per frame, a byte more whenever the accumulator
  // (starting at the rate) reaches 0 or below
  static AacCoreState core;
  core.sample_rate = 48000;
  core.bit_rate = 64000;
  core.frame_acc = 48000;
  for (int bytes : {170, 171, 171, 170, 171, 171}) EXPECT_EQ(AacFrameBits(&core), 8 * bytes);
  // fill element sequences: 6 bits write nothing, 7 one empty element, 127 count 15 + esc 0 + 14 bytes
  std::vector<uint8_t> buf(512, 0xFF);
  for (int n : {6, 7, 127, 134, 2167}) {
    AacBitBuf bb;
    aacBitBufOpen(&bb, 512, 0);
    int32_t w = AacWriteFillElements(buf.data(), &bb, n, nullptr, 0);
    EXPECT_EQ(w, n < 7 ? 0 : n) << n;
    if (n == 127) {
      AacBitBuf rd = bb;
      aacBitBufOpen(&rd, 512, 0);
      rd.valid_bits = w;
      EXPECT_EQ(aacBitBufRead(buf.data(), &rd, 3), uint32_t(ID_FIL));
      EXPECT_EQ(aacBitBufRead(buf.data(), &rd, 4), 15u);
      EXPECT_EQ(aacBitBufRead(buf.data(), &rd, 8), 0u);
    }
  }
}

TEST(AacPsyConfig, BandsLowpassAndMinSnr) {
  AacPsyConfig l, s;
  ASSERT_EQ(AacPsyConfigOpen(&l, 64000, 48000, 15300, 1), 0);
  ASSERT_EQ(AacPsyConfigOpen(&s, 64000, 48000, 15300, 0), 0);
  EXPECT_EQ(l.sfb_cnt, 49);
  EXPECT_EQ(s.sfb_cnt, 14);
  EXPECT_EQ(l.lowpass_line, 652);
  EXPECT_EQ(s.lowpass_line, 81);
  for (int b = 0; b < l.sfb_cnt; b++) {
    EXPECT_EQ(b < l.sfb_active, l.sfb_offset[b] < 652) << b;
    if (b < l.sfb_active) {
      EXPECT_GE(l.min_snr[b], 0x624DD3);
      EXPECT_LE(l.min_snr[b], 0x66666680);
    } else {
      EXPECT_EQ(l.min_snr[b], 0);
    }
  }
  AacPsyConfig c8;
  ASSERT_EQ(AacPsyConfigOpen(&c8, 8000, 8000, 3000, 1), 0);
  EXPECT_EQ(c8.sfb_cnt, 40);
  EXPECT_EQ(AacPsyConfigOpen(&c8, 8000, 7350, 3000, 1), 1);
  // energy spreading towards higher bands: -15 dB per Bark up to 22000 bit/s per channel, then -20
  AacPsyConfig a, b;
  AacPsyConfigOpen(&a, 22000, 48000, 15300, 1);
  AacPsyConfigOpen(&b, 22001, 48000, 15300, 1);
  EXPECT_EQ(a.spread_nrg_hi[10], a.spread_thr_hi[10]);
  EXPECT_LT(b.spread_nrg_hi[10], a.spread_nrg_hi[10]);
  // towards lower bands thresholds spread at -30 dB per Bark, energies at -30 (long) or -20 (short)
  for (const AacPsyConfig *c : {&l, &s})
    for (int i = 0; i + 1 < c->sfb_cnt; i++) {
      const double bark = (c->bark[i + 1] - c->bark[i]) / 100.0;
      if (c->spread_nrg_lo[i] < (1 << 20)) continue;  // too few bits left for a dB figure
      EXPECT_NEAR(10 * std::log10(c->spread_thr_lo[i] / 2147483648.0), -30 * bark, 0.05) << i;
      EXPECT_NEAR(10 * std::log10(c->spread_nrg_lo[i] / 2147483648.0), (c == &l ? -30 : -20) * bark, 0.05) << i;
    }
  // a re-configuration keeps the lowpass line and recounts the active bands and their minimum SNR
  // against it: as an open whose bandwidth gives that line
  AacPsyConfig u = l, fresh;
  u.lowpass_line = 400;
  AacPsyConfigUpdate(&u, 24000, 48000);
  ASSERT_EQ(AacPsyConfigOpen(&fresh, 24000, 48000, 9375, 1), 0);
  ASSERT_EQ(fresh.lowpass_line, 400);
  EXPECT_EQ(u.lowpass_line, 400);
  EXPECT_EQ(u.sfb_active, fresh.sfb_active);
  EXPECT_LT(u.sfb_active, l.sfb_active);
  for (int b = 0; b < u.sfb_cnt; b++) EXPECT_EQ(u.min_snr[b], fresh.min_snr[b]) << b;
  EXPECT_NE(u.min_snr[0], l.min_snr[0]);
  EXPECT_EQ(AacGroupingMask(std::vector<int32_t>{3, 1, 3, 1}.data(), 4), 0x66);
  EXPECT_EQ(AacGroupingMask(std::vector<int32_t>{1, 1, 3, 3}.data(), 4), 0x1B);
  EXPECT_EQ(AacGroupingMask(std::vector<int32_t>{1}.data(), 1), 0);
}

TEST(AacMsStereo, IdenticalChannelsGoMidSide) {
  static AacPsyChannel l, r;
  std::memset(&l, 0, sizeof(l));
  std::memset(&r, 0, sizeof(r));
  int32_t n = 10;
  for (AacPsyChannel *p : {&l, &r}) {
    p->sfb_count = p->sfb_per_group = n;
    p->max_sfb_per_group = n;
    for (int b = 0; b <= n; b++) p->sfb_offsets[b] = 8 * b;
  }
  std::mt19937 rng(1);
  for (int k = 0; k < 8 * n; k++) l.spectrum[k] = r.spectrum[k] = int32_t(rng() % 2000000) - 1000000;
  for (int b = 0; b < n; b++) {
    l.band_nrg[b] = r.band_nrg[b] = 1000000;
    l.band_thr[b] = 1000;
    r.band_thr[b] = 2000;
    l.band_nrg_ms[b] = 1000000; /* mid */
    r.band_nrg_ms[b] = 0;       /* side */
    l.band_spread[b] = 4000;
    r.band_spread[b] = 1000;
  }
  AacPsyElementOut eo;
  AacMsStereo(&l, &r, &eo);
  EXPECT_EQ(eo.ms_mask, 2);
  for (int k = 0; k < 8 * n; k++) EXPECT_EQ(r.spectrum[k], 0);
  EXPECT_EQ(l.band_thr[3], r.band_thr[3]);
  EXPECT_LE(l.band_thr[3], 1000);
  // the switched bands carry the mid and side energies and the smaller spread energy halved
  EXPECT_EQ(l.band_nrg[3], 1000000);
  EXPECT_EQ(r.band_nrg[3], 0);
  EXPECT_EQ(l.band_spread[3], 500);
  EXPECT_EQ(r.band_spread[3], 500);
  // every cost ratio rounds to 0: l = -241, o = -157 + 24100 / 608 = -118, weight -118 * 28 / 100 + 125
  EXPECT_EQ(eo.ms_weight, 92);
  // a pair without bands
  l.max_sfb_per_group = 0;
  AacMsStereo(&l, &r, &eo);
  EXPECT_EQ(eo.ms_mask, 0);
}

// A long-window channel of 40 noisy bands at 48000 Hz, thresholds 30 dB below the energies.
static void noisyChannel(AacPsyChannel &p, uint32_t seed) {
  std::memset(&p, 0, sizeof(p));
  AacPsyConfig cfg;
  AacPsyConfigOpen(&cfg, 64000, 48000, 15300, 1);
  p.bs.seq = ONLY_LONG;
  p.sfb_count = p.sfb_per_group = cfg.sfb_cnt;
  p.max_sfb_per_group = 40;
  std::memcpy(p.sfb_offsets, cfg.sfb_offset, sizeof(int32_t) * (cfg.sfb_cnt + 1));
  std::memcpy(p.min_snr, cfg.min_snr, sizeof(int32_t) * cfg.sfb_cnt);
  std::mt19937 rng(seed);
  for (int k = 0; k < 640; k++) p.spectrum[k] = int32_t(rng()) >> 2;
  for (int b = 0; b < 40; b++) {
    int64_t e = 0;
    for (int k = p.sfb_offsets[b]; k < p.sfb_offsets[b + 1]; k++) e += ((int64_t)p.spectrum[k] * p.spectrum[k]) >> 31;
    p.band_nrg[b] = p.band_spread[b] = sat32(e);
    p.band_thr[b] = p.band_nrg[b] >> 10;
  }
}

// The global-gain loop ends for a ceiling that even silence cannot meet, and an out-of-range
// reservoir level is clamped (reported once) instead of skipping the frame.
TEST(AacQcMain, EndsAndClampsTheReservoir) {
  static AacPsyChannel p;
  static AacQcOutChannel q;
  std::memset(&q, 0, sizeof(q));
  noisyChannel(p, 5);
  AacPsyChannel *pc[1] = {&p};
  AacQcOutChannel *qc[1] = {&q};
  AacPsyElementOut eo;
  std::memset(&eo, 0, sizeof(eo));
  AacQcOutElement qe;
  AacAdjThrElement at;
  AacAdjThrInit(&at, 6000, 64000);
  AacElementBits eb;
  std::memset(&eb, 0, sizeof(eb));
  eb.average_bits = 10;  // far too few bits for this spectrum
  eb.share = 10;
  eb.max_bits = 6144;
  eb.max_bit_res_bits = 100;
  eb.bit_res_level = -50;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QcMain(2, 400, 1, &eb, &at, pc, &eo, qc, &qe, 0, nullptr), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(eb.bit_res_level, 0);
  EXPECT_NE(err.find("clamped"), std::string::npos);
  EXPECT_GE(qe.dyn_bits, 0);
  // the loop spends the frame's share, the bits the reservoir is credited with: a silent channel at a
  // full reservoir hands back the share less its 29 static bits as fill, not the larger average
  std::memset(&p.spectrum, 0, sizeof(p.spectrum));
  p.max_sfb_per_group = 0;
  eb.average_bits = 400;
  eb.share = 344;
  eb.bit_res_level = eb.max_bit_res_bits;
  ASSERT_EQ(QcMain(0, 400, 1, &eb, &at, pc, &eo, qc, &qe, 0, nullptr), 0);
  EXPECT_EQ(qe.static_bits, 29);
  EXPECT_EQ(qe.fill_bits, 344 - 29);
}

// The refinement's 0.8 is the doubled upper word of the product with 0x66666666: a band whose threshold
// equals that (one less than the plain Q31 product) lies within its threshold and keeps its estimate;
// read as above it, the estimate one lower would be taken for its smaller distortion.
TEST(AacScalefactors, RefinementTakesTheDoubledUpperWord) {
  static AacPsyChannel p;
  static AacQcOutChannel q;
  std::memset(&p, 0, sizeof(p));
  p.sfb_count = p.sfb_per_group = p.max_sfb_per_group = 1;
  p.sfb_offsets[1] = 4;
  p.band_nrg[0] = AAC_MAX_32;
  AacPsyChannel *pc[1] = {&p};
  AacQcOutChannel *qc[1] = {&q};
  int32_t ff[1][AAC_MAX_GROUPED_SFB] = {{0}}, nl[1][AAC_MAX_GROUPED_SFB] = {{0}};
  auto gain = [&](int32_t thr, int32_t quality) {
    int32_t keep[4];
    std::memcpy(keep, p.spectrum, sizeof(keep));  // the estimation may zero the lines
    p.band_thr[0] = thr;
    EstimateScaleFactors(pc, qc, ff, nl, 1, quality, nullptr);
    std::memcpy(p.spectrum, keep, sizeof(keep));
    return q.global_gain;
  };
  std::mt19937 rng(3);
  bool found = false;
  for (int tries = 0; tries < 20000 && !found; tries++) {
    for (int k = 0; k < 4; k++) p.spectrum[k] = int32_t(rng() % 40000000) + 1000;
    ff[0][0] = int32_t(1 + rng() % 1000000);
    int32_t thr = int32_t(rng() % 4000000) + 1, est = gain(thr, 0);
    const int32_t d = CalcSfbDist(p.spectrum, 4, est), hi = int32_t((int64_t(d) * 0x66666666) >> 32) * 2;
    if (hi == int32_t((int64_t(d) * 0x66666666) >> 31) || gain(hi, 0) != est || gain(hi - 2, 0) != est) continue;
    // the lower limit (the estimate of a tiny threshold) must allow one lower, and that one must be better
    if (gain(1, 0) >= est || CalcSfbDist(p.spectrum, 4, est - 1) >= d) continue;
    bool coarser_worse = true;
    for (int t = 1; t <= 3; t++) coarser_worse &= int64_t(CalcSfbDist(p.spectrum, 4, est + t)) * 4 >= int64_t(d) * 5;
    if (!coarser_worse) continue;
    found = true;
    EXPECT_EQ(gain(hi, 1), est) << d;
    EXPECT_EQ(gain(hi - 2, 1), est - 1) << d;  // just above the threshold: the lower estimate's smaller distortion wins
  }
  EXPECT_TRUE(found);
  // within the threshold a coarser step that reconstructs the lines better is taken: lines on the grid of
  // gain g (q = 3, 5, 7, 9), the first estimate put at g - 1 by the form factor
  auto hi08 = [](int32_t v) { return int32_t((int64_t(v) * 0x66666666) >> 32) * 2; };
  found = false;
  for (int32_t g = -40; g < -20 && !found; g++) {
    for (int k = 0; k < 4; k++)
      p.spectrum[k] = int32_t(std::lround(std::pow(3.0 + 2 * k, 4.0 / 3) * std::pow(2.0, g / 4.0) * 2147483648.0));
    const int32_t d = CalcSfbDist(p.spectrum, 4, g - 1), thr = hi08(d);
    if (thr == int32_t((int64_t(d) * 0x66666666) >> 31)) continue;
    bool placed = false;
    for (int32_t f = 1; f < (1 << 30) && !placed; f += f / 8 + 1) {
      ff[0][0] = f;
      placed = gain(thr, 0) == g - 1;
    }
    int32_t want = g - 1;
    for (int t = 1; t <= 3; t++)
      if (hi08(CalcSfbDist(p.spectrum, 4, g - 1 + t)) < std::min(hi08(thr), d)) want = g - 1 + t;
    if (!placed || want == g - 1) continue;
    found = true;
    EXPECT_EQ(gain(thr, 1), want) << g;
  }
  EXPECT_TRUE(found);
}

// The bits of an element are shared by the channels' PE after the reduction: 200 each plus a share of the
// other 1000 - 200 x channels, each truncated; 200 for a channel of an element without PE.
TEST(AacAdjThr, BitDistributionFollowsChannelPe) {
  static AacPsyChannel a, b;
  for (uint32_t seed_b : {5u, 9u}) {
    noisyChannel(a, 5);
    noisyChannel(b, seed_b);
    if (seed_b != 5) {
      for (int k = 320; k < 640; k++) b.spectrum[k] = 0;
      for (int i = 0; i < 40; i++)
        if (b.sfb_offsets[i] >= 320) b.band_nrg[i] = b.band_spread[i] = b.band_thr[i] = 0;
    }
    AacPsyChannel *pc[2] = {&a, &b};
    int32_t ff[2][AAC_MAX_GROUPED_SFB], nl[2][AAC_MAX_GROUPED_SFB], dist[2] = {0, 0};
    CalcFormFactor(ff, nl, pc, 2);
    AacPsyElementOut eo;
    std::memset(&eo, 0, sizeof(eo));
    AacQcOutElement qe;
    AacAdjThrElement at;
    AacAdjThrInit(&at, 6000, 128000);
    AacAdjustThresholds(&at, pc, &eo, dist, nl, 2, &qe, 12000, 0, 12288, 1000, 100);
    if (seed_b == 5) {
      EXPECT_EQ(dist[0], 500);
      EXPECT_EQ(dist[1], 500);
    } else {
      // about two thirds of the PE in the first channel: 200 + 600 * 2/3
      EXPECT_GT(dist[0], 560);
      EXPECT_LT(dist[0], 660);
    }
  }
  // one band per channel, 3 PE a relevant line (energy 2^30 over threshold 2^27), far below the target
  struct Row {
    int32_t nch, lines[2], dist[2];
  } rows[] = {{2, {1, 6}, {285, 714}},  // 200 + 600 x 3 / 21 and 200 + 600 x 18 / 21: 999 in all
              {2, {0, 0}, {200, 200}}, {1, {0, 0}, {200, 0}}, {1, {4, 0}, {1000, 0}}};
  for (const Row &r : rows) {
    AacPsyChannel *pc[2] = {&a, &b};
    int32_t nl[2][AAC_MAX_GROUPED_SFB] = {}, dist[2] = {0, 0};
    for (int ch = 0; ch < 2; ch++) {
      std::memset(pc[ch], 0, sizeof(AacPsyChannel));
      pc[ch]->sfb_count = pc[ch]->sfb_per_group = pc[ch]->max_sfb_per_group = 1;
      pc[ch]->band_nrg[0] = 1 << 30;
      pc[ch]->band_thr[0] = 1 << 27;
      nl[ch][0] = r.lines[ch];
    }
    AacPsyElementOut eo;
    std::memset(&eo, 0, sizeof(eo));
    AacQcOutElement qe;
    AacAdjThrElement at;
    AacAdjThrInit(&at, 6000, 128000);
    AacAdjustThresholds(&at, pc, &eo, dist, nl, r.nch, &qe, 100000, 0, 12288, 1000, 0);
    EXPECT_EQ(dist[0], r.dist[0]) << r.nch << " " << r.lines[0];
    EXPECT_EQ(dist[1], r.dist[1]) << r.nch << " " << r.lines[0];
  }
}

// Pre-echo control: the threshold is limited to twice the last block's, rescaled by the exponent
// change (2^-2 per step), and kept above 0.01 of itself; the history takes the threshold as it came.
TEST(AacPsy, PreEchoControl) {
  struct Row {
    int32_t e, p, old, t, want;
  } rows[] = {
      {3, 3, 1000, 5000, 2000},   {3, 3, 1000, 1500, 1500},  {4, 3, 1000, 5000, 500},
      {5, 3, 1000, 5000, 125},    {2, 3, 1000, 5000, 5000},  {2, 3, 1000, 10000, 8000},
      {3, 3, 0, 1000000, 9998},
  };
  for (const Row &r : rows) {
    int32_t h = r.old, t = r.t;
    AacPreEchoControl(&h, 1, &t, r.e, r.p);
    EXPECT_EQ(t, r.want) << r.e << " " << r.p << " " << r.t;
    EXPECT_EQ(h, r.t);
  }
  // a LONG_START block leaves an unlimited history and exponent 0 behind (the first short window after
  // it is not limited); a LONG_STOP block runs against an unlimited one; other long blocks keep theirs
  static AacPsyChannel pc;
  AacPsyConfig cl, cs;
  AacTnsConfig tl, ts;
  AacPsyConfigOpen(&cl, 64000, 48000, 15300, 1);
  AacPsyConfigOpen(&cs, 64000, 48000, 15300, 0);
  AacTnsConfigure(&tl, 64000, 48000, 1, 1, 0);
  AacTnsConfigure(&ts, 64000, 48000, 1, 0, 0);
  struct Seq {
    int32_t seq, limited, prev_exp;
  } seqs[] = {{LONG_STOP, 0, 3}, {ONLY_LONG, 1, 3}, {LONG_START, 1, 0}};
  int32_t unlimited = 0;
  for (const Seq &q : seqs) {
    std::memset(&pc, 0, sizeof(pc));
    for (int k = 0; k < 600; k++) pc.spectrum[k] = (k % 7 - 3) * (1 << 24);
    for (int b = 0; b < cl.sfb_cnt; b++) pc.pre_echo_thr[b] = 1;
    pc.bs.seq = q.seq;
    pc.spec_exp = 3;
    pc.prev_exp = 3;
    AacPsyChannel *one[1] = {&pc};
    AacPsyElementOut eo;
    int32_t scratch[1024];
    AacPsyAnalyse(one, 1, 0, &cl, &cs, &tl, &ts, &eo, scratch);
    if (q.seq == LONG_STOP) unlimited = pc.band_thr[5];
    EXPECT_EQ(pc.band_thr[5] < unlimited, q.limited == 1) << q.seq;  // twice a history of 1, or 0.01 of itself
    EXPECT_EQ(pc.pre_echo_thr[5] == AAC_MAX_32, q.seq == LONG_START) << q.seq;
    EXPECT_EQ(pc.prev_exp, q.prev_exp) << q.seq;
  }
}

// With TNS on, the thresholds of the TNS range [start band, stop band) are quartered after the pre-echo
// control, whose history keeps them whole. They come from the energies before the filter, so the same
// block without TNS gives the rest. A long block, and a short window in a group of its own.
TEST(AacPsy, TnsRangeThresholdsQuartered) {
  static AacPsyChannel on, off;
  AacPsyConfig cl, cs;
  AacPsyConfigOpen(&cl, 64000, 48000, 15300, 1);
  AacPsyConfigOpen(&cs, 64000, 48000, 15300, 0);
  for (int32_t seq : {ONLY_LONG, EIGHT_SHORT}) {
    for (AacPsyChannel *pc : {&on, &off}) {
      AacTnsConfig tl, ts;
      AacTnsConfigure(&tl, 64000, 48000, 1, 1, pc == &on);
      AacTnsConfigure(&ts, 64000, 48000, 1, 0, pc == &on);
      std::memset(pc, 0, sizeof(*pc));
      for (int k = 0; k < 1024; k++) pc->spectrum[k] = int32_t(std::lround(std::cos(0.9 * k) * (1 << 24)));
      for (int b = 0; b < AAC_MAX_SFB_LONG; b++) pc->pre_echo_thr[b] = AAC_MAX_32;
      pc->bs.seq = seq;
      pc->bs.n_groups = 4;
      for (int g = 0; g < 4; g++) pc->bs.group_len[g] = g < 2 ? 1 : 3;
      AacPsyChannel *one[1] = {pc};
      AacPsyElementOut eo;
      int32_t scratch[1024];
      AacPsyAnalyse(one, 1, 0, &cl, &cs, &tl, &ts, &eo, scratch);
    }
    ASSERT_EQ(on.tns.active[0], 1) << seq;
    for (int b = 0; b < off.sfb_per_group; b++) {
      const bool in = b >= on.tns.start_band && b < on.tns.stop_band;
      EXPECT_EQ(on.band_thr[b], in ? off.band_thr[b] >> 2 : off.band_thr[b]) << seq << " " << b;
      EXPECT_EQ(on.pre_echo_thr[b], off.pre_echo_thr[b]) << seq << " " << b;
    }
  }
}

// Stereo pre-processing: only a pair is narrowed, identical channels stay identical, and the
// side-to-mid ratio is smoothed 10 : 90 (side 30 dB below mid: quarter-log2 -44 against -4).
TEST(AacStereoPrePro, PairMixAndSideToMidRatio) {
  AacStereoPrePro sp;
  AacStereoPreProInit(&sp, 1, 48000, 24000, 80, 10000, 0);
  EXPECT_EQ(sp.active, 0);
  AacStereoPreProInit(&sp, 2, 48000, 24000, 80, 10000, 0);
  ASSERT_EQ(sp.active, 1);
  sp.nrg_l = sp.nrg_r = sp.nrg_m = sp.prev_mean_nrg = 1 << 30;
  sp.nrg_s = 1 << 20;
  std::vector<int16_t> ts(2048);
  for (int j = 0; j < 1024; j++) ts[2 * j] = ts[2 * j + 1] = int16_t(12000 * std::sin(j * 0.07));
  AacStereoPreProApply(&sp, ts.data(), 2, 1024);
  EXPECT_EQ(sp.smoothed_sm_ratio, (-30 * 10 - 10 * 90) / 100);
  for (int j = 0; j < 1024; j++) ASSERT_EQ(ts[2 * j], ts[2 * j + 1]) << j;
  // from attenuation 600 with steady balanced energies, s = 1200 * 5 / 50 = 120: a rise to the ceiling is
  // held to 120 * 17 / 100 = 20 and a fall to 0 to 120 * 8 / 100 = 9 (limit factors 882e6 and 441e6 over
  // 24000 * 2048), under a coherence limit of ((-54 * -347 - 13816) * 3) / 10 for equal channels. The limit
  // takes the measured energies, mix and all: a one-sided source mixed at gain 0.5 measures 9 : 1, which
  // leaves c at its floor and the limit at 1476, so only the fall's own limit holds it (500 * 8 / 100, the
  // balance with the mix taken out being 81 dB); with the mix taken out the limit would be 19.
  struct Row {
    int32_t gain, left, right, pe, atten, coh_limit;
  } rows[] = {{AAC_MAX_32, 1 << 28, 1 << 28, 50000, 620, 1476}, {AAC_MAX_32, 1 << 28, 1 << 28, 100, 591, 1476},
              {1 << 30, 150994944, 16777216, 100, 560, 1476}};
  for (const Row &r : rows) {
    AacStereoPreProInit(&sp, 2, 48000, 24000, 80, 10000, 0);
    sp.mix_gain = r.gain;
    sp.nrg_l = r.left;
    sp.nrg_r = r.right;
    sp.nrg_m = r.gain == AAC_MAX_32 ? r.left : 1 << 26;
    sp.nrg_s = 1 << 20;
    sp.prev_mean_nrg = (r.left >> 1) + (r.right >> 1);
    sp.atten = 600;
    sp.smoothed_pe = r.pe;
    AacStereoPreProApply(&sp, ts.data(), 2, 1024);
    EXPECT_EQ(sp.atten, r.atten) << r.pe;
    EXPECT_EQ(sp.smoothed_coh_limit, r.coh_limit) << r.pe;
  }
}

// The target of a long block from the reservoir's fill: below 20 % full the block saves 30 % and spends
// -10 %, at 56 % it saves 30 - 35 * 36 / 75 = 14 and spends -10 + 60 * 46 / 85 = 22; m halfway between
// peMin and peMax takes half of save + spend, and the target is that factor of 118 % of the 1000 bits.
TEST(AacAdjThr, TargetFollowsTheReservoirFill) {
  static AacPsyChannel a;
  struct Row {
    int32_t level, target;
  } rows[] = {{600, 80 * 1180 / 100}, {3500, 104 * 1180 / 100}};
  for (const Row &r : rows) {
    noisyChannel(a, 5);
    AacPsyChannel *pc[1] = {&a};
    int32_t ff[1][AAC_MAX_GROUPED_SFB], nl[1][AAC_MAX_GROUPED_SFB], dist[1];
    CalcFormFactor(ff, nl, pc, 1);
    AacPeData pd;
    std::memset(&pd, 0, sizeof(pd));
    AacCalcPe(&pd, pc, nl, 1);
    AacAdjThrElement at;
    AacAdjThrInit(&at, 6000, 64000);
    const int32_t m = pd.pe + 5 * 100;
    at.pe_min = m - 100;
    at.pe_max = m + 100;
    AacPsyElementOut eo;
    std::memset(&eo, 0, sizeof(eo));
    AacQcOutElement qe;
    AacAdjustThresholds(&at, pc, &eo, dist, nl, 1, &qe, 1000, r.level, 6144, 100000, 100);
    EXPECT_EQ(at.last_target_pe, r.target) << r.level;
  }
}
