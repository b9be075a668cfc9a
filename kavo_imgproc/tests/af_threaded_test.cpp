// The contrast auto focus closed-loop on its real threads: the 3A thread reads the simulated camera's
// AF statistics at its frame rate, the sub-CPU thread carries the moves to the lens-MCU emulator over
// a real serial line, the emulator moves the focus in time and publishes it to the camera, which blurs
// the chart by the defocus against the scene's object distance. Judged by outcome: where the lens
// ends against the depth of field the emulator publishes.
//
// CI runs a few representative cases; KAVO_AF_SWEEP=1 runs the whole sweep (zoom stops, distances,
// starts, shimmer 0-5 %, low light, every mode) and prints the figures; scripts/af_sweep runs it in
// parallel processes and sums it up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "af_threads_fixture.h"
#include "algo_ae/AEControl.h"
#include "algo_af/CAFControl.h"
#include "algo_af/lens_tables.h"
#include "fe_subcpu/subcpu.h"
#include "fe_subcpu/subcpu_thread.h"
#include "lens_line.h"
#include "mcu_process.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/worker_threads.h"

namespace {

using namespace kavo::isp;
using namespace std::chrono_literals;
namespace sim = kavo::sim::iav;

struct Case {
  int32_t zoom;
  double startShare;  // of the focus range at the zoom stop, from its lower end (may lie outside 0..1)
  double distance;    // m
  double lux;
  double texture;
  double shimmer;
  int32_t mode = AUTO_FOCUS_MODE;
};

struct Outcome {
  bool settled = false, inFocus = false, stayed = false;
  double settleS = 0;
  int moves = 0, retriggers = 0;
  double watchedS = 0;
  double error = 0, depth = 0;
};

struct Tally {
  int runs = 0, inFocus = 0, stayed = 0, settled = 0, moves = 0, retriggers = 0;
  double settleS = 0, watchedS = 0;
  void add(const Outcome& o) {
    ++runs;
    inFocus += o.inFocus;
    stayed += o.stayed;
    settled += o.settled;
    settleS += o.settleS;
    moves += o.moves;
    retriggers += o.retriggers;
    watchedS += o.watchedS;
  }
  void print(const char* what) const {
    if (runs == 0) return;
    std::printf("%-26s runs %3d  in focus %5.1f %%  still after watch %5.1f %%  settled %5.1f %%  settle %.2f s  "
                "moves/search %.1f  re-triggers/min %.2f\n",
                what, runs, 100.0 * inFocus / runs, 100.0 * stayed / runs, 100.0 * settled / runs, settleS / runs,
                double(moves) / runs, watchedS > 0 ? retriggers * 60.0 / watchedS : 0.0);
  }
};

// The 3A passes run since the count began, from the pass counter the 3A thread keeps (0..60 round);
// read more often than the passes run. The runs' bounds go by them: a loaded machine runs fewer
// passes a second, and the AF, the exposure and their settling take passes, not seconds.
class Passes {
 public:
  int64_t poll() {
    const int32_t now = g_isp.aaaFrames.load();
    count_ += ((now - last_) % 61 + 61) % 61;
    last_ = now;
    return count_;
  }

