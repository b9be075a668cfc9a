// SBR delta coding against a decoder built from the standard's rules (time deltas across a
// change of frequency resolution, the balance channel's halved steps, noise floors), the
// element writer at the payload's capacity, and the parametric-stereo writer's choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "aac_ps.h"
#include "aac_sbr.h"
#include "aac_sbr_int.h"
#include "aac_sbr_tables.h"

namespace {

SbrFreqTables tablesOf(int rate, int start, int stop, int scale, int noise_bands) {
  SbrHeaderData h{};
  h.amp_res = 1;
  h.start_freq = start;
  h.stop_freq = stop;
  h.freq_scale = scale;
  h.alter_scale = 1;
  h.noise_bands = noise_bands;
  SbrFreqTables t{};
  EXPECT_EQ(sbrFreqTablesUpdate(&h, rate, &t), 0);
  return t;
}

// What a decoder keeps between envelopes: the last envelope at its own resolution.
struct Decoder {
  const SbrFreqTables *ft;
  std::vector<int> prev;
  int prev_res = -1;
  bool noise = false;  // noise floors: one resolution, the noise band count
  int n(int res) const { return noise ? ft->nq : (res ? ft->n_hi : ft->n_lo); }
  void decode(const int *delta, int res, int time, int mul, int *out) {
    const int cnt = n(res);
    for (int k = 0; k < cnt; k++) {
      if (!time) {
        out[k] = k ? out[k - 1] + delta[k] * mul : delta[0] * mul;
        continue;
      }
      int ref;
      if (res == prev_res) {
        ref = prev[size_t(k)];
      } else if (res == 0) {  // low after high: the high band that starts where this one starts
        int i = 0;
        while (ft->hi[i] != ft->lo[k]) i++;
        ref = prev[size_t(i)];
      } else {  // high after low: the low band that holds this one
        int j = 0;
        while (!(ft->lo[j] <= ft->hi[k] && ft->hi[k] < ft->lo[j + 1])) j++;
        ref = prev[size_t(j)];
      }
      out[k] = ref + delta[k] * mul;
    }
    prev.assign(out, out + cnt);
    prev_res = res;
  }
};

// The first valid header of a rate whose high band count has the given parity, or the one
// with the most high bands (parity -1).  Master tables have even counts: an odd high count
// takes an odd crossover band.
SbrFreqTables searchTables(int rate, int parity) {
  SbrFreqTables best{};
  for (int scale = 1; scale <= 3; scale++)
    for (int start = 0; start < 16; start++)
      for (int stop = 0; stop < 14; stop++) {
        SbrHeaderData h{};
        h.amp_res = 1;
        h.start_freq = start;
        h.stop_freq = stop;
        h.freq_scale = scale;
        h.alter_scale = 1;
        h.noise_bands = 2;
        h.xover_band = parity > 0 ? 1 : 0;
        SbrFreqTables t{};
        if (sbrFreqTablesUpdate(&h, rate, &t) != 0) continue;
        if (parity >= 0 && (t.n_hi & 1) == parity) return t;
        if (parity < 0 && t.n_hi > best.n_hi) best = t;
      }
  EXPECT_LT(parity, 0) << "no header of parity " << parity;
  return best;
}

}  // namespace

