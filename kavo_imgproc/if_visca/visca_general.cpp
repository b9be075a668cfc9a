// The VISCA camera's defaults, its command dispatcher with the acceptance rules, the commands it
// carries out itself, and the reply templates.
#include <cstring>

#include "be_i2c/i2c_driver.h"
#include "be_iav/iav_driver.h"
#include "algo_ae/AEControl.h"
#include "algo_mask/MaskControl.h"
#include "if_visca/DVisca.h"
#include "if_visca/visca_handlers.h"
#include "if_visca/visca_packet.h"
#include "misc/isp_log.h"
#include "misc/misc.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/CIsp_ImageAdj.h"
#include "thread_proc/CIsp_Motor.h"
#include "thread_proc/isp_globals.h"
#include "thread_proc/worker_threads.h"

namespace kavo {
namespace isp {

namespace {

constexpr const char* kSource = "DVisca";

// ---- commands carried out here ----------------------------------------------------------------

int traceOnly(DVisca*, uint8_t*) { return 0; }

// Only prints a hint; the TV system is not changed.
int GeneralTvSystem(DVisca*, uint8_t*) {
  debugPrintf(0, "[GeneralTvSystem]Please use 81 01 04 39 04/05 ff.\n");
  return 0;
}

int GeneralSlowShutter(DVisca*, uint8_t*) {
  debugPrintf(0, "GeneralSlowShutter: Not support on Torvex\n");
  return 0;
}

int GeneralAutoICRCnt(DVisca*, uint8_t* p) {
  // Byte 4 is capped at 15. The count is kept in irFilterThreshold[0] (10 by default) and handed
  // to the controller as its IR-to-day count bound.
  const uint32_t count = p[4] < 15 ? p[4] : 15u;
  g_isp.irFilterThreshold[0].store(count, std::memory_order_relaxed);
  if (AEControl* ae = aeControl()) ae->set_ae_ir2day_cnt_bound(static_cast<int>(count));
  return 0;
}

int GeneralAutoICRThd(DVisca*, uint8_t* p) {
  // Sensitivities 0-2 only; larger values are ignored.
  if (p[4] > 2) return 0;
  if (AEControl* ae = aeControl()) ae->set_icr_sensitivity(p[4]);
  return 0;
}

int GeneralAutoICR(DVisca*, uint8_t* p) {
  // Byte 4 values 2, 3 and 4 become ICR modes 0, 1 and 2; others are ignored.
  if (p[4] < 2 || p[4] > 4) return 0;
  if (CIsp* isp = controller()) set_icr_mode(isp, p[4] - 2u);
  return 0;
}

int GeneralEraseMask(DVisca*, uint8_t*) {
  if (MaskControl* mask = maskControl()) mask->TestEraseMask();
  return 0;
}

// DE, F3, F4, F5, F6, F8: the two-nibble value of bytes 6-7 to a noise-reduction setter.
int NoiseReduction(DVisca*, uint8_t* p) {
  // The value comes from bytes 6-7; DE and F3 both go to UpdateNR. Nothing happens without a
  // controller.
  CIsp* isp = controller();
  if (isp == nullptr) return 0;
  const int v = static_cast<int>(viscaNibbles(p, 6, 2));
  switch (p[3]) {
    case 0xDE:
    case 0xF3: UpdateNR(isp, v); break;
    case 0xF4: setNR_spatial_manual(isp, v); break;
    case 0xF5: setNR_DynaBPC_manual(isp, v); break;
    case 0xF6: set3DNRLevel_manual(isp, v); break;
    case 0xF8: setCoring_manual(isp, v); break;
    default: break;
  }
  return 0;
}

// The level in force: the AGC-driven coring, spatial filter and temporal filter of the next 3A
// passes read it.
int GeneralNR(DVisca*, uint8_t* p) {
  // Only the global changes; nothing is applied at once.
  g_isp.image.nrLevel.store(viscaNibbles(p, 6, 2), std::memory_order_relaxed);
  return 0;
}

int PauseAAA(DVisca*, uint8_t* p) {
  // Byte 4 = 2 pauses 3A; any other value, 3 included, resumes it.
  setPauseAAA(p[4] == 2 ? 1 : 0);
  return 0;
}

int ChromaScale(DVisca*, uint8_t* p) {
  // The level is the four nibbles of bytes 4-7, logged before it is applied.
  const int level = static_cast<int>(viscaNibbles(p, 4, 4));
  ISP_LOG(kSource, LOG_LEVEL_WARNING, 0, "iLevel: %d\n", level);
  if (CIsp* isp = controller()) setChromaScale(isp, level);
  return 0;
}

// Off puts the encoder's QP range back for the light of the moment.
int QpLimitMode(DVisca*, uint8_t* p) {
  // Any non-zero value in bytes 6-7 turns the limit mode on.
  if (CIsp* isp = controller()) set_qp_limit_mode(isp, viscaNibbles(p, 6, 2) != 0 ? 1 : 0);
  return 0;
}

int SensorRegister(DVisca*, uint8_t* p) {
  // The address comes from the nibbles of bytes 4-7 and the data from bytes 8-11, so the packet
  // needs all 13 bytes (terminator at byte 12).
  if (IAVDriver* iav = iavDriver()) iav->set_sensor_RegData(viscaNibbles(p, 4, 4), viscaNibbles(p, 8, 4), 0);
  return 0;
}

int EncoderQpRange(DVisca*, uint8_t* p) {
  // Minimum from bytes 4-5, maximum from bytes 6-7; the driver takes them maximum first.
  const int imin = static_cast<int>(viscaNibbles(p, 4, 2));
  const int imax = static_cast<int>(viscaNibbles(p, 6, 2));
  ISP_LOG(kSource, LOG_LEVEL_WARNING, 0, "imin~imax: %d~%d\n", imin, imax);
  if (IAVDriver* iav = iavDriver()) iav->change_qp_limit_manual(imax, imin);
  return 0;
}

int I2COpen(DVisca*, uint8_t*) {
  if (I2CDriver* i2c = i2cDriver()) i2c->open_i2c_device();
  return 0;
}

// ---- the category-04 table -----------------------------------------------------------------------

enum class Rule : uint8_t {
  // The acceptance rules the dispatcher tests against the current modes before calling a handler;
  // None always accepts.
  None,
  AwbManual,            // AWB mode 0
  AeManualOrShutter,    // VISCA AE mode 3 or 10
  AeManual,             // VISCA AE mode 3
  AeFullAuto,           // VISCA AE mode 0
  ExpCompOn,            // G_uExpcomON set
  IrLedNotAuto,         // g_ir_led_auto not 1
};

// One dispatch row. findRow takes the first row whose inclusive range first..last holds the code.
// No two rows of either table share a code, so row order does not change the result.
struct CommandRow {
  uint8_t first, last;  // codes first..last
  Rule rule;
  uint8_t length;       // the packet's bytes with its terminator, which the handler reads up to
  // For example, code 0x47 has length 9 and long form 13: a packet of exactly 9 bytes, or of 13 or
  // more, passes, but one of 10 to 12 does not.
  uint8_t longForm;     // 0, or the length of a second form with more parameters
  ViscaHandler handler;
  const char* name;     // the dispatch trace
};

// Category 04: code(s), acceptance rule, length, long form, handler, trace name. Codes not listed
// do nothing.
constexpr CommandRow kCameraCommands[] = {
    {0x01, 0x01, Rule::None, 6, 0, GeneralICR, "GeneralICR"},
    {0x02, 0x02, Rule::None, 6, 0, GeneralAperture, "GeneralAperture"},
    {0x42, 0x42, Rule::None, 9, 0, GeneralAperture, "GeneralAperture"},
    {0x03, 0x03, Rule::AwbManual, 6, 0, GeneralRGain, "GeneralRGain"},
    {0x43, 0x43, Rule::AwbManual, 9, 0, GeneralRGain, "GeneralRGain"},
    {0x04, 0x04, Rule::AwbManual, 6, 0, GeneralBGain, "GeneralBGain"},
    {0x44, 0x44, Rule::AwbManual, 9, 0, GeneralBGain, "GeneralBGain"},
    {0x05, 0x05, Rule::None, 9, 0, GeneralUserColorTemp, "GeneralUserColorTemp"},
    {0x35, 0x35, Rule::None, 6, 0, GeneralWhiteBalance, "GeneralWhiteBalance"},
    {0x07, 0x07, Rule::None, 6, 0, GeneralZoom, "GeneralZoom"},
    {0x45, 0x45, Rule::None, 9, 0, GeneralZoom, "GeneralZoom"},
    {0x47, 0x47, Rule::None, 9, 13, GeneralZoom, "GeneralZoom"},
    {0x08, 0x08, Rule::None, 6, 0, GeneralFocusGroup, "GeneralFocusGroup"},
    {0x38, 0x38, Rule::None, 6, 0, GeneralFocusGroup, "GeneralFocusGroup"},
    {0x48, 0x48, Rule::None, 9, 0, GeneralFocusGroup, "GeneralFocusGroup"},
    {0x09, 0x09, Rule::None, 6, 0, GeneralTvSystem, "GeneralTvSystem"},
    {0x0A, 0x0A, Rule::AeManualOrShutter, 6, 0, GeneralShutter, "GeneralShutter"},
    {0x4A, 0x4A, Rule::AeManualOrShutter, 10, 0, GeneralShutter, "GeneralShutter"},
    {0x0C, 0x0C, Rule::AeManual, 6, 0, GeneralGain, "GeneralGain"},
    {0x4C, 0x4C, Rule::AeManual, 9, 0, GeneralGain, "GeneralGain"},
    {0x0E, 0x0E, Rule::ExpCompOn, 6, 0, GeneralExpComp, "GeneralExpComp"},
    {0x3E, 0x3E, Rule::None, 6, 0, GeneralExpComp, "GeneralExpComp"},
    {0x4E, 0x4E, Rule::ExpCompOn, 9, 0, GeneralExpComp, "GeneralExpComp"},
    {0x19, 0x19, Rule::None, 6, 0, GeneralCamInit, "GeneralCamInit"},
    {0x21, 0x21, Rule::None, 6, 0, GeneralAutoICRThd, "GeneralAutoICRThd"},
    {0x22, 0x22, Rule::None, 6, 0, GeneralAutoICRCnt, "GeneralAutoICRCnt"},
    {0x2A, 0x2A, Rule::AeFullAuto, 10, 0, GeneralShutter, "GeneralShutter"},
    {0x2B, 0x2B, Rule::AeFullAuto, 10, 0, GeneralShutter, "GeneralShutter"},
    {0x2C, 0x2C, Rule::AeFullAuto, 9, 0, GeneralGain, "GeneralGain"},
    {0x33, 0x33, Rule::None, 6, 0, GeneralBLC, "GeneralBLC"},
    {0x39, 0x39, Rule::None, 6, 0, GeneralAEGroup, "GeneralAEGroup"},
    {0x3A, 0x3A, Rule::None, 9, 0, GeneralAEtarget, "GeneralAEtarget"},
    {0x3D, 0x3D, Rule::None, 6, 0, GeneralWDR, "GeneralWDR"},
    {0x46, 0x46, Rule::None, 9, 0, GeneralDZoom, "GeneralDZoom"},
    {0x4B, 0x4B, Rule::AeManual, 9, 0, GeneralIris, "GeneralIris"},
    {0x51, 0x51, Rule::None, 6, 0, GeneralAutoICR, "GeneralAutoICR"},
    {0x53, 0x53, Rule::None, 9, 0, GeneralNR, "GeneralNR"},
    {0x56, 0x56, Rule::None, 10, 0, GeneralDPTZ, "GeneralDPTZ"},
    {0x5A, 0x5A, Rule::None, 6, 0, GeneralSlowShutter, "GeneralSlowShutter"},
    {0x61, 0x61, Rule::None, 6, 0, traceOnly, "GeneralPictureMirror"},
    {0x66, 0x66, Rule::None, 6, 0, traceOnly, "GeneralPictureFlip"},
    {0x76, 0x76, Rule::None, 18, 0, GeneralMask, "GeneralMask"},
    {0x77, 0x77, Rule::None, 5, 0, GeneralEraseMask, "GeneralEraseMask"},
    {0xB0, 0xB0, Rule::None, 6, 0, GeneralIrLedMode, "GeneralICR"},
    {0xB1, 0xB1, Rule::IrLedNotAuto, 9, 0, GeneralIrLedLvl, "GeneralIrLedLvl"},
    {0xB2, 0xB2, Rule::None, 9, 0, GeneralPowerLedTime, "GeneralPowerLedTime"},
    {0xB3, 0xC7, Rule::None, 9, 0, GeneralGmUserIAV, "GeneralGmUserIAV"},
    {0xC8, 0xC8, Rule::None, 6, 0, GeneralRemoteUpgrade, "GeneralRemoteUpgrade"},
    {0xD0, 0xD0, Rule::None, 9, 0, VportOut, "VportOut"},
    {0xD1, 0xD1, Rule::None, 9, 0, GeneralHeater, "GeneralHeater"},
    {0xD2, 0xD3, Rule::None, 9, 0, GeneralIris, "GeneralIris"},
    {0xD4, 0xD4, Rule::None, 6, 0, traceOnly, "DC Iris Mode-unavailable\n"},
    {0xD6, 0xD6, Rule::None, 9, 0, traceOnly, "GeneralSetZoomBias-unavailable\n"},
    {0xDA, 0xDA, Rule::None, 9, 0, traceOnly, "GeneralSetFocusWideBias-unavailable\n"},
    {0xDB, 0xDB, Rule::None, 9, 0, traceOnly, "GeneralSetFocusMiddleBias-unavailable\n"},
    {0xDC, 0xDC, Rule::None, 9, 0, traceOnly, "GeneralSetFocusTeleBias-unavailable\n"},
    {0xDD, 0xDD, Rule::None, 6, 0, PauseAAA, "setPauseAAA"},
    {0xDE, 0xDE, Rule::None, 9, 0, NoiseReduction, "UpdateNR"},
    {0xF3, 0xF3, Rule::None, 9, 0, NoiseReduction, "UpdateNR"},
    {0xDF, 0xDF, Rule::None, 9, 0, ChromaScale, "setChromaScale"},
    {0xF4, 0xF6, Rule::None, 9, 0, NoiseReduction, "setNR_manual"},
    {0xF8, 0xF8, Rule::None, 9, 0, NoiseReduction, "setCoring_manual"},
    {0xF7, 0xF7, Rule::None, 9, 0, QpLimitMode, "set_qp_limit_mode"},
    {0xF9, 0xF9, Rule::None, 13, 0, SensorRegister, "set_sensor_RegData"},
    {0xFA, 0xFA, Rule::None, 9, 0, EncoderQpRange, "change_qp_limit_manual"},
    {0xFD, 0xFD, Rule::None, 5, 0, I2COpen, "open_i2c_device"},
    {0xFE, 0xFE, Rule::None, 6, 0, GeneralLensShade, "GeneralLensShade"},
    {0xF0, 0xF2, Rule::None, 5, 0, traceOnly, "preset, sequence"},
};

// Category 06 (pan/tilt), the same columns.
constexpr CommandRow kPanTiltCommands[] = {
    {0x01, 0x01, Rule::None, 9, 0, GeneralPanTilt, "GeneralPanTilt"},
    {0x02, 0x03, Rule::None, 15, 0, GeneralPanTilt, "GeneralPanTilt"},
    {0x04, 0x05, Rule::None, 5, 0, GeneralPanTilt, "GeneralPanTilt"},
    {0x07, 0x07, Rule::None, 15, 0, GeneralPanTilt, "GeneralPanTilt"},
};

// A linear scan; returns null when no row's range holds the code.
template <size_t N>
const CommandRow* findRow(const CommandRow (&rows)[N], uint8_t code) {
  for (const CommandRow& row : rows)
    if (code >= row.first && code <= row.last) return &row;
  return nullptr;
}

const CommandRow* findCommand(uint8_t category, uint8_t code) {
  // Only categories 04 and 06 have tables. Any other category finds nothing, so processGeneralCmd
  // returns 0 and viscaCommandAccepted reports true.
  if (category == 0x04) return findRow(kCameraCommands, code);
  if (category == 0x06) return findRow(kPanTiltCommands, code);
  return nullptr;
}

// The rule's trace when it refuses, null when it accepts.
const char* refusal(Rule rule) {
  // The AE mode is read once. Its values are the VISCA codes setAeMode stores: 0 full auto, 3
  // manual, 10 shutter priority.
  const uint32_t ae = g_isp.viscaAeMode.load(std::memory_order_relaxed);
  switch (rule) {
    case Rule::None:
      return nullptr;
    case Rule::AwbManual:
      // R and B gains pass only while awbMode is 0. The constructor starts it at 1, so they are
      // refused until awbMode becomes 0.
      return g_isp.awbMode.load(std::memory_order_relaxed) == 0 ? nullptr : "reject by AWBmode\n";
    case Rule::AeManualOrShutter:
      return ae == 3 || ae == 10 ? nullptr : "reject by AEmode\n";
    case Rule::AeManual:
      return ae == 3 ? nullptr : "reject by AEmode\n";
    case Rule::AeFullAuto:
      return ae == 0 ? nullptr : "ONLY accept by AE fullauto mode\n";
    case Rule::ExpCompOn:
      return g_isp.viscaCamera.expCompOn.load(std::memory_order_relaxed) != 0 ? nullptr : "reject by G_uExpcomON=OFF\n";
    case Rule::IrLedNotAuto:
      // The constructor starts irLedAuto at 1, so the IR LED level is refused until irLedAuto
      // changes.
      return g_isp.irLedAuto.load(std::memory_order_relaxed) != 1 ? nullptr : "reject by g_ir_led_auto =1\n";
  }
  return nullptr;
}

int fillReply(uint8_t* out, const uint8_t* body, size_t n) {
  // Byte 0 counts itself plus the body; for example, viscaShortReply's 4-byte body gives 05 and a
  // 5-byte reply. The largest reply, the position reply, takes 12 bytes, within the 20-byte work
  // buffer.
  out[0] = static_cast<uint8_t>(n + 1);
  std::memcpy(out + 1, body, n);
  return static_cast<int>(n + 1);
}

}  // namespace

// ---- the camera state ------------------------------------------------------------------------------

DVisca::DVisca() {
  // These are the defaults the rules and handlers start from. AE mode 0 with settings mode 1
  // matches kFullAuto, and exposure compensation starts on at the neutral level 7.
  constexpr auto r = std::memory_order_relaxed;
  IspGlobals& g = g_isp;
  g.dptzZoom.store(1, r);
  g.dptzPan.store(50, r);
  g.dptzTilt.store(50, r);
  g.viscaAeMode.store(0, r);
  // Starting the bounds at the board's range lets SetShutterSpdMax, SetShutterSpdMin and gain 0x2C
  // narrow them from there.
  g.shutterSlowestBound.store(g.aeLimits.shutterSlowest, r);
  g.shutterFastestBound.store(g.aeLimits.shutterFastest, r);
  g.agcMinimumBound.store(g.aeLimits.agcMinIndex, r);
  g.agcMaximumBound.store(g.aeLimits.agcMaxIndex, r);
  g.colourTemperature.store(6000, r);
  g.viscaCamera.expCompOn.store(1, r);
  g.viscaCamera.expCompLevel.store(7, r);
  g.irFilterThreshold[0].store(10, r);
  g.irFilterThreshold[1].store(500, r);
  g.irFilterThreshold[2].store(300, r);
  g.irLedAuto.store(1, r);
  g.irLedManualLevel.store(1, r);
  g.irLedDriveLevel.store(1, r);
  g.viscaCamera.irCutInstalled.store(1, r);
  g.viscaCamera.dayNightAuto.store(1, r);
  g.viscaCamera.calibrationExposure.store(0, r);
  for (auto* field : {&g.image.brightness, &g.image.contrast, &g.image.saturation, &g.image.hue, &g.image.sharpness})
    field->store(50, r);
  g.image.backlight.store(0, r);
  g.image.wdrLevel.store(1, r);
  g.image.vportOutput[0].store(0, r);
  g.image.vportOutput[1].store(0, r);
  g.image.manualIris.store(0, r);
  g.image.nrLevel.store(0, r);
  g.awbMode.store(1, r);
  // Index 5 lies in the slow-shutter range (8 and below), which applyManualShutter only accepts
  // while DSS is on.
  g.manualShutterIndex.store(5, r);
  // The AE controller starts from the board's minimum AGC index.
  g.manualAgcIndex.store(g.aeLimits.agcMinIndex, r);
  g.aeTarget.store(g.aeLimits.targetBase, r);
  g.settingsAeMode.store(1, r);
  g.image.powerLedInterval.store(255, r);
  g.viscaCamera.heaterChannel.store(0, r);
  g.viscaCamera.heaterOn.store(0, r);
  g.focusExport.store(0, r);
}

DVisca::~DVisca() = default;

// ---- dispatch ----------------------------------------------------------------------------------------

bool viscaCommandAccepted(const uint8_t* packet) {
  // Unknown codes count as accepted; only the rule is tested, not the packet's length.
  const CommandRow* row = findCommand(packet[2], packet[3]);
  return row == nullptr || refusal(row->rule) == nullptr;
}

size_t viscaPacketLength(const uint8_t* packet) {
  // The scan starts at byte 1, because byte 0 is the header, and stops at the end of the work
  // buffer. For example, 81 01 04 07 02 FF has its terminator at byte 5 and gives 6, code 07's
  // length.
  for (size_t i = 1; i < kViscaWorkBytes; ++i)
    if (packet[i] == kViscaTerminator) return i + 1;
  return 0;
}

bool viscaPacketWhole(const uint8_t* packet, uint8_t length, uint8_t longForm) {
  // The handlers read their parameters at fixed places: a terminator before their end would be
  // read as a parameter, and what lies behind it too.
  const size_t have = viscaPacketLength(packet);
  // A packet with no terminator gives 0 and always fails, since every row needs at least 5 bytes.
  // Without a long form, bytes past `length` pass and are not read.
  if (longForm == 0 ? have >= length : have == length || have >= longForm) return true;
  ISP_LOG(kSource, LOG_LEVEL_DEBUG, 0,
          "[processViscaCmd] %02X %02X %02X: %zu bytes up to the terminator (0: none), %u needed: ignored", packet[1],
          packet[2], packet[3], have, unsigned(have > length ? longForm : length));
  return false;
}

int processGeneralCmd(DVisca* visca, uint8_t* packet) {
  // The row is found, the packet checked as whole, the rule tested, the name traced, and the
  // handler called. An unknown or short packet therefore never prints a refusal.
  const CommandRow* row = findCommand(packet[2], packet[3]);
  if (row == nullptr || !viscaPacketWhole(packet, row->length, row->longForm)) return 0;
  if (const char* refused = refusal(row->rule)) {
    debugPrintf(0, "%s", refused);
    return 0;
  }
  debugPrintf(0, "%s\n", row->name);
  // The handler's return is the length of the reply written over the buffer; every handler defined
  // here returns 0.
  return row->handler(visca, packet);
}

// ---- replies -----------------------------------------------------------------------------------------

int viscaValueReply(uint8_t* out, uint16_t value) {
  // Four nibbles, high first; for example, 0x1234 gives 01 02 03 04, in an 8-byte reply.
  const uint8_t body[] = {0x90, 0x50, static_cast<uint8_t>(value >> 12 & 0xF), static_cast<uint8_t>(value >> 8 & 0xF),
                          static_cast<uint8_t>(value >> 4 & 0xF), static_cast<uint8_t>(value & 0xF), 0xFF};
  return fillReply(out, body, sizeof body);
}

int viscaShortReply(uint8_t* out, uint8_t value) {
  const uint8_t body[] = {0x90, 0x50, value, 0xFF};
  return fillReply(out, body, sizeof body);
}

int viscaPairReply(uint8_t* out, uint8_t a, uint8_t b) {
  const uint8_t body[] = {0x90, 0x50, a, b, 0xFF};
  return fillReply(out, body, sizeof body);
}

int viscaPositionReply(uint8_t* out, uint16_t pan, uint16_t tilt) {
  // The two header bytes are set and the rest stays zero until filled: pan goes in bytes 2-5, tilt
  // in 6-9 and the terminator in 10. With the length byte, the reply is 12 bytes.
  uint8_t body[11] = {0x90, 0x50};
  for (int i = 0; i < 4; ++i) {
    body[2 + i] = static_cast<uint8_t>(pan >> (12 - 4 * i) & 0xF);
    body[6 + i] = static_cast<uint8_t>(tilt >> (12 - 4 * i) & 0xF);
  }
  body[10] = 0xFF;
  return fillReply(out, body, sizeof body);
}

int viscaBiasReply(uint8_t* out, uint8_t a, uint8_t b) {
  // Two zero bytes come before the pair; 8 bytes in all.
  const uint8_t body[] = {0x90, 0x50, 0x00, 0x00, a, b, 0xFF};
  return fillReply(out, body, sizeof body);
}

}  // namespace isp
}  // namespace kavo
