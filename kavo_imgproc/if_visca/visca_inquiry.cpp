// The VISCA inquiry dispatcher: the answers read from the lens MCU, the exposure control, the
// drivers and the camera state, in the reply templates of DVisca.h.
#include <cstring>

#include "algo_ae/AEControl.h"
#include "algo_af/CAFControl.h"
#include "be_i2c/i2c_driver.h"
#include "be_iav/iav_driver.h"
#include "if_visca/DVisca.h"
#include "if_visca/visca_channel.h"
#include "if_visca/visca_handlers.h"
#include "if_visca/visca_lens.h"
#include "kavo/utils/clock.h"
#include "misc/misc.h"
#include "thread_proc/CIsp_ImageAdj.h"
#include "thread_proc/isp_globals.h"

namespace kavo {
namespace isp {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Replies carry 16 bits and higher bits are dropped: 0x12345 goes out as 0x2345.
uint16_t low16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFF); }

// ---- category 04 ------------------------------------------------------------------------------------

// 47 and 48: the MCU's position, kept as the auto focus's own 1 ms later; when the read fails, the
// position the auto focus knows last.
int lensPosition(uint8_t* p, bool (*read)(uint32_t*), std::atomic<uint32_t> CAFControl::*kept) {
  // `kept` is a pointer to a CAFControl member, so one body serves zoom and focus: a successful
  // read refreshes the AF copy, a failed one answers from it, and with no AF control a failed read
  // answers 0.
  uint32_t position = 0;
  CAFControl* af = afControl();
  if (read(&position)) {
    kavo::utils::sleepMs(1);
    if (af != nullptr) (af->*kept).store(position, kRelaxed);
  } else if (af != nullptr) {
    position = (af->*kept).load(kRelaxed);
  }
  return viscaValueReply(p, low16(position));
}

int InquiryZoom(DVisca*, uint8_t* p) {
  return lensPosition(p, lensZoom, &CAFControl::m_iCurrZoomPosition);
}

int InquiryFocusGroup(DVisca*, uint8_t* p) {
  return lensPosition(p, lensFocus, &CAFControl::m_iCurrFocusPosition);
}

int InquiryFocusBias(DVisca*, uint8_t* p) {
  // Each bias goes out as its low byte only.
  int32_t wide = 0, tele = 0;
  lensFocusTrackingBias(&wide, &tele);
  return viscaBiasReply(p, static_cast<uint8_t>(wide), static_cast<uint8_t>(tele));
}

int InquiryIrisStatus(DVisca*, uint8_t* p) {
  AEControl* ae = aeControl();
  return viscaShortReply(p, ae != nullptr ? ae->irisAdjustStatus.load(kRelaxed) : 0);
}

int InquiryFocusMode(DVisca*, uint8_t* p) {
  return viscaShortReply(p, static_cast<uint8_t>(g_isp.focusMode.load(kRelaxed)));
}

int InquiryAEMode(DVisca*, uint8_t* p) {
  return viscaShortReply(p, static_cast<uint8_t>(g_isp.settingsAeMode.load(kRelaxed)));
}

int InqZoomBias(DVisca*, uint8_t* p) {
  uint32_t bias = 0;
  // A failed read answers 0.
  if (!lensZoomBias(&bias)) bias = 0;
  kavo::utils::sleepMs(1);
  return viscaValueReply(p, low16(bias));
}

int InqFocusBias(DVisca*, uint8_t* p) {
  int32_t bias = 0;
  // Codes 0xDA..0xDC select bias 0..2.
  if (!lensFocusBias(p[3] - 0xDA, &bias)) bias = 0;
  return viscaValueReply(p, low16(static_cast<uint32_t>(bias)));
}

int InqVportInput(DVisca*, uint8_t* p) {
  // Input 0 goes in bit 0 and input 1 in bit 1, read 10 ms apart; both high gives 3.
  const uint32_t in0 = boardVportInput(0);
  kavo::utils::sleepMs(10);
  const uint32_t in1 = boardVportInput(1);
  return viscaValueReply(p, static_cast<uint16_t>((in0 & 1) | (in1 & 1) << 1));
}

int InqMcuSensor(DVisca*, uint8_t* p) { return viscaValueReply(p, low16(lensSensor(p[3]))); }

int InqLightSensor(DVisca*, uint8_t* p) {
  uint32_t value = 0;
  const int32_t model = g_isp.sys.model;
  // The two LED-level models read sensor 0xE4 through the lens MCU, one other model reads the I2C
  // light sensor, and the rest answer 0.
  if (model == TORVEX_BRISK || model == TORVEX_TARROW) {
    value = lensSensor(0xE4);
  } else if (model == FINCH_IR) {
    if (I2CDriver* i2c = i2cDriver()) i2c->getLightSensorValue(&value);
  }
  return viscaValueReply(p, low16(value));
}