// Random frames of one to five envelopes with random resolutions: every value decodes back
// exactly, whichever direction the coder chose, for both parities of the high band count.
TEST(SbrDeltaCoding, DecodesBackAcrossResolutionChanges) {
  // the tuning rows all give even counts; a decoder also takes headers with odd ones
  const SbrFreqTables tables[] = {tablesOf(44100, 12, 9, 2, 3), tablesOf(48000, 3, 5, 3, 1),
                                  tablesOf(32000, 4, 13, 1, 2), searchTables(44100, 1), searchTables(48000, 1)};
  bool odd = false, even = false;
  std::mt19937 rng(5);
  for (const SbrFreqTables &ft : tables) {
    odd |= (ft.n_hi & 1) == 1;
    even |= (ft.n_hi & 1) == 0;
    for (int bal = 0; bal <= 1; bal++)
      for (int amp = 0; amp <= 1; amp++) {
        SbrCodeEnv env, noise;
        SbrHuffSet hs;
        sbrCodeEnvOpen(&env, &noise, &ft, 9830, 9830);
        ASSERT_EQ(sbrHuffmanTablesInit(&hs, &env, &noise, amp), 0);
        Decoder de{&ft, {}, -1, false}, dn{&ft, {}, -1, true};
        const int mul = bal ? 2 : 1, top = (amp ? 63 : 127) / (bal ? 3 : 1), ntop = bal ? 24 : 30;
        int level = top / 2, times = 0, forced = 0;
        for (int frame = 0; frame < 300; frame++) {
          const int n_env = 1 + int(rng() % 5), n_noise = n_env > 1 ? 2 : 1;
          const int force = frame == 0 || rng() % 7 == 0;
          int32_t res[5], values[5 * SBR_MAX_HI] = {0}, nvalues[2 * SBR_MAX_NOISE] = {0}, dir[5], ndir[2];
          int want[5][SBR_MAX_HI], nwant[2][SBR_MAX_NOISE];
          for (int e = 0; e < n_env; e++) {
            res[e] = int(rng() % 2);
            level = std::max(4, std::min(top - 4, level + int(rng() % 9) - 4));
            for (int k = 0; k < (res[e] ? ft.n_hi : ft.n_lo); k++) {
              int v = std::max(0, std::min(top, level + int(rng() % 7) - 3));
              if (bal) v &= ~1;  // balance values are even steps
              want[e][k] = v;
              values[e * SBR_MAX_HI + k] = v;
            }
          }
          for (int e = 0; e < n_noise; e++)
            for (int k = 0; k < ft.nq; k++) {
              int v = int(rng() % 3) + (frame % 20);
              v = std::min(ntop, bal ? v & ~1 : v);
              nwant[e][k] = v;
              nvalues[e * SBR_MAX_NOISE + k] = v;
            }
          sbrCodeEnvelope(values, res, &env, dir, bal, n_env, bal, force);
          sbrCodeEnvelope(nvalues, nullptr, &noise, ndir, bal, n_noise, bal, force);
          if (force) {
            ASSERT_EQ(dir[0], 0) << "a self-contained element starts along frequency";
            ASSERT_EQ(ndir[0], 0);
            forced++;
          }
          for (int e = 0; e < n_env; e++) {
            times += dir[e];
            int got[SBR_MAX_HI];
            de.decode(&values[e * SBR_MAX_HI], res[e], dir[e], mul, got);
            for (int k = 0; k < de.n(res[e]); k++)
              ASSERT_EQ(got[k], want[e][k]) << "frame " << frame << " env " << e << " band " << k << " res " << res[e]
                                             << " time " << dir[e] << " bal " << bal << " amp " << amp;
          }
          for (int e = 0; e < n_noise; e++) {
            int got[SBR_MAX_HI];
            dn.decode(&nvalues[e * SBR_MAX_NOISE], 1, ndir[e], mul, got);
            for (int k = 0; k < ft.nq; k++) ASSERT_EQ(got[k], nwant[e][k]) << "noise frame " << frame << " band " << k;
          }
          sbrCodeEnvFrameDone(&env, dir[0]);
        }
        EXPECT_GT(times, 100) << "time coding is taken where it is cheaper";
        EXPECT_GT(forced, 10);
      }
  }
  EXPECT_TRUE(odd && even);
}

