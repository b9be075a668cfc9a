// Focus tracking during zoom, closed loop and threaded: the server's sub-CPU thread and lens link
// against the lens-MCU emulator on its pseudo-terminal, a 3A thread that makes each frame's AF sums
// from what the emulator publishes of the lens (an object at a set distance) and runs the AF step,
// and continuous zooms wide to tele and back at several travel speeds. Prints the outcome table.
//
// Time runs twice as fast as on the camera: a frame every 16.7 ms, the emulator's motors twice as
// fast, so the lens moves as far per frame as at 30 frames a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "algo_af/CAFControl.h"
#include "algo_af/lens_tables.h"
#include "fe_subcpu/subcpu.h"
#include "fe_subcpu/subcpu_thread.h"
#include "if_visca/visca_zoom_drive.h"
#include "kavo/sim/iav_sim.h"
#include "lens_line.h"
#include "mcu_process.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/CIsp_Motor.h"

namespace kavo {
namespace isp {
namespace {

constexpr double kScale = 2.0;
constexpr auto kFrame = std::chrono::microseconds(static_cast<int64_t>(33333 / kScale));
constexpr int kMaxFrames = 30 * 12;  // a zoom gives up after 12 s (camera time)
// A search at tele can hunt, coarse and fine in turn, while the curve hand-over holds the lens: of
// about 1900 searches, 4 went past 12 s.
constexpr int kMaxRefocusFrames = 30 * 60;

struct ZoomOutcome {
  double rms = 0, worst = 0;         // |focus - f*| during the zoom (focus steps)
  double afMean = 0, afWorst = 1;    // AF value against its peak during the zoom
  int finalCurve = -1;
  int endToStop = -1;                // frames from the mechanical end to 07 00
  bool stopped = false;
  double atStop = 0, dof = 0;        // |focus - f*| when the tracking stopped the zoom; depth of field
  double refocusFrames = -1;         // frames from 07 00 until the search has settled
  double searchMoved = 0;            // how far that search moved the focus
};

// One frame of AF sums for the lens as published, an object at `distance` metres.
struct Scene {
  double distance;
  double contrast = 9000, base = 300, noise = 0.02;
  std::mt19937 rng{7};
  double fStar(const sim::iav::LensInputs& l) const { return l.focusInfinity + l.focusPerDioptre / distance; }
  double sharpness(const sim::iav::LensInputs& l) const {
    const double blur = std::fabs(l.focus - fStar(l)) / std::max<uint32_t>(l.depthOfField, 1);
    return 1.0 / (1.0 + blur * blur);
  }
  void sums(const sim::iav::LensInputs& l, CAFControl* af) {
    std::normal_distribution<double> n(0.0, 1.0);
    const double blur = std::fabs(l.focus - fStar(l)) / std::max<uint32_t>(l.depthOfField, 1);
    auto value = [&](double sharp) {
      const double v = (base + contrast * sharp) * (1.0 + noise * n(rng));
      return static_cast<uint16_t>(std::clamp(v, 1.0, 65535.0));
    };
    af->afHFSum0 = value(1.0 / (1.0 + 1.5 * blur * blur));
    af->afHFSum1 = value(1.0 / (1.0 + blur * blur));
  }
};

class TrackingLoop : public ::testing::Test {
 protected:
  void start(double zoomSpeed, double distance, int32_t mode) {
    lenstest::zoomBoard(TORVEX_BRISK, TAMRON_X3);
    scene.distance = distance;
    // The lens starts in focus at the wide end.
    const double inf0 = lensCurves(TAMRON_X3)->lower[0], near0 = lensCurves(TAMRON_X3)->focus[0] - inf0;
    char config[256];
    std::snprintf(config, sizeof config,
                  R"({"readyMs": 0, "zoom": 0, "focus": %d, "zoomStepsPerSecond": %.0f, "focusStepsPerSecond": %.0f})",
                  static_cast<int>(std::lround(inf0 + near0 / distance)), zoomSpeed * kScale, 1200 * kScale);
    mcu = std::make_unique<lenstest::McuProcess>(root, config);
    ASSERT_TRUE(mcu->ready());
    isp = std::make_unique<CIsp>();
    g_isp.controller.store(isp.get());
    {
      lenstest::FastSleeps quick;
      ASSERT_EQ(subCpu()->openSubCPU(), 0);
    }
    af = afControl();
    subCpu()->setCallback(af);
    ASSERT_EQ(startSubCPUThread(), 0);
    g_isp.lensLink.irisControl.store(1);
    g_isp.lensLink.focus_bias.store(0);
    g_isp.lensLink.focus_Telebias.store(0);
    LensMotionFlags& f = g_isp.lensLink.flags;
    resetAF(isp.get());
    af->afInitState.store(2);
    f.G_AF_NotDataLock.store(1);
    f.G_PushMode.store(0);
    f.G_PushPending.store(0);
    f.G_PushTrigger.store(0);
    f.G_ManualFocusMode.store(0);
    processAFModeSwitching(af, mode);
    uint32_t v = 0;
    ASSERT_TRUE(subCpu()->getFocus(&v));
    af->m_iCurrFocusPosition.store(v);
    af->m_iCurrZoomPosition.store(0);
    // Settled: NoSeeking for long enough to have cleared the tracking's state, the curve of the
    // focus handed to the MCU.
    af->afStatus.store(0);
    af->atfStatus.store(0);
    f.G_ZoomTrigArmed.store(0);
    sendTrackingCurveAF(af);
    frames = std::thread([this] { run(); });
  }
  void TearDown() override { finish(); }
  void finish() {
    stop.store(true);
    if (frames.joinable()) frames.join();
    stopSubCPUThread();
    joinSubCPUThread(1000);
    if (isp) {
      subCpu()->setCallback(nullptr);
      subCpu()->closeSubCPU();
    }
    g_isp.controller.store(nullptr);
    isp.reset();
    if (mcu) {
      EXPECT_TRUE(mcu->stop());
    }
    mcu.reset();
    g_isp.lensLink.flags.G_ATF_On.store(0);
    g_isp.lensLink.flags.G_ZoomDriving.store(0);
    stop.store(false);
    frame.store(0);
    between = nullptr;
    observe = nullptr;
  }