int InquiryZFCorrectionStatus(DVisca* visca, uint8_t* p) { return viscaShortReply(p, ZFCorrectionCheck(visca)); }
int InquiryICRCheck(DVisca* visca, uint8_t* p) { return viscaShortReply(p, ICR_IRLEDStatusCheck(visca)); }

// F6: the exposure and metering that make the AF figures meaningful, and the figures exported in
// the focus segment from the next 3A pass on.
int InquiryFocusValueMode(DVisca*, uint8_t*) {
  // Three models get a fixed AE target (2000 for one, 6000 for the other two), backlight 2 and
  // sharpness 16; the rest only backlight 3. No reply is built.
  const int32_t model = g_isp.sys.model;
  if (model == ALDER_IR || model == HALDEN_IR || model == FINCH_IR) {
    viscaSetAeTarget(model == HALDEN_IR ? 2000 : 6000);
    g_isp.image.backlight.store(2, kRelaxed);
    g_isp.image.sharpness.store(16, kRelaxed);
    if (CIsp* isp = controller()) setSharpness(isp, 16);
  } else {
    g_isp.image.backlight.store(3, kRelaxed);
  }
  // The first word of the focus segment is cleared before export is switched on.
  if (g_isp.focusShm.addr != nullptr) g_isp.focusShm.addr[0] = 0;
  g_isp.focusExport.store(1, kRelaxed);
  return 0;
}

int InquiryResetButton(DVisca*, uint8_t* p) {
  kavo::utils::sleepMs(10);
  return viscaValueReply(p, static_cast<uint16_t>(boardResetButton() & 1));
}

int InquiryExposureValue(DVisca*, uint8_t* p) {
  AEControl* ae = aeControl();
  return viscaValueReply(p, low16(ae != nullptr ? ae->luminance.load(kRelaxed) : 0));
}

int InquirySensorReg(DVisca*, uint8_t* p) {
  IAVDriver* iav = iavDriver();
  // The register number comes from bytes 4 to 7, which is why this row's packet is nine bytes
  // long.
  return viscaValueReply(p, low16(iav != nullptr ? iav->get_sensor_RegData(viscaNibbles(p, 4, 4)) : 0));
}

int InquiryExposureISO(DVisca*, uint8_t* p) {
  AEControl* ae = aeControl();
  return viscaValueReply(p, ae != nullptr ? ae->agcIndex.load(kRelaxed) : 0);
}

int InquiryExposureShutter(DVisca*, uint8_t* p) {
  AEControl* ae = aeControl();
  return viscaValueReply(p, ae != nullptr ? ae->shutterIndex.load(kRelaxed) : 0);
}

// FD: one measuring cycle of the ambient-light sensor; a stop cuts its waits short.
int InquiryI2CRead(DVisca*, uint8_t*) {
  I2CDriver* i2c = i2cDriver();
  if (i2c == nullptr) return 0;
  i2c->lightSensorConfig();
  // Each step waits 500 ms; a stop ends the cycle before the next step.
  if (!viscaWaitMs(500)) return 0;
  i2c->lightSensorStart();
  if (!viscaWaitMs(500)) return 0;
  i2c->lightSensorReadStatus();
  if (!viscaWaitMs(500)) return 0;
  i2c->lightSensorReadValue();
  return 0;
}

// A row covers the inclusive byte-3 range first..last.
struct InquiryRow {
  uint8_t first, last;
  uint8_t length;        // the packet's bytes with its terminator
  ViscaHandler handler;  // null: recognised, no reply
  const char* name;      // the dispatch trace
};