// The first envelope of a frame goes along time only when its time cost times the weight
// 1 + 0.3 + 0.3 x (frames in a row whose first envelope went along time) is below its
// frequency cost; the noise coder opens with the same weights and its counter stays 0.
// At 3.0 dB an even envelope [v, v, v, v] costs 6 + 3 along frequency and 6 along time
// after [v+1, v+1, v, v]; that one costs 10 along frequency and 8 along time after it.
// Noise [v, v] costs 5 + 1 along frequency and 2 + 3 along time after [v-1, v+1].
TEST(SbrDeltaCoding, FirstEnvelopeWeights) {
  SbrFreqTables ft{};
  ft.n_hi = 4;
  ft.n_lo = 2;
  ft.nq = 2;
  SbrCodeEnv env, noise;
  SbrHuffSet hs;
  sbrCodeEnvOpen(&env, &noise, &ft, 9830, 9830);
  ASSERT_EQ(sbrHuffmanTablesInit(&hs, &env, &noise, 1), 0);
  struct Step {
    bool is_noise, force;
    std::vector<int32_t> values;
    int dir;
    const char *why;
  };
  const Step steps[] = {
      {false, true, {11, 11, 10, 10}, 0, "a header frame starts along frequency"},
      {false, false, {10, 10, 10, 10}, 1, "9 against 6 x 1.3"},
      {false, false, {11, 11, 10, 10}, 0, "10 against 8 x 1.6 after one time-coded frame"},
      {false, false, {10, 10, 10, 10}, 1, "a frequency-coded frame sets the weight back to 1.3"},
      {false, false, {11, 11, 10, 10}, 0, "10 against 8 x 1.6"},
      {true, true, {9, 11}, 0, "noise: a header frame starts along frequency"},
      {true, false, {10, 10}, 0, "noise: 6 against 5 x 1.3"},
  };
  for (const Step &st : steps) {
    int32_t v[SBR_MAX_HI] = {0}, res[1] = {1}, dir[1] = {-1};
    std::copy(st.values.begin(), st.values.end(), v);
    sbrCodeEnvelope(v, res, st.is_noise ? &noise : &env, dir, 0, 1, 0, st.force);
    EXPECT_EQ(dir[0], st.dir) << st.why;
    sbrCodeEnvFrameDone(st.is_noise ? &noise : &env, dir[0]);
  }
}

// Missing harmonics and the noise floor on quotas set by hand, frame by frame: a tone in one
// QMF band (quota 48.8, nothing in its source band) of a band inside the range; each row runs
// its frames on a fresh state and judges the last. The transient of a frame is at time slot t
// (border 4 + t); the frames have one fixed envelope, borders 0 and 16.
TEST(SbrTonality, HarmonicsCompensationAndNoiseFloor) {
  const SbrFreqTables ft = tablesOf(44100, 12, 9, 2, 2);
  const int band = ft.n_hi / 2;
  SbrFrameInfo fi{};
  fi.n_env = 1;
  fi.borders[1] = 16;
  fi.freq_res[0] = 1;
  fi.short_env = -1;
  ASSERT_EQ(sbrFrameInfoFinish(&fi), 0);
  struct Frame {
    bool tone;
    int transient;  // time slot, -1 none
  };
  struct Row {
    std::vector<Frame> frames;
    int harmonic, comp_below, comp_above;
    const char *why;
  };
  const Row rows[] = {
      {{{true, -1}}, 1, 0, 0, "flagged in the frame that detects it; no compensation for a new tone"},
      {{{true, -1}, {true, -1}}, 1, -2, 2, "seen before: a neighbour far less tonal is compensated"},
      {{{true, 10}}, 1, -2, 2, "a new tone after a transient before the last border (14 < 16)"},
      {{{false, 4}, {true, -1}}, 1, -2, 2, "the previous frame's transient 8 slots before this frame"},
      {{{false, 3}, {true, -1}}, 1, 0, 0, "the previous frame's transient 9 slots before this frame"},
  };
  for (const Row &r : rows) {
    SbrTonality t;
    ASSERT_EQ(sbrTonalityOpen(&t, &ft, 44100, 0, 6, 4, 2), 0);
    SbrTonalityOut out;
    for (const Frame &f : r.frames) {
      std::memset(t.quota, 0, sizeof(t.quota));
      std::memset(t.band_nrg, 0, sizeof(t.band_nrg));
      if (f.tone) t.quota[0][ft.hi[band]] = t.quota[1][ft.hi[band]] = 100000;
      const SbrTransientInfo ti{f.transient < 0 ? 0 : f.transient, f.transient >= 0};
      sbrTonalityCorrection(&t, &fi, &ti, &ft, &out);
    }
    EXPECT_EQ(out.harmonic[band], r.harmonic) << r.why;
    EXPECT_EQ(out.compensation[band - 1], r.comp_below) << r.why;
    EXPECT_EQ(out.compensation[band + 1], r.comp_above) << r.why;
  }
  // the noise floor: four frames of one level through the smoothing filter (oldest to newest
  // 0.0586, 0.2, 0.3414, 0.4), the level limited to the tuning's maximum (-3: 0.5 in Q29)
  for (const auto &[quota, max_level, level] : {std::tuple{0, 6, 0}, std::tuple{100, -3, 0x10000000}}) {
    SbrTonality t;
    ASSERT_EQ(sbrTonalityOpen(&t, &ft, 44100, 0, max_level, 4, 2), 0);
    SbrTonalityOut out;
    int32_t first = 0;
    for (int f = 0; f < 4; f++) {
      for (auto &q : t.quota) std::fill(std::begin(q), std::end(q), quota);
      const SbrTransientInfo ti{0, 0};
      sbrTonalityCorrection(&t, &fi, &ti, &ft, &out);
      if (f == 0) first = out.noise[0];
    }
    EXPECT_NEAR(double(first) / out.noise[0], 0.4, 1e-3) << "the newest level weighs 0.4";
    if (level) {
      EXPECT_NEAR(out.noise[0], level, level / 1000) << "limited";
    }
  }
  // noise values from the quarter log2 rounded down: 0x68000000 is 4 log2 - 124 = -1.2, so -2
  int32_t noise = 0x68000000, q = 0;
  sbrQuantiseNoise(&noise, 1, &q);
  EXPECT_EQ(q, 5);
}

