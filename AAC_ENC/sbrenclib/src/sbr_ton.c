/* Tonality of the input and of the band the decoder patches in, and from it the
 * inverse-filtering levels, the missing harmonics and the noise floor of each frame. */
#include <stdlib.h>
#include <string.h>

#include "aac_intrinsics.h"
#include "aac_math.h"
#include "aac_sbr_int.h"

/* Unit of the Q11 ratios used below: quotas, the diff ratios of the harmonic detector and the
   noise-floor terms all treat 2048 as 1.0, so 40960 is 20.0 and 2580 about 1.26. */
#define Q11_ONE 2048
#define TONAL_EMPTY 208064 /* measure of a band without content: no noise is added */

/* Borders for region_of on the smoothed original and patched tonality values; kInvfTable is
   indexed [patched region][original region], and kInvfNrgCorr lowers the mode by up to 4 when the
   band energy falls in a low region. */
static const int32_t kInvfOrigSteps[4] = {0, 3, 7, 10};
static const int32_t kInvfSbrSteps[4] = {1, 10, 14, 19};
static const int32_t kInvfNrgBorders[4] = {25, 30, 35, 40};
static const int8_t kInvfTable[5][5] = {{2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
static const int8_t kInvfTableTran[5][5] = {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}};
static const int32_t kInvfNrgCorr[5] = {-4, -3, -2, -1, 0};
/* Weights of the three-frame tonality history, oldest first; they sum to 1.0 in Q31, so the
   smoothed value keeps the scale of a single frame's mean. */
static const int32_t kInvfSmooth[3] = {268435456, 805306368, 1073741824}; /* 0.125, 0.375, 0.5 */
/* Weights of the four-deep noise-floor history, oldest first; they sum to about 1.0 in Q31, with
   the newest level weighted about 0.4. */
static const int32_t kNfSmooth[4] = {125796680, 429496730, 733196800, 858993459};

#define qlog(x) aacQuarterLog2(x)

int sbrTonalityOpen(SbrTonality *t, const SbrFreqTables *ft, int32_t sbr_rate, int32_t noise_offset,
                    int32_t noise_max_level, int32_t invf_mode, int32_t mh_mode) {
  memset(t, 0, sizeof(*t));
  /* A nonzero return means the source map could not be built; t is then left zeroed. */
  if (sbrBuildSourceIndex(ft, sbr_rate, t->src)) return 1;
  int32_t first = ft->kx;
  /* The analysed range must start low enough to include every band the decoder copies from, so
     first_band may fall below kx. */
  for (int32_t k = ft->kx; k < ft->k2; k++)
    if (t->src[k] >= 0 && t->src[k] < first) first = t->src[k];
  t->first_band = first;
  t->stop_band = ft->k2;
  /* 2^(level / 3) in Q29 and 2^(offset / 3) in Q31, both saturating */
  int32_t lvl = noise_max_level;
  t->noise_max_level = lvl >= 6 ? AAC_MAX_32 : aacPow2xy(lvl - 6, 3);
  t->noise_offset_factor = noise_offset >= 0 ? AAC_MAX_32 : aacPow2xy(noise_offset, 3);
  /* The noise floor only weights in the patched-to-original tonality ratio when the
     inverse-filtering mode exceeds this level. */
  t->invf_setting = 2;
  t->mh_mode = mh_mode;
  /* Inverse-filtering modes are only computed for mode 4; otherwise sbrTonalityCorrection reports
     mode 0 for every noise band. */
  t->invf_detect = invf_mode == 4;
  for (int32_t i = 0; i < SBR_MAX_NOISE; i++) t->invf_mode_prev[i] = 0;
  return 0;
}

/* Q11 quota of the predictable to the unpredictable energy of a second-order predictor
 * over the slots of one estimate (covariance method), with 64-bit correlations. */
static int32_t band_quota(const int32_t *xr, const int32_t *xi, int32_t n, int64_t *energy) {
  /* Accumulates the auto- and cross-correlations at lags 0 to 2 over n slots; x must hold n + 2
     samples, with the two lag samples in front. */
  int64_t r00 = 0, r11 = 0, r22 = 0, r01r = 0, r01i = 0, r02r = 0, r02i = 0, r12r = 0, r12i = 0;
  for (int32_t j = 2; j < n + 2; j++) {
    int64_t ar = xr[j], ai = xi[j], br = xr[j - 1], bi = xi[j - 1], cr = xr[j - 2], ci = xi[j - 2];
    r00 += ar * ar + ai * ai;
    r11 += br * br + bi * bi;
    r22 += cr * cr + ci * ci;
    r01r += ar * br + ai * bi; /* x[n] conj(x[n-1]) */
    r01i += ai * br - ar * bi;
    r02r += ar * cr + ai * ci;
    r02i += ai * cr - ar * ci;
    r12r += br * cr + bi * ci;
    r12i += bi * cr - br * ci;
  }
  *energy = r00;
  /* Too little energy for a meaningful prediction counts as no tonality; energy is still reported. */
  if (r00 < 16 || r11 < 1 || r22 < 1) return 0;
  /* common normalisation to 18 bits keeps the triple products inside 64 bits */
  int64_t mx = r00 > r11 ? r00 : r11;
  if (r22 > mx) mx = r22;
  int32_t sh = 0;
  while ((mx >> sh) >= ((int64_t)1 << 18)) sh++;
  int64_t a00 = r00 >> sh, a11 = r11 >> sh, a22 = r22 >> sh;
  int64_t c1r = r01r >> sh, c1i = r01i >> sh, c2r = r02r >> sh, c2i = r02i >> sh, dr = r12r >> sh, di = r12i >> sh;
  if (a11 < 1 || a22 < 1 || a00 < 1) return 0;
  int64_t det = a11 * a22 - (dr * dr + di * di);
  int64_t num, den;
  /* The determinant counts as singular when it is at most 1/4096 of a11 * a22. */
  if (det <= ((a11 * a22) >> 12)) {
    /* nearly singular: one tap predicts as well as two */
    num = c1r * c1r + c1i * c1i;
    den = a00 * a11 - num;
  } else {
    /* Re(r12 r01 conj(r02)) */
    int64_t pr = dr * c1r - di * c1i, pi = dr * c1i + di * c1r;
    int64_t re = pr * c2r + pi * c2i;
    num = a22 * (c1r * c1r + c1i * c1i) + a11 * (c2r * c2r + c2i * c2i) - 2 * re;
    den = a00 * det - num;
  }
  /* A non-positive residual means a fully predictable band, reported as the largest quota. */
  if (num <= 0) return 0;
  if (den <= 0) return AAC_MAX_32;
  /* Scaling num below 2^51 keeps num * 2048 inside 64 bits; den can reach zero through the same
     shifts, hence the second check. For example num = 3 and den = 1 give 6144, a quota of 3.0. */
  while (num >= ((int64_t)1 << 51)) {
    num >>= 1;
    den >>= 1;
  }
  if (den <= 0) return AAC_MAX_32;
  return sat32(num * Q11_ONE / den);
}

void sbrTonalityAnalyse(SbrTonality *t, int16_t *const *re, int16_t *const *im, int32_t qmf_scale) {
  /* The two lag samples were stored at the previous frame's QMF scale; d brings them to this
     frame's scale before they are joined with the new slots. */
  int32_t d = qmf_scale - t->lag_scale;
  int32_t xr[SBR_QMF_SLOTS + 2], xi[SBR_QMF_SLOTS + 2];
  for (int32_t k = 0; k < SBR_QMF_BANDS; k++) {
    /* Bands outside the analysed range get zero quota and energy, which later reads treat as no
       tonality. */
    if (k < t->first_band || k >= t->stop_band) {
      t->quota[0][k] = t->quota[1][k] = 0;
      t->band_nrg[0][k] = t->band_nrg[1][k] = 0;
      continue;
    }
    for (int32_t j = 0; j < 2; j++) {
      xr[j] = sat16(L_shl(t->lag_re[j][k], d));
      xi[j] = sat16(L_shl(t->lag_im[j][k], d));
    }
    for (int32_t l = 0; l < SBR_QMF_SLOTS; l++) {
      xr[l + 2] = re[l][k];
      xi[l + 2] = im[l][k];
    }
    /* Estimate e covers slots 16e to 16e + 15 and takes its two lag samples from the slots before
       them, so estimate 1 uses slots 14 and 15 as history. */
    for (int32_t e = 0; e < SBR_ESTIMATES; e++) {
      int64_t nrg;
      t->quota[e][k] = band_quota(xr + 16 * e, xi + 16 * e, 16, &nrg);
      /* mean slot energy of the unscaled signal */
      t->band_nrg[e][k] = sat32(LL_shr(nrg / 16, 2 * qmf_scale));
    }
    /* The last two slots of each band become the lag samples of the next frame. */
    for (int32_t j = 0; j < 2; j++) {
      t->lag_re[j][k] = re[SBR_QMF_SLOTS - 2 + j][k];
      t->lag_im[j][k] = im[SBR_QMF_SLOTS - 2 + j][k];
    }
  }
  t->lag_scale = qmf_scale;
}

/* Counts the leading steps that v reaches: with steps {0, 3, 7, 10}, v = 5 gives 2, any negative v
   gives 0 and v of 10 or more gives n. */
static int32_t region_of(int32_t v, const int32_t *steps, int32_t n) {
  int32_t r = 0;
  while (r < n && v >= steps[r]) r++;
  return r;
}

static void inverse_filtering(SbrTonality *t, const SbrFreqTables *ft, int32_t transient, int32_t *invf) {
  /* Each noise band averages the quotas of all its QMF bands and estimates; the patched side only
     counts bands that have a source, so a band without one lowers n but not ns. */
  for (int32_t b = 0; b < ft->nq; b++) {
    int64_t orig = 0, sbr = 0, nrg = 0;
    int32_t n = 0, ns = 0;
    for (int32_t k = ft->noise[b]; k < ft->noise[b + 1]; k++)
      for (int32_t e = 0; e < SBR_ESTIMATES; e++) {
        orig += t->quota[e][k];
        nrg += t->band_nrg[e][k];
        n++;
        if (t->src[k] >= 0) {
          sbr += t->quota[e][t->src[k]];
          ns++;
        }
      }
    int32_t m_orig = n ? (int32_t)(orig / n) : 0, m_sbr = ns ? (int32_t)(sbr / ns) : 0;
    int32_t m_nrg = n ? (int32_t)(nrg / n) : 0;
    /* Three-frame history per noise band, newest at index 2 with weight 0.5. */
    for (int32_t h = 0; h < 2; h++) {
      t->invf_hist_orig[h][b] = t->invf_hist_orig[h + 1][b];
      t->invf_hist_sbr[h][b] = t->invf_hist_sbr[h + 1][b];
    }
    t->invf_hist_orig[2][b] = m_orig;
    t->invf_hist_sbr[2][b] = m_sbr;
    int64_t so = 0, ss = 0;
    for (int32_t h = 0; h < 3; h++) {
      so += (int64_t)t->invf_hist_orig[h][b] * kInvfSmooth[h];
      ss += (int64_t)t->invf_hist_sbr[h][b] * kInvfSmooth[h];
    }
    int32_t v_orig = (3 * qlog(sat32(so >> 31)) + 240) / 4;
    int32_t v_sbr = (3 * qlog(sat32(ss >> 31)) + 240) / 4;
    int32_t v_nrg = (3 * qlog(m_nrg) + 576) / 8;
    /* hysteresis: the region of the previous frame widens by one step on each side */
    int32_t so_steps[4], ss_steps[4];
    memcpy(so_steps, kInvfOrigSteps, sizeof(so_steps));
    memcpy(ss_steps, kInvfSbrSteps, sizeof(ss_steps));
    /* Previous regions {0, 3, 7, 10} at region 2 become {0, 2, 8, 10}, so the value now stays in
       region 2 anywhere from 2 up to 7 instead of from 3 up to 6. */
    int32_t po = t->invf_prev_region_orig[b], ps = t->invf_prev_region_sbr[b];
    if (po < 4) so_steps[po] += 1;
    if (po > 0) so_steps[po - 1] -= 1;
    if (ps < 4) ss_steps[ps] += 1;
    if (ps > 0) ss_steps[ps - 1] -= 1;
    int32_t ro = region_of(v_orig, so_steps, 4), rs = region_of(v_sbr, ss_steps, 4);
    int32_t rn = region_of(v_nrg, kInvfNrgBorders, 4);
    /* The energy correction is negative or zero, so weak bands get a lower mode, clipped at 0. */
    int32_t mode = (transient ? kInvfTableTran : kInvfTable)[rs][ro] + kInvfNrgCorr[rn];
    invf[b] = mode < 0 ? 0 : mode;
    t->invf_prev_region_orig[b] = ro;
    t->invf_prev_region_sbr[b] = rs;
  }
}

/* geometric over arithmetic mean of the quotas of a band, Q31: the geometric mean from the
 * mean quarter log2, a power of two times 2^(-i/4) */
static int32_t flatness(const int32_t *q, const int8_t *src, int32_t lo, int32_t hi) {
  static const int32_t kQuarterSteps[4] = {32767, 27554, 23170, 19484}; /* 2^(-i/4), Q15 */
  int32_t n = hi - lo;
  /* A range of one band or less counts as fully flat. */
  if (n <= 1) return AAC_MAX_32;
  int64_t sum = 0;
  int32_t qsum = 0;
  for (int32_t k = lo; k < hi; k++) {
    int32_t v = src ? (src[k] >= 0 ? q[src[k]] : 0) : q[k];
    /* Quotas are clipped to at least 1 so their logarithm is defined. */
    v = v < 1 ? 1 : v;
    qsum += qlog(v);
    sum += v;
  }
  const int32_t e = qsum / n + 124; /* 4 log2 of the geometric mean, 0 or more */
  /* With e = 9 the step index is 3 and the shift 3: 19484 << 3 >> 15 gives 4, the truncated
     2^(9/4), about 4.76. */
  int64_t gm = ((int64_t)kQuarterSteps[(-e) & 3] << ((e + 3) >> 2)) >> 15, am = sum / n;
  if (gm >= am) return AAC_MAX_32;
  /* Both means shift together so the ratio is kept while am fits the 32-bit division, which
     returns a Q31 result below one. */
  while (am > 0x7FFFFFFF) {
    am >>= 1;
    gm >>= 1;
  }
  return aacFixDiv((int32_t)gm, (int32_t)am);
}

static void missing_harmonics(SbrTonality *t, const SbrFreqTables *ft, const SbrTransientInfo *tran,
                              const SbrFrameInfo *fi, SbrTonalityOut *out) {
  const int32_t nh = ft->n_hi;
  int32_t diff_of[SBR_ESTIMATES][SBR_MAX_HI], peak[SBR_MAX_HI], peak_pos[SBR_MAX_HI], peak_est[SBR_MAX_HI];
  int8_t det[SBR_MAX_HI];
  memset(det, 0, sizeof(det));
  for (int32_t i = 0; i < nh; i++) {
    peak[i] = 0;
    peak_pos[i] = ft->hi[i];
    peak_est[i] = 0;
  }
  /* Detection runs once per estimate; det only ever gets set, so a band detected in either
     estimate counts, and the guide values carry the result of one estimate into the next and into
     the next frame. */
  for (int32_t e = 0; e < SBR_ESTIMATES; e++) {
    const int32_t *q = t->quota[e];
    int32_t *diff = diff_of[e];
    for (int32_t i = 0; i < nh; i++) {
      int32_t lo = ft->hi[i], hi = ft->hi[i + 1], mx = 0, ms = 0, pos = lo;
      for (int32_t k = lo; k < hi; k++) {
        if (q[k] > mx) {
          mx = q[k];
          pos = k;
        }
        int32_t s = t->src[k] >= 0 ? q[t->src[k]] : 0;
        if (s > ms) ms = s;
      }
      /* The ratio of the band's peak quota to the strongest source quota, Q11; when the source is
         below 1.0 the peak alone is used. */
      diff[i] = ms >= Q11_ONE ? (int32_t)((int64_t)mx * Q11_ONE / ms) : mx;
      if (mx > peak[i]) {
        peak[i] = mx;
        peak_pos[i] = pos;
        peak_est[i] = e;
      }
    }
    for (int32_t i = 0; i < nh; i++) {
      int32_t lo = ft->hi[i], hi = ft->hi[i + 1], mx = 0;
      for (int32_t k = lo; k < hi; k++)
        if (q[k] > mx) mx = q[k];
      int d = 0;
      int32_t g = t->mh_guide_diff[i];
      /* Without a guide from the last detection a ratio above 20.0 is needed; with one, half the
         earlier ratio bounded to [2580, 40960]. */
      if (g == 0) {
        d = diff[i] > 40960;
      } else {
        int32_t thr = g / 2 > 2580 ? g / 2 : 2580;
        if (thr > 40960) thr = 40960;
        d = diff[i] > thr;
        if (!d) t->mh_guide_tone[i] = 2580;
      }
      if (!d && t->mh_guide_tone[i]) {
        int32_t tg = t->mh_guide_tone[i];
        /* A tone guide lowers the bar to a peak quota above 0.3 of the earlier tone, or above 2580
           for tones below 8607, at most 15.0. */
        int32_t thr = tg < 8607 ? 2580 : (int32_t)((int64_t)tg * 3 / 10);
        if (thr > 30720) thr = 30720;
        d = mx > thr;
      }
      /* A wide band with a strong peak is detected when the patched tonality is flat across it
         while the original is peaky. */
      if (!d && hi - lo > 1 && mx > 30720) {
        d = flatness(q, t->src, lo, hi) > 644245120 && flatness(q, 0, lo, hi) < 214748368;
      }
      if (!d && hi - lo == 1 && i + 1 < nh && mx > 30720) {
        d = diff[i + 1] < 137 || (i > 0 && diff[i - 1] < 137);
      }
      if (d) {
        det[i] = 1;
        /* The guide is stored as at least 1 because zero means no earlier detection. */
        t->mh_guide_diff[i] = diff[i] > 0 ? diff[i] : 1;
        t->mh_guide_tone[i] = mx;
      } else {
        t->mh_guide_diff[i] = 0;
        if (!t->mh_guide_tone[i] || mx <= 2580) t->mh_guide_tone[i] = 0;
      }
    }
  }
  /* of two detected neighbours with peaks less than two QMF bands apart only the stronger stays */
  for (int32_t i = 0; i + 1 < nh; i++)
    if (det[i] && det[i + 1] && peak_pos[i + 1] - peak_pos[i] < 2) {
      /* Pairs are scanned upward, so once the upper one is dropped it can no longer prune its own
         upper neighbour. */
      if (peak[i] >= peak[i + 1]) det[i + 1] = 0;
      else det[i] = 0;
    }
  memset(out->compensation, 0, sizeof(out->compensation));
  /* compensation stays only for harmonics that persist, unless a transient near this frame
   * re-starts them: one before this frame's last border, or the previous frame's less than
   * 9 time slots before this frame's first border (borders are lead-in + transient slot) */
  const int32_t first = fi->borders[0], last = fi->borders[fi->n_env];
  const int recent = (tran->flag && SBR_LEAD_IN + tran->pos < last) ||
                     (t->mh_prev_tran && first - (t->mh_prev_tran_border - SBR_TIME_SLOTS) < 9);
  for (int32_t i = 0; i < nh; i++) {
    if (!det[i] || (!recent && !t->mh_prev_detected[i])) continue;
    int32_t l = peak_pos[i], lo = ft->hi[i], hi = ft->hi[i + 1];
    const int32_t *q = t->quota[peak_est[i]], *diff = diff_of[peak_est[i]];
    /* The compensation step is the quarter-log of the neighbour's ratio offset by 80, rounded to
       whole steps and capped at 2; lower neighbours get negative values, upper ones positive. */
    int32_t c_lo = i > 0 ? (abs(qlog(diff[i - 1]) + 80) + 2) / 4 : 0;
    int32_t c_hi = i + 1 < nh ? (abs(qlog(diff[i + 1]) + 80) + 2) / 4 : 0;
    if (c_lo > 2) c_lo = 2;
    if (c_hi > 2) c_hi = 2;
    /* A peak in the lowest QMF band of its range compensates the undetected lower range when the
       adjacent band holds more than a fifth of the peak quota; the mirrored test covers the top
       edge. */
    if (l == lo && i > 0 && !det[i - 1] && l > 0 && (int64_t)q[l] / 5 < q[l - 1]) out->compensation[i - 1] = (int8_t)-c_lo;
    if (l == hi - 1 && i + 1 < nh && !det[i + 1] && l + 1 < SBR_QMF_BANDS && (int64_t)q[l] / 5 < q[l + 1])
      out->compensation[i + 1] = (int8_t)c_hi;
    /* For interior ranges this test runs after the edge tests and can set the same entries again. */
    if (i > 0 && i + 1 < nh) {
      /* a tone inside the range: a neighbour whose tonality falls short of this one's */
      const int32_t d38 = fixmul_q31(diff[i], 0x30000000);
      if (fixmul_q31(d38, diff[i - 1]) < Q11_ONE) out->compensation[i - 1] = (int8_t)-c_lo;
      if (fixmul_q31(d38, diff[i + 1]) < Q11_ONE) out->compensation[i + 1] = (int8_t)c_hi;
    }
  }
  for (int32_t i = 0; i < nh; i++) out->harmonic[i] = det[i];
  out->any_harmonic = 0;
  for (int32_t i = 0; i < nh; i++) out->any_harmonic |= out->harmonic[i];
  /* The detections, the transient flag and its border in slots are kept for the persistence test
     of the next frame. */
  memcpy(t->mh_prev_detected, det, sizeof(det));
  t->mh_prev_tran = tran->flag;
  t->mh_prev_tran_border = SBR_LEAD_IN + tran->pos;
}

static void noise_floor(SbrTonality *t, const SbrFreqTables *ft, const SbrFrameInfo *fi, const int32_t *invf,
                        int32_t any_harmonic, int32_t *noise) {
  const int32_t nn = fi->n_noise;
  for (int32_t env = 0; env < nn; env++) {
    /* With a single noise envelope both estimates are averaged; otherwise envelope env uses
       estimate env alone. */
    int32_t e0 = nn == 1 ? 0 : env, e1 = nn == 1 ? SBR_ESTIMATES : env + 1;
    for (int32_t b = 0; b < ft->nq; b++) {
      int64_t so = 0, ss = 0;
      int32_t mo = 0, ms = 0, n = 0;
      for (int32_t k = ft->noise[b]; k < ft->noise[b + 1]; k++) {
        int64_t o = 0, s = 0;
        for (int32_t e = e0; e < e1; e++) {
          o += t->quota[e][k];
          s += t->src[k] >= 0 ? t->quota[e][t->src[k]] : 0;
        }
        o /= e1 - e0;
        s /= e1 - e0;
        if (o > mo) mo = (int32_t)o;
        if (s > ms) ms = (int32_t)s;
        so += o;
        ss += s;
        n++;
      }
      int32_t in_m, src_m;
      if (n == 0) {
        in_m = src_m = TONAL_EMPTY;
      } else if (any_harmonic) {
        in_m = mo;
        src_m = ms;
      } else {
        in_m = (int32_t)(so / n);
        src_m = (int32_t)(ss / n);
      }
      /* Near-zero tonality on both sides marks the band as empty; otherwise both are floored at
         1.0 so the division below stays bounded. */
      if (in_m < 3 && src_m < 3) {
        in_m = src_m = TONAL_EMPTY;
      } else {
        if (in_m < Q11_ONE) in_m = Q11_ONE;
        if (src_m < Q11_ONE) src_m = Q11_ONE;
      }
      int32_t d;
      /* Only bands with inverse filtering above invf_setting and no harmonics weight in a quarter
         of the patched-to-original ratio, never below 1.0. */
      if (any_harmonic || invf[b] <= t->invf_setting) {
        d = Q11_ONE;
      } else {
        d = sat32((int64_t)src_m * Q11_ONE / in_m);
        d = fixmul_q31(d, 0x20000000); /* weight 0.25 */
        if (d < Q11_ONE) d = Q11_ONE;
      }
      /* the ratio can reach 1 and beyond: the safe division saturates instead of wrapping */
      int32_t lvl = aacSafeDiv(d / 4, in_m);
      lvl = fixmul_q31(lvl, t->noise_offset_factor);
      if (lvl > t->noise_max_level) lvl = t->noise_max_level;
      /* History is kept per envelope and noise band, so a change in the number of noise envelopes
         mixes values of different slots. */
      int32_t idx = env * SBR_MAX_NOISE + b;
      for (int32_t h = 0; h < 3; h++) t->nf_hist[h][idx] = t->nf_hist[h + 1][idx];
      t->nf_hist[3][idx] = lvl;
      int64_t acc = 0;
      for (int32_t h = 0; h < 4; h++) acc += (int64_t)t->nf_hist[h][idx] * kNfSmooth[h];
      noise[idx] = sat32(acc >> 31);
    }
  }
}

void sbrTonalityCorrection(SbrTonality *t, const SbrFrameInfo *fi, const SbrTransientInfo *tran,
                           const SbrFreqTables *ft, SbrTonalityOut *out) {
  /* Inverse filtering runs first because noise_floor reads its modes, and the harmonic pass before
     it supplies any_harmonic. */
  if (t->invf_detect) {
    inverse_filtering(t, ft, tran->flag, out->invf);
  } else {
    for (int32_t b = 0; b < ft->nq; b++) out->invf[b] = 0;
  }
  if (t->mh_mode == 2) {
    missing_harmonics(t, ft, tran, fi, out);
  } else {
    memset(out->harmonic, 0, sizeof(out->harmonic));
    memset(out->compensation, 0, sizeof(out->compensation));
    out->any_harmonic = 0;
  }
  noise_floor(t, ft, fi, out->invf, out->any_harmonic, out->noise);
}

void sbrQuantiseNoise(const int32_t *noise, int32_t n, int32_t *q) {
  for (int32_t i = 0; i < n; i++) {
    /* A higher noise level gives a smaller index: a quarter-log of 18 gives 0 and one of -102
       gives 30; the arithmetic shift floors negative results, which the clamp sets to 0. */
    int32_t v = (18 - qlog(noise[i])) >> 2;
    q[i] = v > 30 ? 30 : (v < 0 ? 0 : v);
  }
}

static int32_t nearest_step(int32_t v, const int32_t *steps, int32_t n) {
  /* Snaps the magnitude to the closest step, keeping the smaller step on a tie (3 gives 2), then
     restores the sign: -5 gives -4. */
  int32_t a = v < 0 ? -v : v, best = steps[0];
  for (int32_t i = 1; i < n; i++)
    if (abs(a - steps[i]) < abs(a - best)) best = steps[i];
  return v > 0 ? best : -best;
}

void sbrCoupleNoise(const int32_t *l, const int32_t *r, int32_t n, int32_t *level, int32_t *balance) {
  static const int32_t steps[5] = {0, 2, 4, 8, 12};
  for (int32_t i = 0; i < n; i++) {
    /* Each channel is halved before the sum so the mean cannot overflow; the offset 26 differs
       from the 18 of sbrQuantiseNoise. */
    int32_t v = (26 - qlog(L_add(l[i] >> 1, r[i] >> 1))) >> 2;
    level[i] = v > 30 ? 30 : (v < 0 ? 0 : v);
    /* The rounded quarter-log difference, clamped to ±30, is snapped to the balance steps and
       offset by 12, so equal channels give 12 and results span 0 to 24. */
    int32_t b = (qlog(l[i]) - qlog(r[i]) + 2) >> 2;
    if (b > 30) b = 30;
    if (b < -30) b = -30;
    balance[i] = 12 + nearest_step(b, steps, 5);
  }
}
