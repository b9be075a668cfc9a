/* Envelope estimation: the mean QMF energy of every envelope and band of the frame info,
 * quantised in steps of 1.5 or 3 dB (as level and balance for a coupled pair). */
#include <stdlib.h>
#include <string.h>

#include "aac_intrinsics.h"
#include "aac_math.h"
#include "aac_sbr_int.h"

/* A value v at resolution a (2 at 1.5 dB, 1 at 3 dB) stands for a QMF energy of
 * 2^(v / a - 7) / 3 per subband sample of the unscaled signal: the quarter log2 is taken of
 * three times the energy.  Measured against decoded streams, without the factor 3 the
 * decoded high band is 4.5 to 5.3 dB low. */
#define SBR_ENV_OFFSET_Q 28 /* 7 octaves in quarters */

static int32_t nearest_step(int32_t v, const int32_t *steps, int32_t n) {
  int32_t a = v < 0 ? -v : v, best = steps[0];
  for (int32_t i = 1; i < n; i++)
    if (abs(a - steps[i]) < abs(a - best)) best = steps[i];
  return v > 0 ? best : -best;
}

/* mean energy (and the largest per-QMF-band mean) of rows s0..s1-1, bands k0..k1-1 */
static void band_energy(int32_t *const *rows, int32_t s0, int32_t s1, int32_t k0, int32_t k1, int64_t *mean,
                        int64_t *peak) {
  int64_t sum = 0, pk = 0;
  for (int32_t k = k0; k < k1; k++) {
    int64_t b = 0;
    for (int32_t s = s0; s < s1; s++) b += rows[s][k];
    sum += b;
    if (b > pk) pk = b;
  }
  int32_t ns = s1 - s0 > 0 ? s1 - s0 : 1, nk = k1 - k0 > 0 ? k1 - k0 : 1;
  *mean = sum / ((int64_t)ns * nk);
  *peak = pk / ns;
}

/* 4 log2(e) - 124 rounded down, for an energy beyond 32 bits too */
static int32_t qlog64(int64_t e) {
  int32_t sh = 0;
  while ((e >> sh) > 0x7FFFFFFF) sh++;
  return aacQuarterLog2((int32_t)(e >> sh)) + 4 * sh;
}

/* the value of a mean energy e at exponent scale (0 for a quarter log below 1, and for no
 * energy whatever the exponent) */
static int32_t quantise(int64_t e, int32_t scale, int32_t a, int32_t max) {
  if (e <= 0) return 0;
  const int32_t q = qlog64(3 * e) + 124 - 4 * scale + SBR_ENV_OFFSET_Q;
  if (q < 1) return 0;
  const int32_t v = (a * q + 2) >> 2;
  return v > max ? max : v;
}

void sbrEstimateEnvelope(int32_t *const *rows_l, int32_t scale_l, int32_t *const *rows_r, int32_t scale_r,
                         const SbrFrameInfo *fi, const SbrFreqTables *ft, const int8_t *harmonic_l,
                         const int8_t *harmonic_r, const int8_t *comp_l, const int8_t *comp_r, int32_t amp_res,
                         int32_t harm_comp, int32_t coupled, int32_t *out_l, int32_t *out_r) {
  static const int32_t steps15[9] = {0, 2, 4, 6, 8, 12, 16, 20, 24}, steps30[5] = {0, 2, 4, 8, 12};
  const int32_t a = amp_res ? 1 : 2, maxv = amp_res ? 63 : 127;
  const int32_t nch = rows_r ? 2 : 1;
  for (int32_t i = 0; i < fi->n_env; i++) {
    int32_t s0 = fi->borders[i], s1 = fi->borders[i + 1];
    if (fi->short_env >= 0 && i + 1 == fi->short_env && s1 - 1 > s0) s1--;
    if (s1 > SBR_ENERGY_ROWS) s1 = SBR_ENERGY_ROWS;
    const int32_t hires = fi->freq_res[i];
    const int8_t *f = hires ? ft->hi : ft->lo;
    const int32_t n = hires ? ft->n_hi : ft->n_lo;
    for (int32_t j = 0; j < n; j++) {
      int32_t k0 = f[j], k1 = f[j + 1];
      if (j == 0 && k1 - k0 > (hires ? 1 : 2)) k0++;
      int64_t lin[2] = {0, 0};
      for (int32_t c = 0; c < nch; c++) {
        int32_t *const *rows = c ? rows_r : rows_l;
        const int8_t *harm = c ? harmonic_r : harmonic_l;
        int harmonic = 0;
        if (harm) {
          if (hires) {
            harmonic = harm[j];
          } else {
            for (int32_t h = 0; h < ft->n_hi; h++)
              if (ft->hi[h] >= f[j] && ft->hi[h] < f[j + 1] && harm[h]) harmonic = 1;
          }
        }
        int64_t mean, peak;
        band_energy(rows, s0, s1, k0, k1, &mean, &peak);
        if (harmonic) {
          /* a sinusoid will be added: the band's level follows its peak */
          int32_t w = k1 - k0;
          mean = w > 2 ? (peak * 854928846) >> 31 : (w == 2 ? peak >> 1 : peak);
        }
        lin[c] = mean;
      }
      int32_t idx = i * SBR_MAX_HI + j;
      if (nch == 2 && coupled) {
        int32_t sc = scale_l < scale_r ? scale_l : scale_r;
        int64_t el = lin[0] >> (scale_l - sc), er = lin[1] >> (scale_r - sc);
        out_l[idx] = quantise(el / 2 + er / 2, sc, a, maxv);
        const int32_t b = (a * (qlog64(el) - qlog64(er)) + 2) >> 2;
        out_r[idx] = amp_res ? 12 + nearest_step(b, steps30, 5) : 24 + nearest_step(b, steps15, 9);
      } else {
        out_l[idx] = quantise(lin[0], scale_l, a, maxv);
        if (nch == 2) out_r[idx] = quantise(lin[1], scale_r, a, maxv);
      }
      if (harm_comp && hires) {
        if (comp_l && comp_l[j]) {
          out_l[idx] -= abs(comp_l[j]) * a;
          if (out_l[idx] < 0) out_l[idx] = 0;
        }
        if (nch == 2 && !coupled && comp_r && comp_r[j]) {
          out_r[idx] -= abs(comp_r[j]) * a;
          if (out_r[idx] < 0) out_r[idx] = 0;
        }
      }
    }
  }
}