// An element larger than the payload: the writer stops at the capacity (nothing beyond the
// buffer is touched), the refused bits are counted, and the element's true size is
// reported, so that the driver can tell that it did not fit.
TEST(SbrElementWriter, ElementAboveThePayloadCapacityIsRefusedNotOverrun) {
  const SbrFreqTables ft = searchTables(32000, -1);
  const SbrBook *book = sbrBook(1, 0, 0, 0);
  int longest = 0;
  for (int i = 0; i < 2 * book->lav + 1; i++)
    if (book->len[i] > book->len[longest]) longest = i;
  SbrChannelData ch[2];
  for (SbrChannelData &c : ch) {
    std::memset(&c, 0, sizeof(c));
    c.fi.frame_class = FIXFIX;
    c.fi.n_env = 4;
    for (int i = 0; i <= 4; i++) c.fi.borders[i] = 4 * i;
    for (int i = 0; i < 4; i++) c.fi.freq_res[i] = 1;
    c.fi.short_env = -1;
    ASSERT_EQ(sbrFrameInfoFinish(&c.fi), 0);
    c.amp_res = 1;
    for (int e = 0; e < 4; e++)
      for (int k = 0; k < ft.n_hi; k++) c.env[e * SBR_MAX_HI + k] = k ? longest - book->lav : 40;
  }
  std::vector<uint8_t> buf(SBR_PAYLOAD_BYTES + 16, 0xA5);
  AacBitBuf bb;
  sbrPayloadBegin(buf.data(), &bb, 0);
  const int32_t counted = sbrCountChannelPairBits(buf.data(), &bb, &ch[0], &ch[1], &ft, 0);
  EXPECT_EQ(aacBitBufCount(&bb), 4) << "counting leaves the buffer as it was";
  EXPECT_EQ(bb.overflow, 0u);
  const int32_t bits = sbrWriteChannelPairElement(buf.data(), &bb, &ch[0], &ch[1], &ft, 0);
  EXPECT_EQ(bits, counted);
  EXPECT_GT(bits + 4, 8 * SBR_PAYLOAD_BYTES);
  EXPECT_GT(bb.overflow, 0u);
  EXPECT_LE(aacBitBufCount(&bb), 8 * SBR_PAYLOAD_BYTES);
  for (size_t i = SBR_PAYLOAD_BYTES; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xA5) << "byte " << i;
}