  // The 3A thread: every frame the sums of the lens as published, the AF step, and what the test
  // asked for between two frames (the VISCA commands, so that they meet the AF step as the flags
  // order them and not in the middle of it).
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> g(m);
        sim::iav::LensInputs l{};
        sim::iav::lensInputs(l);
        lens = l;
        scene.sums(l, af);
        if (between) {
          between();
          between = nullptr;
        }
        emulatedISR_AF(af);
        ++frame;
        if (observe) observe(l);
      }
      next += kFrame;
      std::this_thread::sleep_until(next);
    }
  }
  // Waits (test thread) until `done` holds at a frame, at most `limit` frames.
  bool waitFrames(const std::function<bool()>& done, int limit) {
    const int64_t until = frame.load() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (done()) return true;
      }
      if (frame.load() > until) return false;
      std::this_thread::sleep_for(kFrame / 4);
    }
  }
  bool idle() const {
    const uint32_t s = af->afStatus.load();
    return (s & (AF_SEEK | AF_PRESEEK | AF_REFOCUS)) == 0 && !af->postPending && !af->movePending.load() && !lens.moving;
  }

  // One continuous zoom to the end, its stop by the tracking and the search after it.
  ZoomOutcome zoom(bool tele) {
    ZoomOutcome o;
    LensMotionFlags& f = g_isp.lensLink.flags;
    int samples = 0, endFrame = -1;
    double sq = 0, afSum = 0;
    const int32_t end = tele ? 607 : 0;
    {
      std::lock_guard<std::mutex> g(m);
      between = [tele] { continuousZoom(nullptr, tele); };
      observe = [&](const sim::iav::LensInputs& l) {
        if (!f.G_ATF_On.load()) return;
        const double e = std::fabs(l.focus - scene.fStar(l));
        sq += e * e;
        o.worst = std::max(o.worst, e);
        afSum += scene.sharpness(l);
        o.afWorst = std::min(o.afWorst, scene.sharpness(l));
        ++samples;
        if (endFrame < 0 && l.zoom == end) endFrame = static_cast<int>(frame.load());
      };
    }
    // Started, then stopped by the tracking.
    waitFrames([&] { return f.G_ATF_On.load() == 1 || f.G_ZoomDriving.load() == 1; }, 30);
    o.stopped = waitFrames([&] { return f.G_ATF_On.load() == 0 && f.G_ZoomDriving.load() == 0; }, kMaxFrames);
    int64_t stopFrame;
    double focusAtStop;
    {
      std::lock_guard<std::mutex> g(m);
      observe = nullptr;
      stopFrame = frame.load();
      o.atStop = std::fabs(lens.focus - scene.fStar(lens));
      o.dof = lens.depthOfField;
      focusAtStop = lens.focus;
      o.finalCurve = af_curve();
    }
    o.endToStop = endFrame >= 0 ? static_cast<int>(stopFrame - endFrame) : -1;
    o.rms = samples ? std::sqrt(sq / samples) : 0;
    o.afMean = samples ? afSum / samples : 0;
    // The search the stop started: settled once idle for 25 frames running (NoSeeking has cleared
    // the tracking's state after 21, as a camera left alone for a second would).
    // Frames, not looks: the test thread looks four times a frame.
    int still = 0;
    int64_t seen = -1;
    const bool settled = waitFrames(
        [&] {
          if (!idle()) {
            still = 0;
            return false;
          }
          if (frame.load() != seen) {
            seen = frame.load();
            ++still;
          }
          return still >= 25;
        },
        kMaxRefocusFrames);
    {
      std::lock_guard<std::mutex> g(m);
      // The first idle frame may be the stop's own: 25 of them then end 24 frames on, no search at all.
      o.refocusFrames = settled ? std::max(0.0, double(frame.load() - stopFrame - 25)) : -1;
      o.searchMoved = std::fabs(lens.focus - focusAtStop);
    }
    return o;
  }
  int af_curve() const { return af->ATF_m_iCurrFocusPosition.load(); }

  // Completions of a curve move that ended the next focus move early: a focus move (48) followed
  // on the line by the next curve number (DD) with no end report between them.
  int earlyEnds(int* focusMoves) const {
    int early = 0, moves = 0;
    bool inFocusMove = false, reported = false;
    for (const auto& j : mcu->journal()) {
      const std::string b = j.value("bytes", "");
      if (j.value("dir", "") == "rx" && b.rfind("81 01 04 48", 0) == 0) {
        ++moves;
        inFocusMove = true;
        reported = false;
      } else if (j.value("dir", "") == "tx" && j.value("completion", false)) {
        reported = true;
      } else if (j.value("dir", "") == "rx" && b.rfind("81 01 04 DD", 0) == 0) {
        if (inFocusMove && !reported) ++early;
        inFocusMove = false;
      }
    }
    *focusMoves = moves;
    return early;
  }

  kavo::test::TestRoot root;
  std::unique_ptr<lenstest::McuProcess> mcu;
  std::unique_ptr<CIsp> isp;
  CAFControl* af = nullptr;
  Scene scene{3.0};
  std::thread frames;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> frame{0};
  std::mutex m;
  sim::iav::LensInputs lens{};
  std::function<void()> between;
  std::function<void(const sim::iav::LensInputs&)> observe;
};