// Category 04: code(s), length, handler, trace name. Codes not listed are not answered.
constexpr InquiryRow kCameraInquiries[] = {
    {0x01, 0x01, 5, nullptr, "InquiryICRMode"},
    {0x06, 0x06, 5, nullptr, "InquiryDZoomMode"},
    {0x07, 0x07, 5, nullptr, "InquiryZoomBias"},
    {0x08, 0x08, 5, InquiryFocusBias, "InquiryFocusBias"},
    {0x0B, 0x0B, 5, InquiryIrisStatus, "InquiryFocusBias"},
    {0x28, 0x28, 5, nullptr, "InquiryFocusNearLimit"},
    {0x33, 0x36, 5, nullptr, "InquiryBackLightMode"},
    {0x38, 0x38, 5, InquiryFocusMode, "InquiryFocusMode"},
    {0x39, 0x39, 5, InquiryAEMode, "InquiryAEMode"},
    {0x3D, 0x3E, 5, nullptr, "InquiryWD"},
    {0x42, 0x44, 5, nullptr, "InquiryAperture"},
    {0x46, 0x46, 5, nullptr, "InquiryDZoomPos"},
    {0x47, 0x47, 5, InquiryZoom, "InquiryZoom"},
    {0x48, 0x48, 5, InquiryFocusGroup, "InquiryFocusGroup"},
    {0x4A, 0x4E, 5, nullptr, "InquiryShutterPos"},
    {0x51, 0x51, 5, nullptr, "InquiryAutoICR"},
    {0x5A, 0x5A, 5, nullptr, "InquirySlowShutterMode"},
    {0x62, 0x62, 5, nullptr, "InquiryFreezeMode"},
    {0x66, 0x66, 5, nullptr, "InquiryPictureFlipMode"},
    {0x77, 0x77, 5, nullptr, "InquiryPrivacyDisplay"},
    {0xA1, 0xA6, 5, nullptr, "InquiryAlarmStatus"},
    {0xB1, 0xB1, 5, nullptr, "InquiryHitachiZoomMax"},
    {0xD6, 0xD6, 5, InqZoomBias, "InqZoomBias"},
    {0xDA, 0xDC, 5, InqFocusBias, "InqFocusBias"},
    {0xE0, 0xE0, 5, InqVportInput, "InqVportInput"},
    {0xE1, 0xE3, 5, InqMcuSensor, "InqTemperature"},
    {0xE4, 0xE4, 5, InqLightSensor, "InqLightSensor"},
    {0xE5, 0xE9, 5, InqMcuSensor, "InqTemperature"},
    {0xF4, 0xF4, 5, InquiryZFCorrectionStatus, "InquiryZFCorrectionStatus"},
    {0xF5, 0xF5, 5, InquiryICRCheck, "InquiryICRMode-ICR and IR LED check"},
    {0xF6, 0xF6, 5, InquiryFocusValueMode, "InquiryFocusValueMode"},
    {0xF7, 0xF7, 5, InquiryResetButton, "InquiryReserButton"},
    {0xF8, 0xF8, 5, InquiryExposureValue, "InquiryExposureValue"},
    {0xF9, 0xF9, 9, InquirySensorReg, "InquirySensorReg"},
    {0xFA, 0xFA, 5, nullptr, "Inquiry System running flag"},
    {0xFB, 0xFB, 5, InquiryExposureISO, "InquiryExposureISO"},
    {0xFC, 0xFC, 5, InquiryExposureShutter, "InquiryExposureShutter"},
    {0xFD, 0xFD, 5, InquiryI2CRead, "InquiryI2CRead"},
};

// ---- category 06 (pan/tilt) ---------------------------------------------------------------------------

constexpr uint8_t kPanTiltInquiryLength = 5;

int panTiltInquiry(uint8_t* p) {
  // 0x10 sends the mode as high and low bytes (0x0102 gives 1, 2), 0x11 the maximum speeds, 0x12
  // the positions cut to 16 bits, so a pan of -1 goes out as 0xFFFF.
  switch (p[3]) {
    case 0x10: {
      uint16_t mode = 0;
      panTiltMode(&mode);
      return viscaPairReply(p, static_cast<uint8_t>(mode >> 8), static_cast<uint8_t>(mode & 0xFF));
    }
    case 0x11: {
      uint8_t pan = 0, tilt = 0;
      panTiltMaxSpeed(&pan, &tilt);
      return viscaPairReply(p, pan, tilt);
    }
    case 0x12: {
      int32_t pan = 0, tilt = 0;
      panTiltPosition(&pan, &tilt);
      return viscaPositionReply(p, low16(static_cast<uint32_t>(pan)), low16(static_cast<uint32_t>(tilt)));
    }
    default:
      return 0;
  }
}

}  // namespace

int processInquiryCmd(DVisca* visca, uint8_t* packet, uint8_t*) {
  // Byte 2 is the inquiry category: 00 only traces, 04 uses the camera table, 06 the pan/tilt
  // inquiries; the third argument is unused.
  switch (packet[2]) {
    case 0x00:
      debugPrintf(0, "InquiryVersion\n");
      return 0;
    case 0x04:
      // Rows are searched in order and the first whose range holds byte 3 wins. viscaPacketWhole
      // checks the packet against the row's length, and a packet that fails is dropped untraced; a
      // row with no handler only traces.
      for (const InquiryRow& row : kCameraInquiries) {
        if (packet[3] < row.first || packet[3] > row.last) continue;
        if (!viscaPacketWhole(packet, row.length)) return 0;
        debugPrintf(0, "%s\n", row.name);
        return row.handler != nullptr ? row.handler(visca, packet) : 0;
      }
      return 0;
    case 0x06:
      return viscaPacketWhole(packet, kPanTiltInquiryLength) ? panTiltInquiry(packet) : 0;
    default:
      return 0;
  }
}

}  // namespace isp
}  // namespace kavo
