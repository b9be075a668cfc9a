// The AE loops of each mode, the mode switch, the DC-iris calibration and the day/night pass
// counter: see AEControl.h. All on the 3A thread.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "algo_ae/AEControl.h"
#include "be_i2c/i2c_driver.h"
#include "be_iav/iav_driver.h"
#include "kavo/os/file.h"
#include "kavo/os/path.h"
#include "misc/isp_log.h"
#include "misc/misc.h"
#include "thread_proc/CIsp.h"

namespace kavo {
namespace isp {

namespace {

// Runs one exposure step per call on the 3A thread. processAE compares the requested mode with
// previousMode. On a change it runs processAEModeSwitching and stores the new mode, and that pass
// makes no exposure step. Otherwise processAE_byMode dispatches to the mode's loop and then counts
// passes toward a day/night update. Full auto, shutter priority and iris priority share
// exposureLoop, which compares luminance with a window around the target and moves the shutter,
// gain or iris according to aeState. Flicker modes step through flicker shutter indexes instead,
// and iris adjust runs a calibration state machine. The pass counters, the fast flag and
// g_keepShutterOnSwitch are kept across calls.
constexpr const char* kSource = "AE_Process";
constexpr auto R = std::memory_order_relaxed;

// Prefers the controller's system data and falls back to the global copy when there is no
// controller.
int model() {
  const CIsp* isp = controller();
  return isp ? isp->system().model : g_isp.sys.model;
}
bool briskGroup(int m) { return m == TORVEX_BRISK || m == TORVEX_TARROW || m == TORVEX_WREN; }
bool zoomLens() {
  const CIsp* isp = controller();
  return (isp ? isp->system().systemType : g_isp.sys.systemType) == ZOOMLENS;
}

// A mode switch asked for by the saturation rule keeps the shutter in force (the gain still drops to
// its minimum): re-running the full switch would put back the slowest shutter every second pass,
// and a saturated scene would never settle.
bool g_keepShutterOnSwitch = false;

// Out-of-range values are clamped before they are stored and driven: -7 drives 0 and 300 drives
// 255.
void irisDrive(AEControl* ae, int value) {
  value = std::clamp(value, 0, 255);
  ae->irisIndex.store(static_cast<uint16_t>(value), R);
  aeOutside().setDCIrisDriver(value);
}

// Writes only while tracing is on and the log is open. Each line is flushed, and arguments the
// format does not use are ignored.
void trace(AEControl* ae, const char* fmt, int a, int b = 0, int c = 0, int d = 0) {
  if (ae->traceFlag && g_isp.irisLog) {
    std::fprintf(g_isp.irisLog, fmt, a, b, c, d);
    std::fflush(g_isp.irisLog);
  }
}

void closeTrace(AEControl* ae) {
  if (g_isp.irisLog) std::fclose(g_isp.irisLog);
  g_isp.irisLog = nullptr;
  ae->traceFlag = 0;
}

// The fields hold luminance, target, the upper and lower zone widths, halfTarget, the fine step,
// and the window's upper and lower bounds.
struct Window {
  int64_t y, t, hi, lo, half, fine, high, low;
};

Window window(AEControl* ae, int fast) {
  Window w{};
  w.y = ae->luminance.load(R);
  w.t = ae->aeTarget.load(R);
  w.hi = ae->zone[0].load(R);
  w.lo = ae->zone[1].load(R);
  w.half = ae->halfTarget.load(R);
  w.fine = ae->zone[6].load(R) >> fast;
  w.high = w.t + (w.hi >> fast);
  w.low = w.t - (w.lo >> fast);
  return w;
}

// The saturation rule of models 2 to 4.
void saturationRule(AEControl* ae) {
  // Storing 10 in previousMode makes the next processAE see a mode change, unless the mode itself
  // is 10, and re-run the switch with the shutter kept.
  if (briskGroup(model()) && ae->luminance.load(R) > kAeSaturatedY) {
    ae->previousMode.store(10, R);
    g_keepShutterOnSwitch = true;
  }
}

// The fast flag (models 2-4 with WDR on): set far from the target, cleared inside the window.
void updateFast(AEControl* ae) {
  // The flag is a hysteresis: with t = 1000, Y above 1500 or below 500 sets it, Y inside the
  // window clears it, and anything between leaves it unchanged.
  const int m = model();
  if (!briskGroup(m) || g_isp.image.wdrLevel.load(R) == 0) {
    ae->fast = 0;
    return;
  }
  const Window w = window(ae, ae->fast);
  if (2 * w.y > 3 * w.t || 2 * w.y < w.t) ae->fast = 1;
  else if (w.y >= w.low && w.y <= w.high) ae->fast = 0;
}

// The iris opening of the AE_IRIS state, shared by the full-auto and iris-priority loops.
void irisOpen(AEControl* ae, const Window& w, int baseBack, int leaveState, const char* leaveText) {
  // d counts how many lower widths Y sits below the target, and a zero width gives 0.
  const int64_t d = w.lo > 0 ? (w.t - w.y) / w.lo : 0;
  // The multiplier grows as Y falls below a half or a quarter of the lower bound.
  int64_t step = w.y < w.low / 4 ? 6 * d : w.y < w.low / 2 ? 4 * d : 2 * d;
  // Steps below 4 become 3. A d of 0 therefore gives 3, while a step of 4 stays 4.
  if (step < 4) step = 3;
  const int index = ae->irisIndex.load(R);
  // Small steps back off an extra baseBack first: from index 100 with baseBack 4 and step 3, the
  // drive is 93.
  const int base = step <= 4 ? index - baseBack : index;
  debugPrintf(0, "[IRISmode_iris_open]ori  diff=%d.\n", static_cast<int>(step));
  irisDrive(ae, base - static_cast<int>(step));
  debugPrintf(0, "[dc_iris_open1]ae_iris_index =%d diff=%d.\n", ae->irisIndex.load(R), static_cast<int>(step));
  // The counter resets only on the minimum step. After 91 consecutive larger steps the loop leaves
  // for leaveState and opens 50 more.
  if (step == 3) {
    ae->irisOpenPasses = 0;
  } else if (++ae->irisOpenPasses >= 91) {
    debugPrintf(0, leaveText, 50);
    ae->aeState = leaveState;
    irisDrive(ae, ae->irisIndex.load(R) - 50);
    ae->irisOpenPasses = 0;
  }
}

enum class Loop { FullAuto, ShutterPriority, IrisPriority };

void exposureLoop(AEControl* ae, Loop loop) {
  const int m = model();
  if (loop != Loop::IrisPriority) saturationRule(ae);
  updateFast(ae);
  Window w = window(ae, ae->fast);
  // Inside the window nothing steps. Iris priority in AE_IRIS only re-drives the current index.
  if (w.y >= w.low && w.y <= w.high) {
    ae->fast = 0;
    if (loop == Loop::IrisPriority && ae->aeState == AE_IRIS) irisDrive(ae, ae->irisIndex.load(R));
    return;
  }
  // The counter is held at 0 while the fast flag is set, and the every-3rd-pass gates let such
  // passes through: gated, a fast loop near its narrowed window never acted, so Y never reached it
  // and the flag never cleared.
  const bool third = (++ae->pass3 % 3) == 0 || ae->fast;
  const bool second = (++ae->pass2 % 2) == 0;
  const bool fourth = (++ae->pass4 % 4) == 0;
  if (ae->fast) ae->pass3 = 0;
  // Models of the brisk group with WDR off act only on every third pass, or on fast passes.
  if (loop != Loop::IrisPriority && briskGroup(m) && g_isp.image.wdrLevel.load(R) == 0 && !third) return;
  const int sht = ae->shutterIndex.load(R);
  // Beyond shutter index 157 the window widens to 4 x hi above and 2 x lo below. With t = 1000, hi
  // = lo = 100 and fast off, that is 800..1400, checked only on third passes.
  if (ae->aeState == AE_SHUTTER && sht > 157) {
    if (!third) return;
    w.high = w.t + ((4 * w.hi) >> ae->fast);
    w.low = w.t - ((2 * w.lo) >> ae->fast);
    if (w.y >= w.low && w.y <= w.high) return;
  }
  // The step gain follows the shutter index now in force, before this pass moves it.
  if (ae->aeState == AE_SHUTTER) ae->applyStepGain(sht);
  const int slowest = ae->slowestBound.load(R), fastest = ae->fastestBound.load(R);

  if (w.y > w.high) {
    if (loop == Loop::FullAuto) {
      // Just above the window, up to high/16 above for full auto (1100 to 1168) or high/8 for the
      // others, the loop acts only on gated passes.
      if (w.y <= w.high + w.high / 16 && !third) return;
    } else if (w.y <= w.high + w.high / 8 && !second) {
      return;
    }
    switch (ae->aeState) {
      case AE_SHUTTER_SEARCH:
        // The shutter search acts only on every fourth pass.
        if (!fourth) return;
        if (loop == Loop::IrisPriority) {
          if (sht < slowest && w.y > w.t + w.half) ae->upShutterOneStop();
          else ae->aeState = AE_GAIN;
        } else if (sht >= slowest) {
          ae->aeState = AE_GAIN;
        } else if (w.y > w.t + w.half) {
          ae->upShutterOneStop();
        }
        break;
      case AE_GAIN:
        // Gain drops by 8, 3 or 1 steps as Y exceeds the target by 16, 4 or the fine width.
        if (w.y > w.t + 16 * w.hi) ae->downGain_ISO(8);
        else if (w.y > w.t + 4 * w.hi) ae->downGain_ISO(3);
        else if (w.y > w.t + w.fine) ae->downGain_ISO(1);
        // At minimum gain, full auto moves to the shutter. The other loops move to the iris only
        // on a zoom lens and otherwise stay in AE_GAIN.
        if (ae->agcIndex.load(R) <= ae->agcMinBound.load(R)) {
          if (loop == Loop::FullAuto) ae->aeState = AE_SHUTTER;
          else if (zoomLens()) ae->aeState = AE_IRIS;
        }
        break;
      case AE_SHUTTER:
        if (sht < fastest) ae->upShutterOneStop();
        break;
      case AE_IRIS: {
        // With y = 1500, t = 1000 and hi = 100, the step is 10. The step is clamped to 3..20, and
        // a zero width gives 20. Shutter priority only logs it.
        const int64_t step = std::clamp<int64_t>(w.hi > 0 ? 2 * (w.y - w.t) / w.hi : 20, 3, 20);
        if (loop == Loop::ShutterPriority) {
          debugPrintf(0, "[dc_iris_Close]ae_iris_index =%d diff=%d.\n", ae->irisIndex.load(R), static_cast<int>(step));
        } else {
          irisDrive(ae, ae->irisIndex.load(R) + static_cast<int>(step));
          debugPrintf(0, "[dc_iris_close]ae_iris_index =%d diff=%d.\n", ae->irisIndex.load(R), static_cast<int>(step));
        }
        break;
      }
      default:
        break;
    }
    return;
  }

  // Below the window.
  if (w.y >= w.low - w.low / 16 && !third) return;
  switch (ae->aeState) {
    case AE_SHUTTER_SEARCH:
      if (!fourth) return;
      if (w.y < w.t - w.half) ae->downShutterOneStop();
      break;
    case AE_GAIN:
      if (loop == Loop::ShutterPriority) {
        // Shutter priority stops raising the gain at agcMaxBound; the other loops rely on
        // upGain_ISO alone.
        if (ae->agcIndex.load(R) >= ae->agcMaxBound.load(R)) break;
        if (w.y < w.t - 2 * w.lo) ae->upGain_ISO(2);
        else if (w.y < w.t - w.fine) ae->upGain_ISO(1);
      } else if (w.y < w.t - 4 * w.lo) {
        ae->upGain_ISO(loop == Loop::IrisPriority ? 2 : 3);
      } else if (w.y < w.t - w.fine) {
        ae->upGain_ISO(1);
      }
      break;
    case AE_SHUTTER:
      // At the slowest shutter the loop hands over to gain; otherwise the shutter slows one stop.
      if (sht <= slowest) ae->aeState = AE_GAIN;
      else ae->downShutterOneStop();
      break;
    case AE_IRIS:
      if (loop == Loop::ShutterPriority) {
        debugPrintf(0, "[SHTPRI_iris_open1]ori  diff=%d.\n", 0);
        debugPrintf(0, "[dc_iris_open]ae_iris_index =%d diff=%d.\n", ae->irisIndex.load(R), 0);
        // Shutter priority never drives the iris. After 91 passes below the window it moves to
        // AE_GAIN.
        if (++ae->irisOpenPasses >= 91) {
          debugPrintf(0, "ShtPrio:[AE]%d goto AE_GAIN state.\n", 91);
          ae->aeState = AE_GAIN;
          ae->irisOpenPasses = 0;
        }
      } else if (loop == Loop::IrisPriority) {
        irisOpen(ae, w, 5, AE_GAIN, "AutoIRIS:[AE]%d goto AE_GAIN state.\n");
      } else {
        irisOpen(ae, w, 4, AE_SHUTTER, "AutoIRIS:[AE]%d goto AE_SHUTTER state.\n");
      }
      break;
    default:
      break;
  }
}

}  // namespace

void processAE_FullAuto(AEControl* ae) { exposureLoop(ae, Loop::FullAuto); }
void processAE_ShutterPriority(AEControl* ae) { exposureLoop(ae, Loop::ShutterPriority); }
void processAE_IrisPriority(AEControl* ae) { exposureLoop(ae, Loop::IrisPriority); }

// The shutter floor is 19 for TORVEX_BRISK and 9 otherwise. The brisk group has WDR forced off,
// the fast flag is unused, and the window is wider above the target (2 x hi).
void processAE_Flicker(AEControl* ae) {
  const int m = model();
  const int floor = m == TORVEX_BRISK ? 19 : 9;
  ae->fast = 0;
  if (briskGroup(m)) g_isp.image.wdrLevel.store(0, R);
  saturationRule(ae);
  Window w = window(ae, 0);
  w.high = w.t + 2 * w.hi;
  w.low = w.t - w.lo;
  if (w.y >= w.low && w.y <= w.high) return;
  const bool third = (++ae->pass3 % 3) == 0;
  const bool fourth = (++ae->pass4 % 4) == 0;
  const int step = ae->shutterIndex.load(R);
  if (ae->aeState == AE_SHUTTER) ae->applyFlickerStepGain(step);
  if (w.y < w.low) {
    // Within low/16 below the window, the loop acts only on every third pass.
    if (w.y >= w.low - w.low / 16 && !third) return;
    if (ae->aeState == AE_GAIN) {
      if (w.y < w.t - 4 * w.lo) ae->upGain_ISO(3);
      else if (w.y < w.t - w.fine) ae->upGain_ISO(1);
    } else if (ae->aeState == AE_SHUTTER) {
      if (!fourth) return;
      // At or below the floor the shutter stops slowing and gain takes over.
      if (step > floor) ae->downShutterOneStop_flick();
      else ae->aeState = AE_GAIN;
    }
    return;
  }
  if (ae->aeState == AE_GAIN) {
    // The thresholds are twice those of the shared loop (32 and 8 upper widths).
    if (w.y > w.t + 32 * w.hi) ae->downGain_ISO(8);
    else if (w.y > w.t + 8 * w.hi) ae->downGain_ISO(3);
    else if (w.y > w.t + w.fine) ae->downGain_ISO(1);
    if (ae->agcIndex.load(R) <= ae->agcMinBound.load(R)) ae->aeState = AE_SHUTTER;
  } else if (ae->aeState == AE_SHUTTER) {
    if (!fourth) return;
    // The shutter speeds up only while below the fastest flicker step set by the mode's caller.
    if (step < static_cast<int>(ae->fastestFlickerStep.load(R))) ae->upShutterOneStop_flick();
  }
}

// The keep flag is consumed here whatever the new mode is. In every mode except manual, DC-iris
// mode is enabled, followed by a 200 microsecond wait.
int processAEModeSwitching(AEControl* ae) {
  const int mode = ae->mode.load(R);
  const bool keep = g_keepShutterOnSwitch;
  g_keepShutterOnSwitch = false;
  AeOutside& out = aeOutside();
  if (mode != AE_MANUAL) {
    out.setDCIrisMode(1);
    usleep(200);
  }
  // The auto focus reads whether the iris is under the exposure loop: in manual it is set by hand.
  g_isp.lensLink.irisControl.store(mode != AE_MANUAL ? 1 : 0, R);
  const int slowest = ae->slowestBound.load(R), minimum = ae->agcMinBound.load(R);
  switch (mode) {
    case AE_FULL_AUTO:
      ae->aeState = AE_SHUTTER;
      ae->applyAgcIndex(minimum);
      // With keep set, the gain still drops to its minimum but the shutter stays where it is.
      if (keep) break;
      ae->applyShutterIndex(slowest);
      debugPrintf(0, "[processAEModeSwitching]FA shutter_index = %d table_value=%d\n", slowest, 0);
      debugPrintf(0, "[processAEModeSwitching]FA agc_index = %d table_value=%d\n", minimum, 0);
      break;
    case AE_FLICKER_60:
    case AE_FLICKER_50: {
      const bool f60 = mode == AE_FLICKER_60;
      ae->flick60.store(f60 ? 1 : 0, R);
      // The fastest step is the one the mode's caller set (the settings and VISCA set their own).
      ae->aeState = AE_SHUTTER;
      ae->applyAgcIndex(minimum);
      if (keep) break;
      // The start index is stored directly and the step gain is cleared, so the sensor time is
      // written here.
      ae->shutterIndex.store(19, R);
      ae->stepGainFlag.store(0, R);
      if (IAVDriver* d = iavDriver()) d->set_eshutter_time(ae->flickerTime(19));
      debugPrintf(0, f60 ? "[processAEModeSwitching1]FA shutter_index = %d table_value=%d\n"
                         : "[processAEModeSwitching2]FA shutter_index = %d table_value=%d\n",
                  19, ae->flickerTime(19));
      debugPrintf(0, f60 ? "[processAEModeSwitching1]FA agc_index = %d table_value=%d\n"
                         : "[processAEModeSwitching2]FA agc_index = %d table_value=%d\n",
                  minimum, 0);
      break;
    }
    case AE_SHUTTER_PRIORITY:
      ae->aeState = AE_GAIN;
      ae->applyAgcIndex(minimum);
      break;
    case AE_IRIS_PRIORITY:
      ae->aeState = AE_GAIN;
      ae->applyAgcIndex(minimum);
      ae->applyShutterIndex(slowest);
      break;
    case AE_IRIS_ADJUST:
      // The binary search starts from 65..180. The trace opens on the next calibration pass, not
      // here.
      ae->irisHigh = 180;
      ae->irisLow = 65;
      ae->irisStatus = IRIS_GOING;
      ae->irisAdjustStatus.store(IRIS_GOING, R);
      ae->adjustCount = 0;
      ae->traceFlag = 0;
      ae->openTraceRequest = 1;
      ae->aeState = AE_IRIS;
      ae->applyAgcIndex(minimum);
      ae->applyShutterIndex(slowest);
      break;
    case AE_MANUAL:
      out.setDCIrisMode(0);
      out.setIrisDirect(255);
      ae->applyAgcIndex(minimum);
      // The manual gain steps from the gain now in force, not from what the settings left in the
      // word (manual gain 0 % leaves the top index there: the first "gain up" would go to 29.6 dB).
      g_isp.manualAgcIndex.store(static_cast<uint32_t>(minimum), R);
      break;
    default:
      ae->aeState = AE_SHUTTER;
      break;
  }
  // Always returns 0.
  return 0;
}

namespace {
void irisAdjustStep(AEControl* ae);
}  // namespace

// irisAdjustStatus mirrors irisStatus after each step.
void processAE_IRISAdjust(AEControl* ae) {
  irisAdjustStep(ae);
  ae->irisAdjustStatus.store(static_cast<uint8_t>(ae->irisStatus), R);
}

namespace {
void irisAdjustStep(AEControl* ae) {
  // The trace request is served once: a failed open is logged and leaves tracing off.
  if (ae->openTraceRequest) {
    ae->openTraceRequest = 0;
    // A trace in "/tmp", under a name anyone can foresee: made anew, never through a link.
    if (g_isp.irisLog == nullptr)
      g_isp.irisLog = kavo::os::openStreamForWriting(kavo::os::path("/tmp/iris.log"), kavo::os::Write::kCreateNew);
    if (g_isp.irisLog == nullptr) {
      ISP_LOG(kSource, LOG_LEVEL_ERROR, errno, "[processAE_IRISAdjust]Open iris.log fail.\n");
    } else {
      ae->traceFlag = 1;
    }
  }
  // Once GOOD or NG is reached, every later pass only closes the trace.
  if (ae->irisStatus == IRIS_GOOD || ae->irisStatus == IRIS_NG) {
    closeTrace(ae);
    return;
  }
  // Calibration advances only on every third call.
  if ((++ae->pass3 % 3) != 0) return;
  const int n = ++ae->adjustCount;
  const uint32_t y = ae->luminance.load(R);
  AeOutside& out = aeOutside();
  // For counts 1..15 and 46..60 the drive is 20, and for 16..45 it is 250. Y is sampled at 15 as
  // yOpen and at 45 as yClosed.
  if (n <= 60) {
    out.setDCIrisDriver(n <= 15 || n > 45 ? 20 : 250);
    if (n == 15) ae->yOpen = y;
    if (n == 45) {
      ae->yClosed = y;
      // A difference below 2001, including a negative one floored to 0, sends the calibration to
      // CHECK.
      const int diff = ae->yOpen > ae->yClosed ? static_cast<int>(ae->yOpen - ae->yClosed) : 0;
      if (diff < 2001) ae->irisStatus = IRIS_CHECK;
      debugPrintf(0, "IrisAdjCNT=%d, IrisOpenClose_Diff=%d(%d,%d)\n", n, diff, ae->yOpen, ae->yClosed);
      trace(ae, "IrisAdjCNT=%d, IrisOpenClose_Diff=%d\n", n, diff);
    }
    return;
  }
  if (ae->irisStatus == IRIS_GOING) {
    // At count 600 this is the last search step; CHECK judges the bounds on the next counted pass.
    if (n == 600) ae->irisStatus = IRIS_CHECK;
    // The first midpoint is (180 + 65) / 2 = 122.
    const int mid = (ae->irisHigh + ae->irisLow) / 2;
    ae->irisIndex.store(static_cast<uint16_t>(mid), R);
    out.setDCIrisDriver(mid);
    // The search ends when the bounds differ by less than 2. A midpoint outside 69..187 fails with
    // target 128.
    if (ae->irisHigh - ae->irisLow < 2) {
      if (mid < 69 || mid > 187) {
        out.setDCIrisDriver(250);
        ae->irisTarget.store(128, R);
        ae->irisStatus = IRIS_NG;
        debugPrintf(0, "[processAE_IRISAdjust]IRIS_STATUS_GOING:NG.\n");
        trace(ae, "[processAE_IRISAdjust]IRIS_STATUS_GOING:NG.\n", 0);
      } else {
        out.setDCIrisDriver(20);
        ae->irisTarget.store(mid, R);
        out.setIrisBias(mid);
        ae->irisStatus = IRIS_GOOD;
        debugPrintf(0, "[processAE_IRISAdjust]IRIS_STATUS_GOING:GOOD.\n");
        trace(ae, "[processAE_IRISAdjust]IRIS_STATUS_GOING:GOOD.\n", 0);
      }
      return;
    }
    debugPrintf(0, "Hibound=%d, Lowbound=%d\n", ae->irisHigh, ae->irisLow);
    trace(ae, "Hibound=%d, Lowbound=%d\n", ae->irisHigh, ae->irisLow);
    // A bound moves only after more than 19 votes: open votes lower the high bound to mid, close
    // votes raise the low bound. Both vote counters then reset.
    if (ae->irisOpenCount > 19) {
      ae->irisHigh = mid;
      ae->irisOpenCount = ae->irisCloseCount = 0;
    } else if (ae->irisCloseCount > 19) {
      ae->irisLow = mid;
      ae->irisOpenCount = ae->irisCloseCount = 0;
    }
    // A Y exactly equal to yClosed + 250 casts no vote.
    const uint32_t lower = ae->yClosed + 250;
    if (y > lower) {
      ++ae->irisCloseCount;
      debugPrintf(0, "[dc_iris_close]ae_iris_index =%d diff=%d(Y/YLower=%d/%d).\n", mid, 0, y, lower);
      trace(ae, "[dc_iris_close]ae_iris_index =%d diff=%d(Y/YLower=%d/%d).\n", mid, 0, static_cast<int>(y),
            static_cast<int>(lower));
    } else if (y < lower) {
      ++ae->irisOpenCount;
      debugPrintf(0, "[dc_iris_open]ae_iris_index =%d diff=%d(Y/YLower=%d/%d).\n", mid, 0, y, lower);
      trace(ae, "[dc_iris_open]ae_iris_index =%d diff=%d(Y/YLower=%d/%d).\n", mid, 0, static_cast<int>(y),
            static_cast<int>(lower));
    }
    return;
  }
  if (ae->irisStatus == IRIS_CHECK) {
    // A remaining span below 11 passes with its middle as the target. A span of 11 or more, such
    // as the untouched 65..180 left after phase one, fails with target 128.
    if (ae->irisHigh - ae->irisLow < 11) {
      ae->irisTarget.store((ae->irisHigh + ae->irisLow) / 2, R);
      out.setIrisBias(ae->irisTarget.load(R));
      ae->irisStatus = IRIS_GOOD;
      debugPrintf(0, "[processAE_IRISAdjust]IRIS_STATUS_CHECK:IRIS_STATUS_GOOD(%d,%d).\n", ae->irisHigh, ae->irisLow);
      trace(ae, "[processAE_IRISAdjust]IRIS_STATUS_CHECK:IRIS_STATUS_GOOD(%d,%d).\n", ae->irisHigh, ae->irisLow);
    } else {
      ae->irisTarget.store(128, R);
      ae->irisStatus = IRIS_NG;
      debugPrintf(0, "[processAE_IRISAdjust]IRIS_STATUS_CHECK:IRIS_STATUS_NG.\n");
      trace(ae, "[processAE_IRISAdjust]IRIS_STATUS_CHECK:IRIS_STATUS_NG.\n", 0);
    }
  }
}

}  // namespace

// A hold of 1 skips both the exposure step and the day/night counting.
int processAE_byMode(AEControl* ae, int hold) {
  if (hold == 1) return 0;
  const int mode = ae->mode.load(R);
  switch (mode) {
    case AE_FULL_AUTO: processAE_FullAuto(ae); break;
    case AE_FLICKER_60:
    case AE_FLICKER_50: processAE_Flicker(ae); break;
    case AE_SHUTTER_PRIORITY: processAE_ShutterPriority(ae); break;
    case AE_IRIS_PRIORITY: processAE_IrisPriority(ae); break;
    case AE_IRIS_ADJUST: processAE_IRISAdjust(ae); break;
    case AE_MANUAL: break;
    default:
      ae->aeState = AE_SHUTTER;
      processAE_FullAuto(ae);
      break;
  }
  // Iris adjust and manual never count day/night passes.
  if (mode == AE_IRIS_ADJUST || mode == AE_MANUAL) return 0;
  if (ae->dnAuto.load(R) != 1 || g_isp.dayNightHold.load(R) != 0) return 0;
  const int m = model();
  // FINCH_IR polls the light sensor on every 7th pass. Every 30th pass runs an update; TORVEX_WREN
  // is in the brisk group but takes the by-index update.
  const int n = ++g_isp.dayNightPasses;
  if (m == FINCH_IR && n % 7 == 0)
    if (I2CDriver* i2c = i2cDriver()) i2c->updatelightSensorState();
  if (n >= 30) {
    g_isp.dayNightPasses = 0;
    if (m == TORVEX_BRISK || m == TORVEX_TARROW || m == FINCH_IR) ae->DN_status_update_Brisk();
    else ae->DN_status_update_byIndex();
  }
  return 0;
}

int processAE(AEControl* ae) {
  const int mode = ae->mode.load(R);
  // Returns 0 after a normal step and 1 on a switching pass, which makes no step.
  if (mode == ae->previousMode.load(R)) {
    processAE_byMode(ae, 0);
    return 0;
  }
  // A calibration cut short by another mode leaves the iris wherever its sweep was, shut for half
  // of it, and no other automatic mode drives it again: it opens as at a calibration's end.
  if (ae->previousMode.load(R) == AE_IRIS_ADJUST && mode != AE_IRIS_ADJUST && mode != AE_MANUAL &&
      (ae->irisStatus == IRIS_GOING || ae->irisStatus == IRIS_CHECK)) {
    aeOutside().setDCIrisDriver(20);
    ae->irisStatus = IRIS_GOING;
    ae->irisAdjustStatus.store(IRIS_GOING, R);
    closeTrace(ae);
  }
  processAEModeSwitching(ae);
  // Stored after the switch, so a 10 left by the saturation rule is overwritten.
  ae->previousMode.store(mode, R);
  return 1;
}

}  // namespace isp
}  // namespace kavo