// The parametric-stereo bytes in the extended data: a size below 15 in 4 bits, from 15 on
// as 15 and the rest in 8 bits, the bits as the writer made them, zero-padded to bytes.
TEST(SbrElementWriter, ExtendedDataSizeEscape) {
  const SbrFreqTables ft = tablesOf(44100, 12, 9, 2, 2);
  SbrChannelData ch;
  std::memset(&ch, 0, sizeof(ch));
  ch.fi.frame_class = FIXFIX;
  ch.fi.n_env = 1;
  ch.fi.borders[1] = 16;
  ch.fi.freq_res[0] = 1;
  ch.fi.short_env = -1;
  ASSERT_EQ(sbrFrameInfoFinish(&ch.fi), 0);
  uint8_t ps[40];
  for (int i = 0; i < 40; i++) ps[i] = uint8_t(0x5A + 7 * i);
  for (int ps_bits : {1, 14 * 8, 14 * 8 + 1, 15 * 8, 30 * 8 - 3}) {
    std::vector<uint8_t> buf(SBR_PAYLOAD_BYTES, 0);
    AacBitBuf bb;
    aacBitBufOpen(&bb, SBR_PAYLOAD_BYTES, 0);
    const int32_t bits = sbrWriteSingleChannelElement(buf.data(), &bb, &ch, &ft, ps, ps_bits);
    const int bytes = (ps_bits + 7) / 8;
    const int head = bits - 8 * bytes - (bytes < 15 ? 5 : 13);  // the element up to the extended data
    auto bit = [&](int p) { return (buf[size_t(p >> 3)] >> (7 - (p & 7))) & 1; };
    auto get = [&](int p, int n) {
      int v = 0;
      for (int i = 0; i < n; i++) v = 2 * v + bit(p + i);
      return v;
    };
    ASSERT_EQ(get(head, 1), 1) << ps_bits;
    if (bytes < 15) {
      EXPECT_EQ(get(head + 1, 4), bytes) << ps_bits;
    } else {
      EXPECT_EQ(get(head + 1, 4), 15) << ps_bits;
      EXPECT_EQ(get(head + 5, 8), bytes - 15) << ps_bits;
    }
    const int data = head + (bytes < 15 ? 5 : 13);
    for (int i = 0; i < ps_bits; i++) ASSERT_EQ(bit(data + i), (ps[i >> 3] >> (7 - (i & 7))) & 1) << ps_bits << " bit " << i;
    for (int i = ps_bits; i < 8 * bytes; i++) ASSERT_EQ(bit(data + i), 0) << ps_bits << " pad bit " << i;
    EXPECT_EQ(bits, data + 8 * bytes);
  }
}

namespace {

struct PsBits {
  const uint8_t *p;
  int pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++, pos++) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
  }
};

}  // namespace

