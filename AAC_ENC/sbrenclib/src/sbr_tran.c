/* Transient detection on the QMF slot energies of the SBR range, and the frame splitter
 * that decides whether a frame without a transient gets one or two fixed envelopes. */
#include <string.h>

#include "aac_intrinsics.h"
#include "aac_math.h"
#include "aac_sbr_int.h"

int32_t sbrSplitThreshold(int32_t frame_length, int32_t sbr_rate, int32_t std_rate, int32_t bit_rate) {
  (void)frame_length;
  int32_t x = sbr_rate > 0 ? 2048 * 10000 / sbr_rate - 100 : 1;
  if (x < 1) x = 1;
  int32_t thr = (int32_t)(7500000 / ((int64_t)x * x));
  if (bit_rate > 0) thr = (int32_t)((int64_t)std_rate * thr / bit_rate);
  return thr;
}

int sbrTransientDetectorOpen(SbrTransientDetector *d, int32_t frame_length, int32_t sbr_rate, int32_t std_rate,
                             int32_t bit_rate, int32_t threshold, int32_t low_band) {
  (void)threshold;
  memset(d, 0, sizeof(*d));
  d->split_threshold = sbrSplitThreshold(frame_length, sbr_rate, std_rate, bit_rate);
  d->window = sbr_rate / 12000;
  if (d->window < 2) d->window = 2;
  if (d->window > 4) d->window = 4; /* the look-ahead of the energy history */
  d->low_band = low_band;
  d->energy_scale = 30;
  d->prev_low_scale = 30;
  return 0;
}

void sbrTransientDetectorUpdateRate(SbrTransientDetector *d, int32_t frame_length, int32_t sbr_rate,
                                    int32_t std_rate, int32_t bit_rate) {
  d->split_threshold = sbrSplitThreshold(frame_length, sbr_rate, std_rate, bit_rate);
}

static int32_t isqrt64(uint64_t v) {
  uint64_t r = 0, bit = (uint64_t)1 << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return (int32_t)(r > 0x7FFFFFFF ? 0x7FFFFFFF : r);
}

/* the look-ahead offset in the energy history, whose index i holds QMF slot i - 16 of this
 * frame: the scan and the time slot of a transient start there */
#define SBR_SCAN_START 13

void sbrDetectTransient(int16_t *const *re, int16_t *const *im, int32_t qmf_scale, SbrTransientDetector *d,
                        int32_t first, int32_t stop, SbrTransientInfo *out) {
  int32_t w = stop - first;
  if (w < 1) w = 1;
  memcpy(d->energy, d->history, sizeof(d->history));
  memmove(d->measure, d->measure + 32, 16 * sizeof(int32_t));
  /* the new slots at the frame's exponent, the history at its own: bring both to the smaller
   * for this frame, and keep the history at the frame's own (a louder frame before must not
   * lower it for good) */
  int32_t scale = 2 * qmf_scale;
  int32_t common = scale < d->energy_scale ? scale : d->energy_scale;
  int32_t old_shift = d->energy_scale - common, new_shift = scale - common;
  if (old_shift)
    for (int32_t i = 0; i < 16; i++) d->energy[i] = L_shr(d->energy[i], old_shift);
  for (int32_t l = 0; l < 32; l++) {
    int64_t acc = 0;
    /* two squares of -32768 reach 2^31: sum them in 64 bits */
    for (int32_t k = first; k < stop; k++) acc += (int64_t)re[l][k] * re[l][k] + (int64_t)im[l][k] * im[l][k];
    d->energy[16 + l] = sat32(LL_shr(acc / w, new_shift));
    if (l >= 16) d->history[l - 16] = sat32(acc / w);
  }
  d->energy_scale = scale;

  /* a rise is measured against the running mean and deviation of the preceding slots, and
   * against a floor that follows the band count (1 / 2W in Q31 shifted by the exponent less 27:
   * 8 / W at the energies' scale), so that quiet passages trigger nothing */
  const int32_t n = d->window;
  const int32_t floor_thr = L_shl((w > 1 ? aacFixDiv(1, w) : AAC_MAX_32) >> 1, common - 27);
  for (int32_t i = 15; i < 47; i++) {
    int64_t sum = 0;
    for (int32_t j = i - 1 - n; j < i - 1; j++) sum += d->energy[j < 0 ? 0 : j];
    int64_t mean = sum / n, var = 0;
    for (int32_t j = i - 1 - n; j < i - 1; j++) {
      int64_t dv = ((int64_t)d->energy[j < 0 ? 0 : j] - mean) >> 4;
      var += dv * dv;
    }
    var /= n - 1;
    int64_t t = mean + ((int64_t)isqrt64((uint64_t)var) << 4);
    if (t < floor_thr) t = floor_thr;
    int64_t diff = ((int64_t)d->energy[i + 1] - d->energy[i - 1]) / 64;
    int32_t m;
    if (diff >= t || -diff >= t) {
      m = diff > 0 ? AAC_MAX_32 : (diff < 0 ? AAC_MIN_32 : 0); /* t is 0 on digital silence */
    } else {
      /* |diff| < t: scale both into 31 bits for the fractional division */
      int64_t tt = t, dd = diff;
      while (tt > 0x7FFFFFFF) {
        tt >>= 1;
        dd >>= 1;
      }
      m = aacFixDiv((int32_t)dd, (int32_t)tt);
    }
    d->measure[i] = m;
  }

  const int32_t arm_thr = (int32_t)(((int64_t)255 << 31) / (64 * w));
  const int32_t low_thr = (int32_t)(((int64_t)350 << 31) / (64 * w));
  out->flag = 0;
  out->pos = 0;
  /* from the look-ahead offset (QMF slot -3) each slot is judged once, with two slots of
   * look-ahead; the time slot is counted from the same offset */
  for (int32_t i = SBR_SCAN_START; i < SBR_SCAN_START + SBR_QMF_SLOTS; i++) {
    if (d->measure[i - 1] > arm_thr && d->measure[i] < arm_thr) d->armed = 1;
    if (d->measure[i] > d->maximum) d->maximum = d->measure[i];
    if (d->armed && d->measure[i] < low_thr && d->measure[i + 1] < d->maximum && d->measure[i + 2] < d->maximum) {
      out->flag = 1;
      out->pos = (i - SBR_SCAN_START) / 2;
      d->armed = 0;
      d->maximum = 0;
      break;
    }
  }
}