 private:
  int32_t last_ = g_isp.aaaFrames.load();
  int64_t count_ = 0;
};
constexpr int kPassesPerSecond = 30;  // the sensor's frame rate

class AfThreaded : public drivertest::AfThreadsTest {
 protected:
  // One run: the lens starts at the case's place, the AF runs until it settles (at most `limitS`
  // seconds of 3A passes), then the static scene is watched for `watchS` seconds of passes for
  // re-triggers.
  Outcome run(const Case& c, double limitS, double watchS) {
    Outcome o;
    const LensCurves* curves = lensCurves(TAMRON_X3);
    const double lo = curves->lower[c.zoom], hi = curves->upper[c.zoom];
    const int start = static_cast<int>(std::clamp(lo + (hi - lo) * c.startShare, 0.0, double(curves->focusLimit)));
    char scene[200];
    std::snprintf(scene, sizeof scene, R"({"lux": %g, "distance": %g, "texture": %g, "shimmer": %g})", c.lux,
                  c.distance, c.texture, c.shimmer);
    EXPECT_TRUE(sim::setScene(scene));
    char cfg[120];
    std::snprintf(cfg, sizeof cfg, R"({"readyMs": 0, "zoom": %d, "focus": %d})", c.zoom, start);
    lenstest::McuProcess mcu(root, cfg);
    EXPECT_TRUE(mcu.ready());
    if (!mcu.ready()) return o;

    auto isp = startController();
    CAFControl* af = afControl();
    LensMotionFlags& f = g_isp.lensLink.flags;
    processAFModeSwitching(af, MANUAL_MODE);
    setPauseAAA(0);

    auto lens = [] {
      sim::LensInputs l{};
      sim::lensInputs(l);
      return l;
    };
    auto fStar = [&](const sim::LensInputs& l) { return l.focusInfinity + l.focusPerDioptre / c.distance; };
    auto focused = [&] {
      const sim::LensInputs l = lens();
      return std::fabs(l.focus - fStar(l)) < l.depthOfField;
    };
    auto searching = [&] { return (af->afStatus.load() & (AF_SEEK | AF_PRESEEK)) != 0; };
    auto idle = [&] { return !searching() && af->movePending.load() == 0 && lens().moving == 0; };
    auto moves = [&] {
      int n = 0;
      for (const std::string& p : mcu.bytes("rx"))
        if (p.rfind("81 01 04 48 ", 0) == 0 || p.rfind("81 01 04 47 ", 0) == 0) ++n;
      return n;
    };

    // The exposure settles first with the focus in manual (the AF would rightly search again while
    // the picture brightens); the mode is switched with the 3A thread stopped, whose AF state it is.
    EXPECT_EQ(start_aaa_thread(), 0);
    AEControl* ae = aeControl();
    {
      Passes p;
      for (int64_t steady = 0, last = 0; steady < 10 && last < 20 * kPassesPerSecond;) {
        std::this_thread::sleep_for(5ms);
        const int64_t n = p.poll();
        const double y = ae->luminance.load();
        steady = std::fabs(y - 20720) < 0.15 * 20720 ? steady + (n - last) : 0;
        last = n;
      }
    }
    EXPECT_EQ(stop_aaa_thread(), 0);
    EXPECT_TRUE(join_aaa_thread(5000));
    processAFModeSwitching(af, c.mode);
    const int movesBefore = moves();
    EXPECT_EQ(start_aaa_thread(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    Passes passes;
    int64_t idleFor = 0, last = 0;
    while (last < limitS * kPassesPerSecond) {
      std::this_thread::sleep_for(5ms);
      const int64_t n = passes.poll();
      // Idle for 4 passes: the search ended (a pass or two of idleness happen between its phases).
      idleFor = idle() ? idleFor + (n - last) : 0;
      last = n;
      if (std::getenv("KAVO_AF_TRACE")) {
        const sim::LensInputs l = lens();
        std::printf("t %.2f status %x pending %d focus %d f* %.0f moving %d sum0 %u sum1 %u hf0 %u mode %d%d%d\n", seconds(),
                    af->afStatus.load(), af->movePending.load(), l.focus, fStar(l), l.moving, unsigned(af->afHFSum0),
                    unsigned(af->afHFSum1), af->m_uAF_Current_HF0, f.G_AutoFocusMode.load(), f.G_PushTrigger.load(),
                    f.G_ZoomTrigArmed.load());
        std::printf("   ae y %u shutter %d agc %d fv1[0] %u fv1[20] %u\n", ae->luminance.load(), ae->shutterIndex.load(),
                    ae->agcIndex.load(), unsigned(isp->stats.af[0].fv1), unsigned(isp->stats.af[20].fv1));
      }
      if (idleFor >= 4 && last > kPassesPerSecond / 2) break;
    }
    o.settled = idle();
    o.settleS = seconds();
    o.inFocus = focused();
    {
      const sim::LensInputs l = lens();
      o.error = l.focus - fStar(l);
      o.depth = l.depthOfField;
    }
    Passes watched;
    bool was = searching();
    while (watched.poll() < watchS * kPassesPerSecond) {
      std::this_thread::sleep_for(5ms);
      const bool s = searching();
      if (s && !was) ++o.retriggers;
      was = s;
    }
    o.watchedS = watchS;
    o.stayed = focused();

    stopController(isp);
    o.moves = moves() - movesBefore;
    EXPECT_TRUE(mcu.stop());
    return o;
  }
};

void print(const char* what, const Case& c, const Outcome& o) {
  std::printf("%s zoom %d start %.2f distance %g lux %g texture %g shimmer %.2f mode %d: %s%s, %.2f s, %d moves, "
              "error %.1f (depth %.0f), %d re-triggers in %.0f s\n",
              what, c.zoom, c.startShare, c.distance, c.lux, c.texture, c.shimmer, c.mode,
              o.inFocus ? "in focus" : "OUT OF FOCUS", o.settled ? "" : " (not settled)", o.settleS, o.moves, o.error,
              o.depth, o.retriggers, o.watchedS);
}

// A few cases across the curves: wide, middle and tele, near and far, from either side of the focus,
// bright and low light, shimmer up to 2 %. Every one must end in focus and stay there. A search on
// shimmering frames can miss now and then (at tele, about one in a hundred under load, where the curve
// hand-over leaves few positions near the focus), so a case that misses runs once more, from the start:
// a fault misses twice, a draw of the noise does not.
TEST_F(AfThreaded, TheLensEndsWithinTheDepthOfField) {
  const Case cases[] = {
      {300, 0.1, 3.0, 400, 1, 0.01},
      {607, 1.0, 10.0, 400, 1, 0.02},
      {607, 0.0, 1.5, 400, 1, 0.02, PUSH_MODE},
      {0, 1.1, 1e4, 3, 1, 0.02},
  };
  int inFocus = 0, retriggers = 0;
  for (const Case& c : cases) {
    Outcome o = run(c, 30, 5);
    print("threaded AF", c, o);
    if (!(o.inFocus && o.stayed)) {
      o = run(c, 30, 5);
      print("threaded AF, again", c, o);
    }
    inFocus += o.inFocus && o.stayed;
    retriggers += o.retriggers;
  }
  EXPECT_EQ(inFocus, 4);
  EXPECT_EQ(retriggers, 0) << "a static scene does not restart the search";
}

// A flat wall (no detail): the search ends by its rules instead of hunting.
TEST_F(AfThreaded, AFlatSceneEndsByRule) {
  const Case c{300, 0.5, 3.0, 400, 0, 0.02};
  const Outcome o = run(c, 30, 2);
  print("flat scene", c, o);
  EXPECT_TRUE(o.settled);
}

// The whole sweep, by hand: KAVO_AF_SWEEP=1 (or a mode's name: auto, push, zoom).
TEST_F(AfThreaded, Sweep) {
  const char* want = std::getenv("KAVO_AF_SWEEP");
  if (want == nullptr) GTEST_SKIP() << "KAVO_AF_SWEEP not set";
  const std::string w = want;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run's line as it ends
  const double watch = std::getenv("KAVO_AF_WATCH") ? std::atof(std::getenv("KAVO_AF_WATCH")) : 20.0;
  const std::pair<int32_t, const char*> modes[] = {
      {AUTO_FOCUS_MODE, "auto"}, {PUSH_MODE, "push"}, {ZOOM_TRIG_MODE, "zoom"}};
  const int32_t zooms[] = {0, 300, 450, 607};
  const double distances[] = {1.0, 3.0, 1e4};
  const double starts[] = {-0.05, 0.5, 1.05};
  const double shimmers[] = {0.0, 0.02, 0.05};
  for (const auto& [mode, name] : modes) {
    if (w != "1" && w != name) continue;
    Tally all, lowLight, byZoom[4], byShimmer[3];
    // KAVO_AF_SWEEP_PART=k/n: only every n-th run from the k-th, so that n processes share a sweep.
    int part = 0, parts = 1;
    if (const char* p = std::getenv("KAVO_AF_SWEEP_PART")) std::sscanf(p, "%d/%d", &part, &parts);
    int i = 0;
    for (int zi = 0; zi < 4; ++zi)
      for (double d : distances)
        for (double s : starts)
          for (int light = 0; light < 2; ++light) {
            const int si = i % 3;
            if (i++ % parts != part) continue;
            const Case c{zooms[zi], s, d, light ? 3.0 : 400.0, 1, shimmers[si], mode};
            const Outcome o = run(c, 40, watch);
            print(name, c, o);
            all.add(o);
            byZoom[zi].add(o);
            byShimmer[si].add(o);
            if (light) lowLight.add(o);
          }
    std::printf("%s focus (threaded):\n", name);
    all.print("  all runs");
    lowLight.print("  low light (3 lux)");
    for (int si = 0; si < 3; ++si) {
      char what[32];
      std::snprintf(what, sizeof what, "  shimmer %.0f %%", shimmers[si] * 100);
      byShimmer[si].print(what);
    }
    for (int zi = 0; zi < 4; ++zi) {
      char what[32];
      std::snprintf(what, sizeof what, "  zoom stop %d", zooms[zi]);
      byZoom[zi].print(what);
    }
    EXPECT_GE(all.inFocus * 100, all.runs * 95) << name;
  }
}

}  // namespace