TEST(PsWriter, HeaderRepetitionDirectionsAndQuantisation) {
  PsEncoder ps;
  ASSERT_EQ(PsEncoderOpen(&ps, 0), 0);
  PsResetHeaderFlagForTest();
  const int nb = ps.n_bands;
  ASSERT_EQ(nb, 20);
  // thresholds: exactly on the first step quantises to 0; the extremes of the coherence
  for (int b = 0; b < nb; b++) {
    ps.iid[b] = b % 3 == 0 ? iidQuantLeft[0] : (b % 3 == 1 ? iidQuantRight[0] : 1 << 23);
    ps.icc[b] = 0x7FFFFFFF;
  }
  // the first header of the process goes out even without the independent flag; with all
  // indices 0 neither parameter follows
  int32_t bits = PsWriteData(&ps, 0);
  {
    PsBits r{ps.area};
    EXPECT_EQ(r.get(2), 2u);  // extension identifier
    EXPECT_EQ(r.get(1), 1u);  // header
    EXPECT_EQ(r.get(1), 0u);  // IID off: every index 0
    EXPECT_EQ(r.get(1), 0u);  // ICC off
    EXPECT_EQ(r.get(1), 0u);  // no extension
    EXPECT_EQ(r.get(1), 0u);  // frame class
    r.get(2);
    EXPECT_EQ(r.pos, bits) << "nothing follows the envelope count when both are off";
  }
  EXPECT_EQ(PsWriteData(&ps, 0), -1) << "the buffer still holds the last payload";
  aacBitBufOpen(&ps.bb, PS_PAYLOAD_AREA, 0);

  // a real image: left-heavy bands and falling coherence
  for (int b = 0; b < nb; b++) {
    ps.iid[b] = iidQuantLeft[b % 7] + 1;
    ps.icc[b] = b < 10 ? iccQuant[b % 8] : int32_t(0x80000000);
  }
  bits = PsWriteData(&ps, 1);
  {
    PsBits r{ps.area};
    r.get(2);
    EXPECT_EQ(r.get(1), 1u) << "an independent frame carries the header";
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.get(3), 1u);  // 20 bands
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.get(3), 1u);
    r.get(1);
    r.get(1);
    EXPECT_EQ(r.get(2), 1u);  // one envelope
    EXPECT_EQ(r.get(1), 0u) << "IID along frequency";
    int idx[20], prev = 0;
    for (int b = 0; b < nb; b++) {
      uint32_t v = 0;
      int found = -1;
      for (int len = 1; len <= 20 && found < 0; len++) {
        v = (v << 1) | r.get(1);
        for (int i = 0; i < 29; i++)
          if (aBookPsIidFreqLength[i] == len && aBookPsIidFreqCode[i] == v) found = i;
      }
      ASSERT_GE(found, 0);
      idx[b] = prev + found - 14;
      prev = idx[b];
      EXPECT_EQ(idx[b], b % 7 + 1) << "IID band " << b;
    }
    EXPECT_EQ(r.get(1), 0u) << "ICC along frequency";
    prev = 0;
    for (int b = 0; b < nb; b++) {
      uint32_t v = 0;
      int found = -1;
      for (int len = 1; len <= 16 && found < 0; len++) {
        v = (v << 1) | r.get(1);
        for (int i = 0; i < 15; i++)
          if (aBookPsIccFreqLength[i] == len && aBookPsIccFreqCode[i] == v) found = i;
      }
      ASSERT_GE(found, 0);
      prev += found - 7;
      EXPECT_EQ(prev, b < 10 ? b % 8 : 7) << "ICC band " << b;
    }
    EXPECT_EQ(r.pos, bits);
  }
  // the same parameters again, not independent: identifier, header flag 0, class, count 0
  aacBitBufOpen(&ps.bb, PS_PAYLOAD_AREA, 0);
  EXPECT_EQ(PsWriteData(&ps, 0), 6);
  EXPECT_EQ(ps.area[0] >> 2, 0x20);
  // a tie codes along frequency: IID indices 1 everywhere, then 0, 0, 1, ... costs 1 + 1 + 3 + 17
  // bits along frequency and 2 + 2 + 18 along time
  for (int b = 0; b < nb; b++) {
    ps.iid[b] = iidQuantLeft[0] + 1;
    ps.icc[b] = 0x7FFFFFFF;
  }
  aacBitBufOpen(&ps.bb, PS_PAYLOAD_AREA, 0);
  PsWriteData(&ps, 1);
  ps.iid[0] = ps.iid[1] = 1 << 23;
  aacBitBufOpen(&ps.bb, PS_PAYLOAD_AREA, 0);
  EXPECT_EQ(PsWriteData(&ps, 0), 6 + 1 + 22);
  PsBits t{ps.area};
  t.get(2);
  EXPECT_EQ(t.get(1), 0u) << "no header";
  t.get(1);
  EXPECT_EQ(t.get(2), 1u);
  EXPECT_EQ(t.get(1), 0u) << "IID along frequency on a tie";
}

// Channels in quadrature (right = i x left): the cross product's real part is 0, its magnitude
// the powers'. Fine bands 12 to 19 take the magnitude, the ten coarse bands the real part.
TEST(PsEstimate, CoherenceOfChannelsInQuadrature) {
  std::vector<int16_t> q(4 * 32 * 64), hybrid(PS_HYBRID_BYTES / 2);
  int16_t *rows[4][32];  // left real, left imaginary, right real, right imaginary
  for (int p = 0; p < 4; p++)
    for (int l = 0; l < 32; l++) rows[p][l] = &q[size_t(p * 32 + l) * 64];
  for (const auto &[flags, band, icc] :
       {std::tuple{0, 19, 1.0}, {0, 12, 1.0}, {PS_MODE_COARSE, 9, 0.0}, {PS_MODE_COARSE, 6, 0.0}}) {
    PsEncoder ps;
    ASSERT_EQ(PsEncoderOpen(&ps, flags), 0);
    for (int f = 0; f < 2; f++) {  // the window spans the previous frame's second half
      for (int p = 0; p < 4; p++) std::fill_n(rows[p][0], 32 * 64, int16_t(p == 0 || p == 3 ? 1000 : 0));
      int32_t ls = 0, rs = 0;
      PsEncoderEstimate(&ps, rows[1], rows[0], rows[3], rows[2], &ls, &rs, hybrid.data());
    }
    EXPECT_NEAR(ps.icc[band] / 2147483648.0, icc, 0.01) << "mode " << flags << ", band " << band;
  }
}

