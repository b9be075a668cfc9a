// Fidelity of a decoded stream against its input: the codec's delay found by
// cross-correlation, then the segmental SNR over the aligned signals.  A wrong transform,
// window, quantiser or table leaves the bit stream valid but pulls this figure down.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace aac_fidelity {

// The lag d in [0, max_lag] at which out[i + d] best matches in[i], from a window of in
// starting at `from`. The samples are 16-bit, so the sums are kept in integers: exact, as the
// doubles were, and fast where a core emulates its floating point.
inline size_t delayOf(const std::vector<double> &in, const std::vector<double> &out, size_t from, size_t max_lag) {
  const size_t len = 8192;
  if (from + len > in.size() || from + len > out.size()) return 0;
  const size_t span = std::min(out.size() - from, max_lag + len);
  std::vector<int64_t> a(len), b(span);
  for (size_t i = 0; i < len; i++) a[i] = std::llround(in[from + i]);
  for (size_t i = 0; i < span; i++) b[i] = std::llround(out[from + i]);
  int64_t e = 0;
  for (size_t i = 0; i < len; i++) e += b[i] * b[i];
  size_t best = 0;
  double best_c = -1e300;
  for (size_t d = 0; d <= max_lag && d + len <= span; d++) {
    int64_t c = 0;
    for (size_t i = 0; i < len; i++) c += a[i] * b[i + d];
    const double score = double(c) / std::sqrt(double(e) + 1e-9);
    if (score > best_c) best_c = score, best = d;
    if (d + len < span) e += b[d + len] * b[d + len] - b[d] * b[d];
  }
  return best;
}

// Mean over 1024-sample segments of in[from, to) (silent ones skipped) of each segment's
// SNR in dB, clamped to [-10, 60] so that one bad or one perfect segment cannot swamp it.
inline double segmentalSnr(const std::vector<double> &in, const std::vector<double> &out, size_t delay, size_t from,
                           size_t to) {
  const size_t seg = 1024;
  double sum = 0;
  int count = 0;
  for (size_t o = from; o + seg <= to && o + seg <= in.size() && o + delay + seg <= out.size(); o += seg) {
    double s = 0, n = 0;
    for (size_t i = o; i < o + seg; i++) {
      s += in[i] * in[i];
      n += (out[i + delay] - in[i]) * (out[i + delay] - in[i]);
    }
    if (s < seg * 1.0) continue;  // below one LSB rms
    sum += std::max(-10.0, std::min(60.0, 10 * std::log10(s / (n + 1e-9))));
    count++;
  }
  return count ? sum / count : -99.0;
}

// Both steps: the segmental SNR of out against in, aligned, over in[from, to).
inline double alignedSnr(const std::vector<double> &in, const std::vector<double> &out, size_t from, size_t to,
                         size_t max_lag) {
  return segmentalSnr(in, out, delayOf(in, out, from, max_lag), from, to);
}

inline double rmsDb(const std::vector<double> &x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); i++) e += x[i] * x[i];
  return 10 * std::log10(e / double(std::max<size_t>(1, to - from)) + 1e-12);
}

}  // namespace aac_fidelity