static int32_t bit_length(int64_t v) {
  int32_t n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

void sbrFrameSplitter(int32_t *const *rows, int32_t row_scale, SbrTransientDetector *d, const int8_t *hi,
                      int32_t n_hi, int32_t low_band, SbrTransientInfo *info) {
  /* energies of the frame's 16 time slots (two QMF slots each) at the rows' block exponent,
   * where the counts added below stay small beside the energies of a quiet signal too */
  int64_t low = 0, sbr = 0, band[SBR_MAX_HI][2];
  for (int32_t s = 0; s < SBR_TIME_SLOTS; s++)
    for (int32_t k = 0; k < low_band; k++) low += rows[s][k];
  low /= SBR_QMF_SLOTS; /* the mean over the frame's QMF slots */
  for (int32_t b = 0; b < n_hi; b++) {
    band[b][0] = band[b][1] = 0;
    for (int32_t s = 0; s < SBR_TIME_SLOTS; s++) {
      int64_t e = 0;
      for (int32_t k = hi[b]; k < hi[b + 1]; k++) e += rows[s][k];
      band[b][s >= 8] += e >> 5; /* each time slot's band energy scaled by 1/32 */
    }
    sbr += band[b][0] + band[b][1];
  }
  /* the previous frame's low band at this frame's exponent: the two are added below */
  int32_t shift = row_scale - d->prev_low_scale;
  if (shift > 32) shift = 32;
  int64_t prev = shift >= 0 ? (int64_t)d->prev_low_energy << shift : LL_shr(d->prev_low_energy, -shift);
  int64_t keep = low;
  int32_t keep_scale = row_scale;
  while (keep > 0x7FFFFFFF) {
    keep >>= 1;
    keep_scale--;
  }
  d->prev_low_energy = (int32_t)keep;
  d->prev_low_scale = keep_scale;
  if (info->flag) return;
  const int64_t total = (low + prev) / 2 + sbr;
  const int32_t n1 = 8, n2 = 8;
  int32_t sum = 0; /* 2^21 times the sum of the terms */
  for (int32_t b = 0; b < n_hi; b++) {
    int64_t e1 = n1 + band[b][0], e2 = n2 + band[b][1];
    int32_t l1 = bit_length(e1 / n1), l2 = bit_length(e2 / n2);
    int64_t num = e1 + e2, den = total + 1;
    while (num > 0x3FFFFFFF || den > 0x3FFFFFFF) {
      num >>= 1;
      den >>= 1;
    }
    if (den < 1) den = 1;
    int32_t r = num >= den ? AAC_MAX_32 : (int32_t)((num << 31) / den);
    sum = L_add(sum, (aacSqrtQ31(r) >> 10) * (l2 > l1 ? l2 - l1 : l1 - l2));
  }
  /* 693 x (1 - (1 - 2 n1 / (n1 + n2))^2) as a Q31 factor on the 2^21-scaled sum; the Q15
   * value of the bracket is 1.0 for two equal halves */
  const int32_t factor = 2 * (int32_t)(((int64_t)32767 * 709783) / 65536);
  info->pos = d->split_threshold < fixmul_q31_hi(sum, factor) ? 1 : 0;
}