// The first envelope band leaves out its lowest QMF band when it is wider than one band (high
// resolution): energy there alone gives value 0, energy in the next QMF band does not.
TEST(SbrEnvelope, FirstBandLeavesOutItsLowestQmfBand) {
  SbrFreqTables ft{};
  bool found = false;
  for (int start = 0; start < 16 && !found; start++)
    for (int stop = 0; stop < 14 && !found; stop++) {
      SbrHeaderData h{};
      h.amp_res = 1;
      h.start_freq = start;
      h.stop_freq = stop;
      h.freq_scale = 2;
      h.alter_scale = 1;
      h.noise_bands = 2;
      found = sbrFreqTablesUpdate(&h, 48000, &ft) == 0 && ft.hi[1] - ft.hi[0] == 2;
    }
  ASSERT_TRUE(found);
  SbrFrameInfo fi{};
  fi.n_env = 1;
  fi.borders[1] = 16;
  fi.freq_res[0] = 1;
  fi.short_env = -1;
  for (int k : {0, 1}) {
    static int32_t energy[SBR_ENERGY_ROWS][64];
    std::memset(energy, 0, sizeof(energy));
    int32_t *rows[SBR_ENERGY_ROWS];
    for (int s = 0; s < SBR_ENERGY_ROWS; s++) {
      energy[s][ft.hi[0] + k] = 1 << 28;
      rows[s] = energy[s];
    }
    int32_t out[SBR_MAX_ENV * SBR_MAX_HI] = {0};
    sbrEstimateEnvelope(rows, 0, nullptr, 0, &fi, &ft, nullptr, nullptr, nullptr, nullptr, 1, 0, 0, out, nullptr);
    if (k == 0) {
      EXPECT_EQ(out[0], 0);
    } else {
      EXPECT_GT(out[0], 0);
    }
  }
}

// A coupled pair's balance steps from the two channels' quarter log2 values, each rounded
// down: energies 3240000 and 1200000 (1.43 octaves apart) are -38 and -44 quarters, so the
// balance is (6 + 2) / 4 = 2 steps up, not the 1 that the exact ratio rounds to.
TEST(SbrEnvelope, CoupledBalanceFromQuarterLogs) {
  const SbrFreqTables ft = tablesOf(44100, 12, 9, 2, 2);
  SbrFrameInfo fi{};
  fi.n_env = 1;
  fi.borders[1] = 16;
  fi.freq_res[0] = 1;
  fi.short_env = -1;
  static int32_t left[SBR_ENERGY_ROWS][64], right[SBR_ENERGY_ROWS][64];
  int32_t *rl[SBR_ENERGY_ROWS], *rr[SBR_ENERGY_ROWS];
  for (int s = 0; s < SBR_ENERGY_ROWS; s++) {
    std::fill(std::begin(left[s]), std::end(left[s]), 3240000);
    std::fill(std::begin(right[s]), std::end(right[s]), 1200000);
    rl[s] = left[s];
    rr[s] = right[s];
  }
  int32_t level[SBR_MAX_ENV * SBR_MAX_HI] = {0}, balance[SBR_MAX_ENV * SBR_MAX_HI] = {0};
  sbrEstimateEnvelope(rl, 0, rr, 0, &fi, &ft, nullptr, nullptr, nullptr, nullptr, 1, 0, 1, level, balance);
  EXPECT_EQ(balance[1], 12 + 2);
}
