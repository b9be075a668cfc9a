// The VISCA exposure handlers: AE modes, manual shutter and gain, the automatic-exposure bounds, the
// AE target, exposure compensation, backlight compensation and the iris (see visca_handlers.h).
#include <algorithm>
#include <cerrno>

#include "algo_ae/AEControl.h"
#include "be_iav/iav_driver.h"
#include "fe_subcpu/subcpu.h"
#include "if_visca/visca_channel.h"
#include "if_visca/visca_handlers.h"
#include "kavo/utils/clock.h"
#include "misc/isp_log.h"
#include "misc/misc.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/CIsp_ImageAdj.h"
#include "thread_proc/isp_globals.h"

namespace kavo {
namespace isp {

namespace {

constexpr const char* kSource = "DVisca_CAM";
constexpr auto kRelaxed = std::memory_order_relaxed;
// Level 7 is the neutral exposure-compensation point. applyExpComp also passes it as the second
// and third arguments of setRGB2YUVScale, so only the first argument follows the level. Levels are
// capped at 14.
constexpr int32_t kExpCompNeutral = 7;
constexpr int32_t kExpCompTop = 14;

LensMotionFlags& lensFlags() { return g_isp.lensLink.flags; }

bool zoomLensSystem() { return g_isp.sys.systemType == ZOOMLENS; }

// The AF step leaves the lens before an exposure change: false when it stayed busy.
bool waitAfIdle(int polls, bool pause) {
  // Reads afIdle up to `polls` times and returns true at the first non-zero read. With `pause`,
  // each miss sleeps 1 ms, so 100 polls wait about 100 ms; without it, the reads follow one
  // another with no delay.
  for (int i = 0; i < polls; ++i) {
    if (g_isp.lensLink.afIdle.load(kRelaxed) != 0) return true;
    if (pause) kavo::utils::sleepMs(1);
  }
  return g_isp.lensLink.afIdle.load(kRelaxed) != 0;
}

void resumeAutoFocus() {
  // Turns autofocus back on only when manual focus is not selected. This undoes the
  // G_AutoFocusMode store of 0 that setAeMode and GeneralBLC make before touching exposure.
  if (lensFlags().G_ManualFocusMode.load(kRelaxed) == 0) lensFlags().G_AutoFocusMode.store(1, kRelaxed);
}

// The common frame of every SetAE_* operation around its mode codes and extra steps.
struct AeModeRow {
  const char* name;
  // Stored in g_isp.viscaAeMode, which the dispatcher's acceptance rules read: 0 full auto, 3
  // manual, 10 shutter priority.
  int32_t visca;     // -1: unchanged
  // Stored in g_isp.settingsAeMode; GeneralAEtarget only acts while it is 1, 4 or 5 (full auto and
  // the two flicker modes).
  int32_t settings;  // -1: unchanged
  int32_t controller;
  int32_t flicker = -1;  // the controller's fastest flicker step; -1: unchanged
};

// Autofocus is paused, a zoom lens gets about 100 ms for the AF step to go idle, and AE is
// enabled. Then the codes are recorded and the controller is switched; autofocus resumes only at
// the end. A lens that stays busy only leaves a log line, and the change still goes ahead.
void setAeMode(const AeModeRow& row) {
  lensFlags().G_AutoFocusMode.store(0, kRelaxed);
  if (zoomLensSystem() && !waitAfIdle(100, true)) ISP_LOG(kSource, LOG_LEVEL_INFO, 0, "[%s]err_code=-9.\n", row.name);
  AEControl* ae = aeControl();
  if (ae != nullptr) ae->set_ae_enable(controller(), 1);
  if (row.visca >= 0) g_isp.viscaAeMode.store(static_cast<uint32_t>(row.visca), kRelaxed);
  if (row.settings >= 0) g_isp.settingsAeMode.store(static_cast<uint32_t>(row.settings), kRelaxed);
  if (ae != nullptr) {
    ae->set_ae_mode(row.controller);
    if (row.flicker >= 0) ae->fastestFlickerStep.store(static_cast<uint32_t>(row.flicker), kRelaxed);
  }
  // Manual mode gets an extra set_ae_manual call, with a 20 ms sleep before it and a 50 ms sleep
  // after it.
  if (row.controller == AE_MANUAL) {
    kavo::utils::sleepMs(20);
    if (ae != nullptr) ae->set_ae_manual();
    kavo::utils::sleepMs(50);
  }
  resumeAutoFocus();
}

constexpr AeModeRow kFullAuto{"SetAE_fullauto", 0, 1, AE_FULL_AUTO};

uint32_t shutterIndexOfTime(uint32_t time) {
  // A time of 0 is taken as 30, so the division cannot be by zero. The controller gets 1000000 /
  // time; for example, 30 gives 33333. Returns ~0u without an AE controller, and every caller
  // treats that as a refusal.
  if (time == 0) time = 30;
  const AEControl* ae = aeControl();
  return ae != nullptr ? ae->get_shutter_index(1000000 / time) : ~0u;
}

// Index 8 and below are slow-shutter indexes: only while DSS is on.
void applyManualShutter(uint32_t index) {
  // The caller has already stored the index in manualShutterIndex. A refused slow index only skips
  // the controller write, and autofocus resumes either way.
  if (index <= 8 && g_isp.image.dssOn.load(kRelaxed) == 0) {
    ISP_LOG(kSource, LOG_LEVEL_INFO, 0, "[GeneralShutter]err_code=DSS.\n");
  } else if (CIsp* isp = controller()) {
    set_shutter_index(isp, index);
  }
  resumeAutoFocus();
}

void applyExpComp(int32_t y) {
  if (CIsp* isp = controller()) setRGB2YUVScale(isp, y, kExpCompNeutral, kExpCompNeutral);
}

void applyManualGain(uint32_t index) {
  // The global is written before the checks, so the requested index is kept even with no
  // controller or driver, or an index past the AGC table. Only a valid index has its table entry
  // sent to the driver.
  g_isp.manualAgcIndex.store(index, kRelaxed);
  CIsp* isp = controller();
  IAVDriver* iav = iavDriver();
  if (isp == nullptr || iav == nullptr || index >= static_cast<uint32_t>(kAgcEntries)) return;
  iav->set_agc_index(isp->agcTable.get(static_cast<int>(index)));
  // The controller's index is what FB reports, as the manual shutter's is what FC reports; in manual
  // mode no loop steps it.
  if (AEControl* ae = aeControl()) ae->agcIndex.store(static_cast<uint16_t>(index), kRelaxed);
}

}  // namespace

void SetAE_fullauto(DVisca*) { setAeMode(kFullAuto); }
void SetAE_manual(DVisca*) { setAeMode({"SetAE_manual", 3, 0, AE_MANUAL}); }
void SetAE_flick60(DVisca*, uint32_t flicker) {
  setAeMode({"SetAE_flick60", 6, 4, AE_FLICKER_60, static_cast<int32_t>(flicker)});
}
void SetAE_flick50(DVisca*, uint32_t flicker) {
  setAeMode({"SetAE_flick50", 7, 5, AE_FLICKER_50, static_cast<int32_t>(flicker)});
}
void SetAE_sht_priority(DVisca*) { setAeMode({"SetAE_sht_priority", 10, 2, AE_SHUTTER_PRIORITY}); }
void SetAE_iris_priority(DVisca*) { setAeMode({"SetAE_iris_priority", 14, 3, AE_IRIS_PRIORITY}); }
void SetAE_iris_adj(DVisca*) { setAeMode({"SetAE_iris_adj", 15, -1, AE_IRIS_ADJUST}); }

void AEReset(DVisca*) {
  // Resets the AE target to the board's base and moves the controller from manual back to full
  // auto around reset_ae_params, 50 ms apart. The VISCA and settings mode codes are left
  // unchanged.
  const uint32_t base = g_isp.aeLimits.targetBase;
  g_isp.aeTarget.store(base, kRelaxed);
  if (AEControl* ae = aeControl()) {
    ae->set_ae_mode(AE_MANUAL);
    ae->reset_ae_params();
    kavo::utils::sleepMs(50);
    ae->set_ae_mode(AE_FULL_AUTO);
    // The next pass switches into full auto even if none saw the manual mode: a pass can take longer
    // than the 50 ms (a slow shutter, a loaded machine), and the controller would keep the reset's
    // shutter and gain indexes, which the sensor never got, and stay there in a dark scene.
    ae->previousMode.store(10, kRelaxed);
  }
}

int GeneralAEGroup(DVisca* visca, uint8_t* p) {
  // Byte 4 picks the mode; the flicker modes pass 110 and 115 as the fastest flicker step. Unknown
  // values do nothing, and no case replies.
  switch (p[4]) {
    case 0: SetAE_fullauto(visca); break;
    case 1: AEReset(visca); break;
    case 3: SetAE_manual(visca); break;
    case 6: SetAE_flick60(visca, 110); break;
    case 7: SetAE_flick50(visca, 115); break;
    case 10: SetAE_sht_priority(visca); break;
    case 14: SetAE_iris_priority(visca); break;
    case 15: SetAE_iris_adj(visca); break;
    default: break;
  }
  return 0;
}

uint32_t viscaAeTargetOf(uint32_t level) {
  // The level is capped at 100 and maps linearly around the base: 0 gives base - 7500, 50 gives
  // the base itself, and 100 gives base + 7500.
  return g_isp.aeLimits.targetBase - 7500 + 150 * std::min(level, 100u);
}

int GeneralAEtarget(DVisca*, uint8_t* p) {
  // The level is the two nibbles of bytes 6-7. For example, 03 02 gives 0x32 = 50, which sets the
  // base target.
  const uint32_t mode = g_isp.settingsAeMode.load(kRelaxed);
  if (mode != 1 && mode != 4 && mode != 5) return 0;
  viscaSetAeTarget(viscaAeTargetOf(viscaNibbles(p, 6, 2)));
  return 0;
}

void viscaSetAeTarget(uint32_t target) {
  g_isp.aeTarget.store(target, kRelaxed);
  if (AEControl* ae = aeControl()) ae->set_ae_target(target);
}

int GeneralShutter(DVisca* visca, uint8_t* p) {
  // 0x0A steps the stored manual index, and 0x4A sets it from a time in the five nibbles of bytes
  // 4-8. 0x2A and 0x2B set the fastest and slowest automatic bounds from the same field.
  switch (p[3]) {
    case 0x0A:
    case 0x4A: {
      ISP_LOG(kSource, LOG_LEVEL_ERROR, errno, "GeneralShutter....................................................................");
      uint32_t index = g_isp.manualShutterIndex.load(kRelaxed);
      if (p[3] == 0x4A) {
        index = shutterIndexOfTime(viscaNibbles(p, 4, 5));
        if (index == ~0u) return 0;
      } else {
        const uint32_t fastest = g_isp.aeLimits.shutterFastest;
        if (p[4] == 0) {
          // Reset goes to 9, the lowest index applyManualShutter does not treat as slow shutter.
          // Up stops at the board's fastest index and down stops at 1; any other byte 4 only logs
          // and keeps the index.
          index = 9;
        } else if (p[4] == 2 && index < fastest) {
          ++index;
        } else if (p[4] == 3 && index > 1) {
          --index;
        } else {
          ISP_LOG(kSource, LOG_LEVEL_INFO, 0, "[GeneralShutter]err_code=%d_%d.\n", int(fastest), int(index));
        }
      }
      g_isp.manualShutterIndex.store(index, kRelaxed);
      applyManualShutter(index);
      return 0;
    }
    case 0x2A:
      SetShutterSpdMax(visca, viscaNibbles(p, 4, 5));
      return 0;
    case 0x2B:
      SetShutterSpdMin(visca, viscaNibbles(p, 4, 5));
      return 0;
    default:
      return 0;
  }
}

void SetManualShutterTime(DVisca*, uint32_t time) {
  // Accepts only VISCA AE modes 3 and 10 and floors the time at 30. Unlike GeneralShutter, it
  // neither checks DSS nor resumes autofocus.
  const uint32_t mode = g_isp.viscaAeMode.load(kRelaxed);
  if (mode != 3 && mode != 10) {
    debugPrintf(0, "reject by AEmode\n");
    return;
  }
  const uint32_t index = shutterIndexOfTime(std::max(time, 30u));
  if (index == ~0u) return;
  g_isp.manualShutterIndex.store(index, kRelaxed);
  if (CIsp* isp = controller()) set_shutter_index(isp, index);
}

void SetShutterSpdMax(DVisca*, uint32_t time) {
  // The new fastest bound must lie strictly above the current slowest bound. SetShutterSpdMin
  // keeps the mirror rule, so neither setter lets the bounds meet or cross.
  const uint32_t index = shutterIndexOfTime(time);
  ISP_LOG(kSource, LOG_LEVEL_ERROR, 0, "[SetShutterSpdMax]%d", int(index));
  const uint32_t slowest = g_isp.shutterSlowestBound.load(kRelaxed);
  if (index == ~0u || index <= slowest) {
    ISP_LOG(kSource, LOG_LEVEL_INFO, 0, "[GeneralShutter]iShtIndex(%d) <= g_AeAuto_sht_minIdx(%d)\n", int(index),
            int(slowest));
    return;
  }
  g_isp.shutterFastestBound.store(index, kRelaxed);
  if (AEControl* ae = aeControl()) ae->set_shutter_high_speed_bound(static_cast<int>(index));
}

void SetShutterSpdMin(DVisca*, uint32_t time) {
  const uint32_t index = shutterIndexOfTime(time);
  const uint32_t fastest = g_isp.shutterFastestBound.load(kRelaxed);
  if (index == ~0u || index >= fastest) {
    ISP_LOG(kSource, LOG_LEVEL_INFO, 0, "[GeneralShutter]iShtIndex(%d) >= g_AeAuto_sht_maxIdx(%d)\n", int(index),
            int(fastest));
    return;
  }
  g_isp.shutterSlowestBound.store(index, kRelaxed);
  if (AEControl* ae = aeControl()) ae->set_shutter_low_speed_bound(static_cast<int>(index));
}

int GeneralGain(DVisca*, uint8_t* p) {
  // 0x0C steps by 5 inside the controller's agcMin..agcMax, using the board's limits when there is
  // no controller. 0x4C sets a percentage of the board maximum, and 0x2C sets the automatic upper
  // bound.
  const AELimits& board = g_isp.aeLimits;
  switch (p[3]) {
    case 0x0C: {
      const AEControl* ae = aeControl();
      const uint32_t minimum = ae != nullptr ? ae->agcMin.load(kRelaxed) : board.agcMinIndex;
      const uint32_t maximum = ae != nullptr ? ae->agcMax.load(kRelaxed) : board.agcMaxIndex;
      uint32_t index = g_isp.manualAgcIndex.load(kRelaxed);
      if (p[4] == 0) index = minimum;
      // A step that would reach or pass a limit is dropped, not clipped. With minimum 0, maximum
      // 30 and index 27, up leaves 27, because 32 is not below 30.
      if (p[4] == 2 && index + 5 < maximum) index += 5;
      if (p[4] == 3 && index > minimum + 5) index -= 5;
      applyManualGain(index);
      return 0;
    }
    case 0x4C: {
      const uint32_t percent = std::min(viscaNibbles(p, 6, 2), 100u);
      // For example, a board maximum of 40 at 50 percent gives 20, while 0 percent gives 0, which
      // the clamp raises to the board minimum.
      applyManualGain(std::clamp(board.agcMaxIndex * percent / 100, board.agcMinIndex, board.agcMaxIndex));
      return 0;
    }
    case 0x2C: {
      const uint32_t percent = std::min(viscaNibbles(p, 6, 2), 100u);
      uint32_t index = std::min(board.agcMaxIndex * percent / 100, board.agcMaxIndex);
      const uint32_t minimum = g_isp.agcMinimumBound.load(kRelaxed);
      // Keeps the upper bound above the lower one: 0 percent, giving index 0, becomes the minimum
      // bound plus 1.
      if (index <= minimum) index = minimum + 1;
      g_isp.agcMaximumBound.store(index, kRelaxed);
      if (AEControl* ae = aeControl()) ae->set_Agc_maxIdx_bound(static_cast<int>(index));
      return 0;
    }
    default:
      return 0;
  }
}

int GeneralExpComp(DVisca*, uint8_t* p) {
  ViscaCameraState& c = g_isp.viscaCamera;
  // The level stays within 0..14: the luma scale 1 + (level - 7) / 8 reaches zero at -1 and turns
  // negative below, so neither a run of steps nor a direct value may leave the range.
  switch (p[3]) {
    case 0x0E: {
      int32_t level = c.expCompLevel.load(kRelaxed);
      if (p[4] == 0) level = kExpCompNeutral;
      if (p[4] == 2) level = std::min(level + 1, kExpCompTop);
      if (p[4] == 3) level = std::max(level - 1, 0);
      c.expCompLevel.store(level, kRelaxed);
      applyExpComp(level);
      break;
    }
    // Off applies the neutral level but keeps the stored level, so turning it on again restores
    // that level. 0x0E and 0x4E only arrive while compensation is on.
    case 0x3E:
      if (p[4] == 2) {
        c.expCompOn.store(1, kRelaxed);
        applyExpComp(c.expCompLevel.load(kRelaxed));
      } else if (p[4] == 3) {
        c.expCompOn.store(0, kRelaxed);
        applyExpComp(kExpCompNeutral);
      }
      break;
    case 0x4E: {
      // The two nibbles of bytes 6-7 are capped at 14 and cannot be negative; for example, 01 02
      // gives 18 and so 14.
      const int32_t level = std::min(static_cast<int32_t>(viscaNibbles(p, 6, 2)), kExpCompTop);
      c.expCompLevel.store(level, kRelaxed);
      applyExpComp(level);
      break;
    }
    default:
      break;
  }
  return 0;
}

int GeneralBLC(DVisca*, uint8_t* p) {
  // Only 2 (on) and 3 (off) act. On a zoom lens, the AF idle wait here spins 100 reads with no
  // sleep and its result is ignored. viscaWaitMs(1000) then passes before autofocus resumes.
  if (p[4] != 2 && p[4] != 3) return 0;
  g_isp.image.backlight.store(p[4] == 2 ? 1 : 0, kRelaxed);
  lensFlags().G_AutoFocusMode.store(0, kRelaxed);
  if (zoomLensSystem()) waitAfIdle(100, false);
  viscaWaitMs(1000);
  resumeAutoFocus();
  return 0;
}

int GeneralIris(DVisca*, uint8_t* p) {
  // The value is the four nibbles of bytes 4-7. 0x4B is only dispatched in AE manual mode, while
  // 0xD2 and 0xD3 are always accepted.
  SubCPU* s = subCpu();
  if (s == nullptr) return 0;
  const uint32_t value = viscaNibbles(p, 4, 4);
  if (p[3] == 0x4B) s->setIrisDirect(value);
  if (p[3] == 0xD2) s->setIrisBalance(value);
  if (p[3] == 0xD3) s->setDCIrisDriver(value);
  return 0;
}

}  // namespace isp
}  // namespace kavo