struct Row {
  double speed, distance;
  const char* mode;
  ZoomOutcome tele, wide;
  int focusMoves, early;
};

TEST_F(TrackingLoop, ZoomsWideToTeleAndBackStayInFocusAndEndByRule) {
#ifdef KAVO_ATF_LOOP_QUICK
  const double speeds[] = {300};
  const double distances[] = {1.3, 8.0};
#else
  const double speeds[] = {150, 300, 600};
  const double distances[] = {1.0, 1.3, 2.5, 8.0, 1e6};
#endif
  std::vector<Row> rows;
  for (int32_t mode : {int32_t(AUTO_FOCUS_MODE), int32_t(ZOOM_TRIG_MODE)})
    for (double speed : speeds) {
      if (mode == ZOOM_TRIG_MODE && speed != 300) continue;
      for (double distance : distances) {
        start(speed, distance, mode);
        if (HasFatalFailure()) return;
        Row r{speed, distance, mode == ZOOM_TRIG_MODE ? "zoom-trig" : "auto", {}, {}, 0, 0};
        r.tele = zoom(true);
        r.wide = zoom(false);
        r.early = earlyEnds(&r.focusMoves);
        EXPECT_TRUE(r.tele.stopped && r.wide.stopped) << speed << " " << distance << ": the tracking stops the zoom";
        // Five unchanged inquiries; the published position the count starts from can lead the
        // inquiry by a frame.
        EXPECT_GE(r.tele.endToStop, 4);
        EXPECT_GE(r.wide.endToStop, 4);
        // A settled search may still hand the MCU a curve (the tracking's hand-over after post-seeking);
        // the MCU's end report must clear it before the AF would give the move up (50 frames).
        EXPECT_TRUE(waitFrames([&] { return af->curveMovePending.load() == 0; }, 40)) << "a curve move left pending";
        rows.push_back(r);
        finish();
        std::printf("run %zu done\n", rows.size());
        std::fflush(stdout);
      }
    }
  std::printf("speed(st/s at 30 fps) distance mode | zoom: rms max |focus-f*| (steps), AF/peak mean min, final curve, "
              "frames end->07 00, |focus-f*| at the stop (depth of field), refocus (s), focus moved by it\n");
  int n = 0, in = 0, moves = 0, early = 0;
  double squares = 0, endFrames = 0, refocusFrames = 0;
  for (const Row& r : rows) {
    std::printf("%4.0f %6.1f m %-9s", r.speed, r.distance, r.mode);
    for (const ZoomOutcome* o : {&r.tele, &r.wide}) {
      std::printf(" | %s rms %4.1f max %4.1f AF %4.2f/%4.2f curve %2d end->stop %2d at stop %4.1f (%1.0f) refocus %5.2f moved %4.1f",
                  o == &r.tele ? "tele" : "wide", o->rms, o->worst, o->afMean, o->afWorst, o->finalCurve, o->endToStop,
                  o->atStop, o->dof, o->refocusFrames / 30.0, o->searchMoved);
      ++n;
      in += o->atStop <= o->dof;
      // Bounds from the runs of today (worst 5.9 steps; 13 frames, 38 on a loaded machine) with a margin.
      EXPECT_LE(o->worst, 8.0) << r.speed << " " << r.distance << " " << r.mode << ": focus error in the zoom";
      EXPECT_LE(o->endToStop, 60) << r.speed << " " << r.distance << " " << r.mode << ": frames to the zoom stop";
      EXPECT_GE(o->refocusFrames, 0) << r.speed << " " << r.distance << " " << r.mode << ": the search after it settles";
      squares += o->rms * o->rms;
      endFrames += o->endToStop;
      refocusFrames += o->refocusFrames;
    }
    std::printf("\n");
    moves += r.focusMoves;
    early += r.early;
  }
  std::printf("in focus at the zoom stop: %d of %d (%.1f %%); focus moves %d, ended early by a curve report %d\n", in, n,
              100.0 * in / n, moves, early);
  std::printf("focus error in the zoom: rms %.2f steps; frames from the end to the stop %.1f, to the refocus %.0f (means)\n",
              std::sqrt(squares / n), endFrames / n, refocusFrames / n);
#ifndef KAVO_ATF_LOOP_QUICK
  // (The few runs of the sanitizer builds say nothing about a share or a mean.) Today: rms 0.84 to
  // 1.17 steps, 6.5 to 8.1 frames to the stop, 69 to 87 frames to the refocus.
  EXPECT_GE(in * 100, n * 90);
  EXPECT_LE(std::sqrt(squares / n), 1.5);
  EXPECT_LE(endFrames / n, 15.0);
  EXPECT_LE(refocusFrames / n, 150.0);
#endif
}

}  // namespace
}  // namespace isp
}  // namespace kavo
