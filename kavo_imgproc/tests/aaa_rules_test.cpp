// The exact rules of the exposure control, the day/night decisions, the white balance and the
// statistics reduction, from the cases their descriptions give, and the mended ones: the
// colour-temperature gains divided by the rows' distance, the luminance held at 16 bits, the focus
// record read by an independent process that holds the writer off, and the DC-iris trace file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo_ae/AEControl.h"
#include "algo_ae/aaa_statistics.h"
#include "algo_af/CAFControl.h"
#include "algo_atf/ATFControl.h"
#include "algo_awb/AWBControl.h"
#include "be_iav/iav_driver.h"
#include "driver_fixture.h"
#include "kavo/logger/logger.h"
#include "kavo/test/sysv_keys.h"
#include "kavo/test/test_root.h"
#include "kavo/utils/clock.h"
#include "misc/misc.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/aaa_step.h"
#include "thread_proc/isp_tables.h"

namespace {

using namespace kavo::isp;

struct Recorder : AeOutside {
  void setICR(int out) override { calls.push_back("setICR(" + std::to_string(out) + ")"); }
  void setIrLedon_xBrisk(int on) override { calls.push_back("setIrLedon_xBrisk(" + std::to_string(on) + ")"); }
  void setIrLedLevel(int level) override { calls.push_back("setIrLedLevel(" + std::to_string(level) + ")"); }
  void ipc_apply_ir_state(int on) override { calls.push_back("ipc_apply_ir_state(" + std::to_string(on) + ")"); }
  void setDCIrisDriver(int v) override { drive = v; }
  void setIrisBias(int v) override { bias = v; }
  int inqLightSensor(uint32_t* v) override {
    if (failing) return 1;
    *v = light;
    return 0;
  }
  std::vector<std::string> calls;
  int drive = -1, bias = -1;
  uint32_t light = 0;
  bool failing = false;
};

// A board of model m (zoom lens on models 2 to 4) with the sensor and AE target given.
void board(int32_t m, int32_t sensor, uint32_t target) {
  g_isp.sys = SystemParameters{m, 1, m >= 2 && m <= 4 ? ZOOMLENS : FIXLENS, sensor, 4};
  g_isp.aeLimits = AELimits{target, 0, 198, 5, 161};
  g_isp.irLedAuto.store(1);
  g_isp.irLedDriveLevel.store(215);
}

// Its exposure object, reset as at start, day/night sensitivity 1.
std::unique_ptr<AEControl> exposureOf(int32_t m, int32_t sensor, uint32_t target) {
  board(m, sensor, target);
  auto ae = std::make_unique<AEControl>();
  ae->reset_ae_params();
  ae->init_icr_thresholds();
  ae->set_icr_sensitivity(1);
  return ae;
}

class AaaRules : public ::testing::Test {
 protected:
  void model(int32_t m, int32_t sensor = SENSOR_OV9715, uint32_t target = 8700) {
    ae = exposureOf(m, sensor, target);
    setAeOutside(&outside);
  }
  void TearDown() override {
    setAeOutside(nullptr);
    kavo::utils::setSleepsAdvanceMomentsForTest(false);
    kavo::utils::resetMomentsForTest();
  }
  kavo::test::TestRoot root;
  std::unique_ptr<AEControl> ae;
  Recorder outside;
};

// get_shutter_index: the index whose time holds the microseconds, 161 below the table, none above.
TEST_F(AaaRules, ShutterIndexOfMicroseconds) {
  model(ALDER_IR);
  const struct {
    uint32_t us, index;
  } rows[] = {{1000000, 0}, {5, 161}, {0, 161}, {10000, 46}, {8333, 51}, {8334, 50}, {2000000, ~0u}};
  for (const auto& r : rows) EXPECT_EQ(ae->get_shutter_index(r.us), r.index) << r.us;
}

// The bound setters: refused outside their ranges (logged at level 6, nothing changes); accepted ones
// change the bound and leave the AE in full auto whatever the mode was. The target moves the zone
// limits by the target base, not by itself.
TEST_F(AaaRules, BoundsAndTarget) {
  model(ALDER_IR);
  kavo::utils::setSleepsAdvanceMomentsForTest(true);
  kavo::logger::LogCapture log;
  struct Row {
    int (AEControl::*set)(int);
    int value;
    bool accepted;
    const char* message;
  };
  const Row rows[] = {
      {&AEControl::set_shutter_high_speed_bound, 4, false, "index=4, ref=5,161,5"},
      {&AEControl::set_shutter_high_speed_bound, 162, false, "index=162, ref=5,161,5"},
      {&AEControl::set_shutter_high_speed_bound, 150, true, nullptr},
      {&AEControl::set_shutter_low_speed_bound, 151, false, "[set_shutter_low_speed_bound]err_code:151_150.)\n"},
      {&AEControl::set_shutter_low_speed_bound, 20, true, nullptr},
      {&AEControl::set_Agc_maxIdx_bound, 199, false, "[set_Agc_maxIdx_bound]err_code:199_0.\n"},
      {&AEControl::set_Agc_maxIdx_bound, -1, false, "[set_Agc_maxIdx_bound]err_code:-1_0.\n"},
      {&AEControl::set_Agc_maxIdx_bound, 120, true, nullptr},
  };
  for (const Row& r : rows) {
    ae->mode.store(AE_SHUTTER_PRIORITY);
    log.clear();
    EXPECT_EQ((ae.get()->*r.set)(r.value), 1);
    if (r.accepted) {
      EXPECT_EQ(ae->mode.load(), AE_FULL_AUTO) << r.value;
    } else {
      EXPECT_TRUE(log.has(r.message, LOG_LEVEL_INFO)) << log.dump();
      EXPECT_EQ(ae->mode.load(), AE_SHUTTER_PRIORITY);
    }
  }
  EXPECT_EQ(ae->fastestBound.load(), 150);
  EXPECT_EQ(ae->slowestBound.load(), 20);
  EXPECT_EQ(ae->agcMaxBound.load(), 120);
  ae->upGain_ISO(500);
  EXPECT_EQ(ae->agcIndex.load(), 120) << "the gain stops at its bound";
  ae->set_ae_target(5000);
  EXPECT_EQ(ae->aeTarget.load(), 5000u);
  EXPECT_EQ(ae->halfTarget.load(), 2500u);
  EXPECT_EQ(ae->zone[0].load(), 17u * 8700 / 128);
}

// The exposure loops pass by pass against the simulated DSP: a state, the luminance (the target plus
// some first zone limits) and the indexes in; the indexes, the state, the last shutter time and AGC
// value sent and the last iris drive out. Every pass of a row reads the same luminance and the pass
// counters start at 0, so a row of n passes shows which passes of a gated rule act.
using AeLoopRules = drivertest::DriverTest;

TEST_F(AeLoopRules, EachStateStepsAsItsRuleSays) {
  constexpr int Q = AE_SHUTTER_SEARCH, G = AE_GAIN, S = AE_SHUTTER, I = AE_IRIS, FA = AE_FULL_AUTO;
  constexpr int F60 = AE_FLICKER_60, F50 = AE_FLICKER_50, SP = AE_SHUTTER_PRIORITY, IP = AE_IRIS_PRIORITY;
  struct Row {
    const char* what;
    int model, mode, from, state;  // from: the previous mode (-1: the row's own, no switch)
    double zones;
    int shutter, agc, passes, outState, outShutter, outAgc;
    int sentShutter, sentAgc, iris;  // table indexes of the last requests, the last drive; -1 none
  };
  const Row rows[] = {
      {"gain, above 16 zones: down 8", ALDER_IR, FA, -1, G, 17, 50, 100, 2, G, 50, 84, -1, 84, -1},
      {"gain, above 4 zones: down 3", ALDER_IR, FA, -1, G, 5, 50, 100, 2, G, 50, 94, -1, 94, -1},
      {"gain, above the fine zone: down 1", ALDER_IR, FA, -1, G, 2, 50, 100, 2, G, 50, 98, -1, 98, -1},
      {"gain, within a 16th above the window: every 3rd pass", ALDER_IR, FA, -1, G, 1.5, 50, 100, 3, G, 50, 99, -1, 99, -1},
      {"gain at the minimum: to the shutter", ALDER_IR, FA, -1, G, 17, 50, 5, 1, S, 50, 0, -1, 0, -1},
      {"gain, below 4 zones: up 3", ALDER_IR, FA, -1, G, -5, 50, 100, 2, G, 50, 106, -1, 106, -1},
      {"gain, below the fine zone: up 1", ALDER_IR, FA, -1, G, -2, 50, 100, 2, G, 50, 102, -1, 102, -1},
      {"gain, within a 16th below the window: every 3rd pass", ALDER_IR, FA, -1, G, -1.2, 50, 100, 3, G, 50, 101, -1, 101, -1},
      {"models 2-4: every 3rd pass", TORVEX_BRISK, FA, -1, G, 5, 50, 100, 3, G, 50, 97, -1, 97, -1},
      {"shutter, bright: up a step a pass", ALDER_IR, FA, -1, S, 2, 50, 0, 2, S, 52, 0, 52, 0, -1},
      {"shutter, dark: down a step a pass", ALDER_IR, FA, -1, S, -2, 50, 0, 2, S, 48, 0, 48, 0, -1},
      {"shutter at the slowest bound: to the gain", ALDER_IR, FA, -1, S, -2, 5, 0, 1, G, 5, 0, -1, 0, -1},
      {"shutter at the fastest bound stays", ALDER_IR, FA, -1, S, 5, 161, 0, 3, S, 161, 0, -1, 0, -1},
      {"past 157: every 3rd pass, 4 zones up", ALDER_IR, FA, -1, S, 3, 158, 0, 3, S, 158, 0, -1, -1, -1},
      {"past 157, beyond 4 zones: a step", ALDER_IR, FA, -1, S, 5, 158, 0, 3, S, 159, 0, 159, 0, -1},
      {"OV9715 step 128 takes the time of 129", ALDER_IR, FA, -1, S, 2, 127, 0, 1, S, 128, 0, 129, 0, -1},
      {"and AGC 2 the pass after", ALDER_IR, FA, -1, S, 2, 127, 0, 2, S, 129, 0, 129, 2, -1},
      {"AR0331 step 128 takes its own time", TORVEX_BRISK, FA, -1, S, 2, 127, 0, 3, S, 128, 0, 128, 0, -1},
      {"search, above half a target: up every 4th pass", ALDER_IR, FA, -1, Q, 5, 3, 0, 4, Q, 4, 0, 4, -1, -1},
      {"search at the slowest bound: to the gain", ALDER_IR, FA, -1, Q, 5, 5, 0, 4, G, 5, 0, -1, -1, -1},
      {"search, below half a target: down every 4th pass", ALDER_IR, FA, -1, Q, -5, 50, 0, 4, Q, 49, 0, 49, -1, -1},
      {"iris priority search, not above half: to the gain", ALDER_IR, IP, -1, Q, 3, 3, 0, 4, G, 3, 0, -1, -1, -1},
      {"iris, bright: closes by 2 (Y - t) / zone", ALDER_IR, FA, -1, I, 5, 50, 0, 1, I, 50, 0, -1, -1, 138},
      {"iris, dark: opens by 2 d from 4 back", ALDER_IR, FA, -1, I, -2, 50, 0, 1, I, 50, 0, -1, -1, 120},
      {"iris below half the window: 4 d", ALDER_IR, FA, -1, I, -5, 50, 0, 1, I, 50, 0, -1, -1, 108},
      {"iris below a quarter of the window: 6 d", ALDER_IR, FA, -1, I, -7, 50, 0, 1, I, 50, 0, -1, -1, 86},
      {"iris, 91 counted opening passes: to the shutter", ALDER_IR, FA, -1, I, -2, 50, 0, 91, S, 50, 0, -1, -1, 0},
      {"iris priority opens from 5 back", ALDER_IR, IP, -1, I, -2, 50, 0, 1, I, 50, 0, -1, -1, 119},
      {"iris priority in the window holds the iris", ALDER_IR, IP, -1, I, 0.5, 50, 0, 1, I, 50, 0, -1, -1, 128},
      {"shutter priority drives no iris", ALDER_IR, SP, -1, I, 5, 50, 0, 1, I, 50, 0, -1, -1, -1},
      {"shutter priority, below 2 zones: up 2", ALDER_IR, SP, -1, G, -3, 50, 100, 2, G, 50, 104, -1, 104, -1},
      {"shutter priority stops at the maximum", ALDER_IR, SP, -1, G, -3, 50, 198, 2, G, 50, 198, -1, -1, -1},
      {"iris priority, below 4 zones: up 2", ALDER_IR, IP, -1, G, -5, 50, 100, 2, G, 50, 104, -1, 104, -1},
      {"shutter priority at the minimum, fixed lens", ALDER_IR, SP, -1, G, 17, 50, 5, 1, G, 50, 0, -1, 0, -1},
      {"shutter priority at the minimum, zoom lens: iris", TORVEX_BRISK, SP, -1, G, 5, 50, 2, 3, I, 50, 0, -1, 0, -1},
      {"flicker gain, above 8 zones: down 3", ALDER_IR, F60, -1, G, 17, 9, 100, 2, G, 9, 94, -1, 94, -1},
      {"flicker gain, above 32 zones: down 8", ALDER_IR, F60, -1, G, 33, 9, 100, 1, G, 9, 92, -1, 92, -1},
      {"flicker window: 2 zones up", ALDER_IR, F60, -1, G, 1.5, 9, 100, 3, G, 9, 100, -1, -1, -1},
      {"flicker gain, below 4 zones: up 3", ALDER_IR, F60, -1, G, -5, 9, 100, 2, G, 9, 106, -1, 106, -1},
      {"flicker gain at the minimum: to the shutter", ALDER_IR, F60, -1, G, 17, 9, 2, 1, S, 9, 0, -1, 0, -1},
      {"flicker shutter, bright: up every 4th pass", ALDER_IR, F60, -1, S, 3, 50, 0, 4, S, 51, 0, 51, -1, -1},
      {"flicker shutter at the fastest step stays", ALDER_IR, F60, -1, S, 3, 110, 0, 4, S, 110, 0, -1, -1, -1},
      {"flicker shutter, dark: down every 4th pass", ALDER_IR, F60, -1, S, -2, 10, 0, 4, S, 9, 0, 9, -1, -1},
      {"model 0 flicker floor 9", ALDER_IR, F60, -1, S, -2, 9, 0, 4, G, 9, 0, -1, 0, -1},
      {"model 2 flicker floor 19", TORVEX_BRISK, F60, -1, S, -2, 20, 0, 4, S, 19, 0, 19, -1, -1},
      {"model 2 at its floor", TORVEX_BRISK, F60, -1, S, -2, 19, 0, 4, G, 19, 0, -1, 0, -1},
      {"model 3 flicker floor 9", TORVEX_TARROW, F60, -1, S, -2, 10, 0, 4, S, 9, 0, 9, -1, -1},
      {"50 Hz: the 50 Hz times", ALDER_IR, F50, -1, S, -2, 10, 0, 4, S, 9, 0, 9, -1, -1},
      {"flicker step 12 takes the time of 14, AGC 6 the pass after", ALDER_IR, F60, -1, S, 3, 11, 0, 5, S, 12, 0, 14, 6, -1},
      {"switch to full auto: slowest shutter, least gain", ALDER_IR, FA, 10, G, 0.5, 50, 100, 1, S, 5, 0, 5, 0, -1},
      {"switch to flicker 60 Hz: step 19", ALDER_IR, F60, FA, G, 0.5, 50, 100, 1, S, 19, 0, 19, 0, -1},
      {"switch to flicker 50 Hz: step 19", ALDER_IR, F50, FA, G, 0.5, 50, 100, 1, S, 19, 0, 19, 0, -1},
      {"switch to shutter priority keeps the shutter", ALDER_IR, SP, FA, S, 0.5, 50, 100, 1, G, 50, 0, -1, 0, -1},
      {"switch to iris priority", ALDER_IR, IP, FA, S, 0.5, 50, 100, 1, G, 5, 0, 5, 0, -1},
      {"switch to the iris calibration", ALDER_IR, AE_IRIS_ADJUST, FA, G, 0.5, 50, 100, 1, I, 5, 0, 5, 0, -1},
      {"switch to manual: least gain", ALDER_IR, AE_MANUAL, FA, S, 0.5, 50, 100, 1, S, 50, 0, -1, 0, -1},
      {"saturated on model 2: switched again, shutter kept", TORVEX_BRISK, FA, -1, S, 15, 50, 0, 2, S, 50, 0, -1, 0, -1},
  };
  CIsp isp;
  IAVDriver* d = iavDriver();
  d->open_iav();
  Recorder outside;
  setAeOutside(&outside);
  for (const Row& r : rows) {
    const bool brisk = r.model >= TORVEX_BRISK && r.model <= TORVEX_WREN;
    auto ae = exposureOf(r.model, brisk ? SENSOR_AR0331 : SENSOR_OV9715, brisk ? 20720 : 8700);
    ae->mode.store(r.mode);
    ae->previousMode.store(r.from < 0 ? r.mode : r.from);
    ae->flick60.store(r.mode != F50);
    ae->aeState = r.state;
    ae->shutterIndex.store(static_cast<uint16_t>(r.shutter));
    ae->agcIndex.store(static_cast<uint16_t>(r.agc));
    ae->luminance.store(static_cast<uint32_t>(ae->aeTarget.load() + r.zones * ae->zone[0].load()));
    outside.drive = -1;
    d->set_eshutter_time(1);  // no table value: the row's own requests are sent whatever the cache held
    d->set_agc_index(1);
    const uint64_t seq = drivertest::lastSeq();
    for (int i = 0; i < r.passes; ++i) processAE(ae.get());
    auto last = [&](const char* req) {
      const auto sent = drivertest::requestsSince(seq, req);
      return sent.empty() ? -1 : sent.back()["arg"]["value"].get<int64_t>();
    };
    const int32_t* times = r.mode == F60 ? kFlickerTime60 : r.mode == F50 ? kFlickerTime50 : kShutterTable;
    EXPECT_EQ(std::vector<int64_t>({ae->aeState, ae->shutterIndex, ae->agcIndex, last("IAV_IOC_VIN_SRC_SET_SHUTTER_TIME"),
                                    last("IAV_IOC_VIN_SRC_SET_AGC_INDEX"), outside.drive}),
              (std::vector<int64_t>{r.outState, r.outShutter, r.outAgc, r.sentShutter < 0 ? -1 : times[r.sentShutter],
                                    r.sentAgc < 0 ? -1 : kAgcTable[r.sentAgc], r.iris}))
        << r.what;
  }
  setAeOutside(nullptr);
}

// The start values of each model: the day/night thresholds of a sensitivity {AGC to day, shutter to
// day, AGC to night, light to night, light to day} (by index on models 0, 1 and 4; by light on 2, 3
// and 5, whose index thresholds keep their reset values; -1: none of the model's), then the white
// balance's first gains R, B and the minimum of its automatic range (ATW: 600 on every model).
TEST_F(AaaRules, StartValuesByModel) {
  const struct {
    int32_t model;
    int sensitivity, want[8];
  } rows[] = {
      {ALDER_IR, 0, {0, 14, 198, 300, 600, 1824, 1204, 800}},     {ALDER_IR, 1, {0, 11, 198, 300, 600, 1824, 1204, 800}},
      {ALDER_IR, 2, {2, 11, 180, 300, 600, 1824, 1204, 800}},     {HALDEN_IR, 0, {25, 30, 198, 300, 600, 1724, 1204, 800}},
      {HALDEN_IR, 1, {43, 30, 184, 300, 600, 1724, 1204, 800}},   {HALDEN_IR, 2, {48, 30, 170, 300, 600, 1724, 1204, 800}},
      {HALDEN_IR, 3, {48, 30, 170, 300, 600, 1724, 1204, 800}},   {TORVEX_BRISK, 0, {62, 0, 24, 200, 900, 1397, 1004, 500}},
      {TORVEX_BRISK, 1, {62, 0, 24, 300, 1000, 1397, 1004, 500}}, {TORVEX_BRISK, 2, {62, 0, 24, 400, 1000, 1397, 1004, 500}},
      {TORVEX_TARROW, 0, {62, 0, 24, 200, 900, 1397, 1004, 800}}, {TORVEX_WREN, 2, {50, 30, 198, 300, 600, 1397, 1004, 800}},
      {FINCH_IR, 0, {62, 0, 24, 19, 70, 1824, 1204, 800}},        {FINCH_IR, 1, {62, 0, 24, 32, 70, 1824, 1204, 800}},
      {FINCH_IR, 2, {62, 0, 24, 44, 80, 1824, 1204, 800}},        {7, 1, {-1, -1, -1, 300, 600, 1024, 1024, 600}},
  };
  for (const auto& r : rows) {
    board(r.model, SENSOR_OV9715, 9000);
    CIsp isp;
    ae_control_init(&isp);
    AEControl* ae = aeControl();
    ae->set_icr_sensitivity(r.sensitivity);
    awb_control_init(&isp);
    AWBControl* awb = awbControl();
    awb->setWBRange(AWB_AUTO);
    const std::vector<int> got = {ae->agcToDay, ae->shutterToDay, ae->agcToNight, ae->lightToNight, ae->lightToDay,
                                  int(awb->currentGain[0]), int(awb->currentGain[2]), int(awb->rMin), int(awb->bMin),
                                  int(awb->rMax), int(awb->bMax), int(awb->currentGain[1]), ae->shutterIndex,
                                  ae->agcIndex, int(ae->zone[6]), ae->dnAuto};
    std::vector<int> want(r.want, r.want + 8);
    for (int i = 0; i < 3; ++i) want[i] = want[i] < 0 ? got[i] : want[i];
    want.insert(want.end(), {r.want[7], 3600, 3600, 1024, 10, 198, 15 * 9000 / 128, 0});
    EXPECT_EQ(got, want) << "model " << r.model << " sensitivity " << r.sensitivity;
    EXPECT_TRUE(std::equal(awb->inputGain, awb->inputGain + 3, awb->currentGain));
    awb->setWBRange(AWB_ATW);
    EXPECT_EQ(std::vector<int>({int(awb->rMin), int(awb->bMin), int(awb->rMax)}), (std::vector<int>{600, 600, 3600}));
  }
}

// The 3A step runs the AGC-driven picture adjustments once every 61 passes (saturation 50 % at AGC
// 150 gives 64 x 48 / 64) and, on model 5, the lens-shading check at counts 30 and 60 of that cycle.
TEST_F(AaaRules, AgcDrivenAdjustmentsEvery61Passes) {
  model(FINCH_IR);
  CIsp isp;
  g_isp.aaaFrames.store(0);
  g_isp.image.saturation.store(50);
  aeControl()->agcIndex.store(150);
  for (auto& t : isp.stats.awb) t = iav_awb_tile_t{20000, 20000, 20000, 0};  // bright: shading on
  std::vector<int> adjusted, shading;
  for (int pass = 1; pass <= 183; ++pass) {
    isp.saturation.store(0);
    isp.lensShadingState.store(0);
    process3A(&isp);
    if (isp.saturation.load() == 48) adjusted.push_back(pass);
    if (isp.lensShadingState.load() == 1) shading.push_back(pass);
  }
  EXPECT_EQ(adjusted, (std::vector<int>{61, 122, 183}));
  EXPECT_EQ(shading, (std::vector<int>{30, 60, 91, 121, 152, 182}));
  g_isp.image.saturation.store(0);
  g_isp.aaaFrames.store(0);
}

// The statistics reduction: the exposure's weighted sums of the AWB tiles (each value times the
// digital zoom squared, held at 16 bits) and their luminance; the mean tile luma, and the tiles below
// four times the last one; the focus totals and windows; the quarters' luma the focus reads.
TEST_F(AaaRules, StatisticsReduction) {
  model(ALDER_IR);
  CIsp isp;
  uint8_t record[kFocusRecordBytes] = {};
  g_isp.focusShm.addr = record;
  g_isp.focusExport.store(1);
  const struct {
    uint32_t zoom, backlight;
    uint64_t previousLuma;
    uint32_t y, tileLuma, notBright, hf[2], windows[5];
  } rows[] = {
      {1, 0, 2000, 9963, 7865, 96, {4780, 2000}, {418, 442, 717, 514, 538}},
      {2, 0, 6000, 30792, 24038, 0, {4780, 8000}, {1672, 1768, 2868, 2056, 2152}},  // blue 76,800 held at 11,264
      {1, 1, 1967, 8262, 7865, 96, {4780, 2000}, {418, 442, 717, 514, 538}},
      {1, 1, 1966, 8262, 7865, 0, {4780, 2000}, {418, 442, 717, 514, 538}},
  };
  for (int i = 0; i < 40; ++i) isp.stats.af[i] = iav_af_tile_t{static_cast<uint16_t>(100 + i), 50};
  for (auto& t : isp.stats.awb) t = iav_awb_tile_t{9600, 4800, 19200, 0};
  isp.stats.histogram.r[63] = 4096;  // mean 252, average 31
  isp.stats.histogram.g[32] = 4096;  // 128, 16
  isp.stats.histogram.b[1] = 1000;   // 0: at least 10
  isp.stats.luma = iav_aaa_luma_t{{256, 512, 1023, 70000}};
  AWBControl* awb = awbControl();
  for (const auto& r : rows) {
    g_isp.dptzZoom.store(r.zoom);
    g_isp.image.backlight.store(r.backlight);
    awb->meanTileLuma = r.previousLuma;
    Get_3A_data_1080p(&isp);
    uint32_t windows[5] = {};
    for (int k = 0; k < 20; ++k) windows[k / 4] = windows[k / 4] << 4 | record[5 + k];
    EXPECT_EQ(std::vector<uint64_t>({aeControl()->luminance, awb->meanTileLuma, awb->notBrightTiles,
                                     afControl()->afHFSum0, afControl()->afHFSum1}),
              (std::vector<uint64_t>{r.y, r.tileLuma, r.notBright, r.hf[0], r.hf[1]}))
        << r.zoom << " " << r.backlight << " " << r.previousLuma;
    EXPECT_EQ(std::vector<uint32_t>(windows, windows + 5), std::vector<uint32_t>(r.windows, r.windows + 5));
    EXPECT_EQ(std::vector<uint32_t>({awb->average[0], awb->average[1], awb->average[2], awb->validTiles,
                                     atfControl()->afLuminance}),
              (std::vector<uint32_t>{31, 16, 10, 96, 1 + 2 + 3 + 273}));
  }
  g_isp.focusShm.addr = nullptr;
  g_isp.focusExport.store(0);
  g_isp.dptzZoom.store(1);
  g_isp.image.backlight.store(0);
}

// By exposure index (model 1, sensitivity 1: AGC to day 43, to night 184): a day state ends after two
// consecutive night readings, a night state only after cnt2day (10) consecutive day readings, and one
// other reading starts the count again.
TEST_F(AaaRules, DayNightByIndexCounts) {
  model(HALDEN_IR);
  ae->dnAuto.store(1);
  ae->luminance.store(ae->aeTarget.load());
  auto reading = [&](int agc) {
    ae->agcIndex.store(static_cast<uint16_t>(agc));
    ae->DN_status_update_byIndex();
  };
  reading(184);
  EXPECT_EQ(ae->dayState.load(), 1);
  reading(100);
  reading(184);
  EXPECT_EQ(ae->dayState.load(), 1) << "not consecutive";
  reading(190);
  EXPECT_EQ(ae->dayState.load(), 0);
  EXPECT_EQ(outside.calls, (std::vector<std::string>{"setIrLedon_xBrisk(1)", "ipc_apply_ir_state(1)"}));
  reading(198);  // the darkest night reading
  for (int i = 0; i < 9; ++i) reading(40);
  reading(100);
  for (int i = 0; i < 9; ++i) reading(43);
  EXPECT_EQ(ae->dayState.load(), 0);
  reading(43);
  EXPECT_EQ(ae->dayState.load(), 1);
  EXPECT_EQ(outside.calls.back(), "setIrLedon_xBrisk(0)");
}

// By light value (model 2 through the lens MCU's sensor, sensitivity 1: night at 300, day at 1000):
// 0 counts towards day and never towards night, a failed inquiry towards neither; the switches move
// the filter and arm the refocus.
TEST_F(AaaRules, DayNightByLightCounts) {
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  ae->set_icr_manual(1);
  outside.calls.clear();
  auto reading = [&](uint32_t v) {
    outside.light = v;
    ae->DN_status_update_Brisk();
  };
  reading(0);
  reading(0);
  EXPECT_EQ(ae->dayState.load(), 1) << "0 is no night reading";
  reading(300);
  reading(300);
  EXPECT_EQ(ae->dayState.load(), 0);
  EXPECT_EQ(outside.calls, (std::vector<std::string>{"setICR(1)", "setIrLedLevel(215)", "ipc_apply_ir_state(1)"}));
  EXPECT_EQ(g_isp.lensLink.flags.G_ZoomTrigArmed.load(), 1);
  // A silent MCU: failed inquiries count neither way (a 0 from them would count towards day).
  outside.failing = true;
  for (int i = 0; i < 20; ++i) reading(0);
  EXPECT_EQ(ae->dayState.load(), 0);
  EXPECT_EQ(ae->dayCount.load(), 0);
  outside.failing = false;
  for (int i = 0; i < 5; ++i) reading(0);
  reading(999);
  for (int i = 0; i < 9; ++i) reading(i % 2 ? 0 : 1000);
  EXPECT_EQ(ae->dayState.load(), 0);
  reading(5000);
  EXPECT_EQ(ae->dayState.load(), 1);
  EXPECT_EQ(outside.calls.back(), "setIrLedLevel(0)");
  ae->dnAuto.store(0);
  reading(1);
  reading(1);
  EXPECT_EQ(ae->dayState.load(), 1) << "no decision while automatic day/night is off";
}

// With the default outside operations a day/night switch reaches the controller and the auto focus:
// automatic day/night turns black and white off, and the switch to night applies the night picture
// state and asks the AF for a refocus with the lens-link flag the AF reads.
TEST_F(AaaRules, DayNightSwitchReachesPictureAndRefocus) {
  struct LightOnly : AeOutside {
    int inqLightSensor(uint32_t* v) override {
      *v = light;
      return 0;
    }
    uint32_t light = 0;
  } light;
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  CIsp isp;
  g_isp.controller.store(&isp);
  setAeOutside(&light);
  g_isp.lensLink.flags.G_ZoomTrigArmed.store(0);
  g_isp.irOn.store(0);
  isp.blackAndWhite.store(1);
  ae->set_icr_manual(1);
  EXPECT_EQ(isp.blackAndWhite.load(), 0);
  CAFControl* af = afControl();
  ASSERT_NE(af, nullptr);
  af->afStatus.store(AF_PRESEEK);
  light.light = 300;
  ae->DN_status_update_Brisk();
  ae->DN_status_update_Brisk();
  EXPECT_EQ(ae->dayState.load(), 0);
  EXPECT_EQ(g_isp.irOn.load(), 1u);
  EXPECT_EQ(g_isp.lensLink.flags.G_ZoomTrigArmed.load(), 1);
  EXPECT_EQ(af->afStatus.load(), uint32_t(AF_REFOCUS));
  g_isp.controller.store(nullptr);
}

// The white-balance step rule: the dead band of 84, at most 20 a step, held inside the range; a zero
// average fails.
TEST(AwbRules, StepRule) {
  const struct {
    uint32_t g, x, sumG, min, max, out;
    bool ok;
  } rows[] = {
      {1000, 1083, 1000, 10, 16000, 1000, true},  // 83 apart: inside the dead band
      {1000, 917, 1000, 10, 16000, 1000, true},
      {1000, 1084, 1000, 10, 16000, 980, true},  // 84 apart: outside it
      {2000, 2000, 1000, 10, 16000, 1980, true},  // twice the green: down by 20, not more
      {1000, 900, 1000, 10, 16000, 1020, true},
      {100, 800, 1000, 10, 16000, 120, true},     // 100 x 200 / 800 = 25, capped at 20
      {1000, 1000, 1000, 1200, 3600, 1200, true}, // held at the minimum
      {1000, 0, 1000, 10, 16000, 0, false},
  };
  for (const auto& r : rows) {
    uint32_t out = 0;
    EXPECT_EQ(awbStep(r.g, r.x, r.sumG, r.min, r.max, &out), r.ok) << r.x;
    if (r.ok) {
      EXPECT_EQ(out, r.out) << r.g << " " << r.x;
    }
  }
}

// In ATW a red gain of 500 rises by 32 per update until it reaches the range's minimum 600; an update
// comes every five passes (reset, three collects, compute).
TEST_F(AaaRules, AtwRaisesALowGainBy32) {
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  CIsp isp;
  g_isp.controller.store(&isp);
  isp.awbEnable.store(1);
  AWBControl* awb = awbControl();
  awb->setAWBMode(AWB_ATW);
  g_isp.awbInterrupt.r.store(500);
  g_isp.awbInterrupt.g.store(1024);
  g_isp.awbInterrupt.b.store(1024);
  awb->currentGain[0] = 500;
  awb->currentGain[2] = 1024;
  std::vector<uint32_t> reds;
  for (int pass = 0; pass < 26; ++pass) {
    awb->average[0] = awb->average[1] = awb->average[2] = 4000;
    awb->validTiles = 96;
    emulatedISR_AWB(awb, &g_isp.awbInterrupt);
    if (reds.empty() || reds.back() != awb->currentGain[0]) reds.push_back(awb->currentGain[0]);
  }
  EXPECT_EQ(reds, (std::vector<uint32_t>{500, 532, 564, 596, 600}));
  EXPECT_EQ(awb->currentGain[2], 1024u);
  g_isp.controller.store(nullptr);
}

// Switching the white balance off hands the gains over: a pass under way ends before enable_awb(0)
// returns, so the manual gains the caller writes next are not overwritten by the automatic ones; a
// pass that starts after it writes nothing.
TEST_F(AaaRules, SwitchingTheWhiteBalanceOffWaitsForThePassUnderWay) {
  model(FINCH_IR);
  CIsp isp;
  g_isp.controller.store(&isp);
  enable_awb(&isp, 1);
  isp.awbPassBusy.store(1);  // a pass past its test of the flag
  std::atomic<bool> ended{false};
  std::thread pass([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ended.store(true);
    isp.awbPassBusy.store(0);
  });
  enable_awb(&isp, 0);
  EXPECT_TRUE(ended.load()) << "returned while the pass could still write";
  pass.join();
  AWBControl* awb = awbControl();
  const uint32_t before = g_isp.awbInterrupt.r.load();
  g_isp.awbInterrupt.pending.store(1);
  emulatedISR_AWB(awb, &g_isp.awbInterrupt);
  EXPECT_EQ(g_isp.awbInterrupt.pending.load(), 1u) << "a pass with the white balance off takes nothing";
  EXPECT_EQ(g_isp.awbInterrupt.r.load(), before);
  EXPECT_EQ(isp.awbPassBusy.load(), 0u);
  g_isp.awbInterrupt.pending.store(0);
  g_isp.controller.store(nullptr);
}

// Colour-temperature gains: the rows' cases; between rows divided by the rows' own distance, so the
// gains are continuous in K on every table (rows of models 0 and 5 lie 618 and 468 apart) and equal
// to the old shift by 9 on tables spaced 512 apart.
TEST(AwbRules, ColourTemperatureGains) {
  const ColourTemperatureRow* brisk = colourTemperatureTable(TORVEX_BRISK);
  const struct {
    uint32_t k, r, b;
  } rows[] = {{2000, 865, 2064}, {8000, 1605, 884}, {5616, 1420, 1064}, {2288, 865, 2064}, {7920, 1605, 884}};
  for (const auto& row : rows) {
    uint32_t r = 0, b = 0;
    ASSERT_TRUE(colourTemperatureGains(brisk, row.k, &r, &b));
    EXPECT_EQ(r, row.r) << row.k;
    EXPECT_EQ(b, row.b) << row.k;
  }
  for (uint32_t k = 2289; k <= 7920; ++k) {
    int i = 0;
    while (!(brisk[i].kelvin < k && k <= brisk[i + 1].kelvin)) ++i;
    uint32_t r = 0, b = 0;
    colourTemperatureGains(brisk, k, &r, &b);
    ASSERT_EQ(r, (brisk[i + 1].r * (k - brisk[i].kelvin) + brisk[i].r * (brisk[i + 1].kelvin - k)) >> 9) << k;
  }
  for (int m : {ALDER_IR, HALDEN_IR, TORVEX_BRISK, FINCH_IR}) {
    const ColourTemperatureRow* t = colourTemperatureTable(m);
    uint32_t pr = 0, pb = 0;
    colourTemperatureGains(t, 2000, &pr, &pb);
    for (uint32_t k = 2001; k <= 8000; ++k) {
      uint32_t r = 0, b = 0;
      ASSERT_TRUE(colourTemperatureGains(t, k, &r, &b));
      ASSERT_LE(std::abs(int(r) - int(pr)), 2) << "model " << m << " jumps at " << k;
      ASSERT_LE(std::abs(int(b) - int(pb)), 2) << "model " << m << " jumps at " << k;
      pr = r;
      pb = b;
    }
    for (int i = 0; i < kColourTemperatureRows; ++i) {
      uint32_t r = 0, b = 0;
      colourTemperatureGains(t, t[i].kelvin, &r, &b);
      EXPECT_EQ(r, t[i].r);
      EXPECT_EQ(b, t[i].b);
    }
  }
}

// The luminance of the weighted sums is held at 65,535: a saturated picture (the default metering
// weights sum to 164, so its sums reach 55,924) must not wrap to a dark value.
TEST(AeRules, LuminanceSaturatesAt16Bits) {
  uint32_t sum = 0;
  const uint8_t* w = meteringWeights(0);
  for (int i = 0; i < 96; ++i) sum += (w[i] * (65532 / 96)) >> 1;
  EXPECT_EQ(aeLuminance(sum, sum, sum), 65535u);
  EXPECT_EQ(aeLuminance(1000, 1000, 1000), (306u * 1000 + 301 * 1000 + 58 * ((1000 * 731) >> 9)) >> 9);
  EXPECT_EQ(meteringWeights(4), meteringWeights(0)) << "backlight 4 takes the default table";
  EXPECT_NE(meteringWeights(1), meteringWeights(0));
}

// The colour matrix applied to the means of three sums: the identity every pass leaves gives the
// means; a matrix that takes more than it gives ends at 0, not below; no count, no means (and no
// division by zero); sums far past 32 bits stay inside the result's range; sums of products past
// 64 bits, either way, end at the range's ends, and large products that cancel give the exact rest.
TEST(AeRules, ColourMatrixOfTheMeans) {
  CIsp isp;
  constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
  constexpr uint64_t kU = UINT32_MAX;
  struct Row {
    int32_t m[3][3];
    uint64_t sums[3];
    uint32_t count, out[3];
  } rows[] = {
      {{{1024, 0, 0}, {0, 1024, 0}, {0, 0, 1024}}, {9600, 19200, 960}, 96, {100, 200, 10}},
      {{{1536, -512, 0}, {-512, 1536, -512}, {0, -1024, 2048}}, {9600, 19200, 960}, 96, {50, 245, 0}},
      {{{1024, 0, 0}, {0, 1024, 0}, {0, 0, 1024}}, {9600, 19200, 960}, 0, {0, 0, 0}},
      {{{4096, 0, 0}, {0, 1024, 0}, {0, 0, 1024}}, {~0ull, 1ull << 40, 3}, 1, {UINT32_MAX, UINT32_MAX, 3}},
      {{{kMax, 4, 0}, {kMin, -4, 0}, {kMax, kMax, kMax}}, {kU, 1ull << 31, kU}, 1, {UINT32_MAX, 0, UINT32_MAX}},
      {{{kMin, kMax, 1024}, {kMax, kMin, -1024}, {1024, -1024, 1}}, {~0ull, ~0ull, ~0ull}, 1, {4290772991u, 0, 4194303}},
      {{{1024, 0, 0}, {1024, 1, 0}, {0, 0, -1}}, {(kU - 1) * 3, kU * 3, 3}, 3, {UINT32_MAX - 1, UINT32_MAX, 0}},
  };
  for (const Row& r : rows) {
    std::memcpy(isp.colourMatrix, r.m, sizeof r.m);
    uint32_t out[3] = {7, 7, 7};
    colorMatrixApply(&isp, r.sums, r.count, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 3), std::vector<uint32_t>(r.out, r.out + 3)) << r.count;
  }
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The focus record through System V shared memory, read by an independent Python process: the
// figures as nibbles; while the reader holds byte 0 at 2 the writer leaves the record alone.
TEST_F(AaaRules, FocusRecordReadByAnotherProcess) {
  kavo::test::SysvKeyFiles keys(root, {"/tmp/shm/focus_server"});
  int id = -1;
  uint8_t* rec = createShareMemoryChar(&id, "/tmp/shm/focus_server", kFocusRecordBytes);
  ASSERT_NE(rec, nullptr);
  const std::string reader = "/usr/bin/python3 " + std::string(KAVO_TEST_SOURCE_DIR) +
                             "/kavo_imgproc/tests/focus_reader.py " + root.path("/tmp/shm/focus_server");
  const uint16_t first[6] = {65535, 4660, 0, 1, 43981, 256};
  ASSERT_TRUE(exportFocusRecord(rec, first));
  EXPECT_EQ(run(reader + " hold"), "65535 4660 0 1 43981 256\n");
  const uint16_t second[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(exportFocusRecord(rec, second)) << "held by the reader";
  EXPECT_EQ(run(reader + " release"), "65535 4660 0 1 43981 256\n");
  EXPECT_TRUE(exportFocusRecord(rec, second));
  EXPECT_EQ(run(reader + " release"), "1 2 3 4 5 6\n");
  deleteShareMemoryChar(rec, id);
}

// The DC-iris calibration against an iris whose picture darkens past drive 140: opened and closed
// it finds the bound, drives there, reports GOOD with the bias, and traces every step in
// "/tmp/iris.log", which it closes at the end.
TEST_F(AaaRules, IrisCalibrationTrace) {
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  ae->mode.store(AE_IRIS_ADJUST);
  ae->previousMode.store(0);
  int passes = 0;
  while (ae->irisStatus != IRIS_GOOD && ae->irisStatus != IRIS_NG && passes < 3000) {
    ae->luminance.store(outside.drive >= 0 && outside.drive < 140 ? 30000 : 1000);
    processAE(ae.get());
    ++passes;
  }
  processAE(ae.get());
  EXPECT_EQ(ae->irisStatus, IRIS_GOOD);
  EXPECT_NEAR(outside.bias, 140, 2);
  EXPECT_EQ(ae->irisTarget, outside.bias);
  EXPECT_EQ(g_isp.irisLog, nullptr) << "closed at the end";
  const std::string trace = root.read("/tmp/iris.log");
  EXPECT_NE(trace.find("IrisAdjCNT=45, IrisOpenClose_Diff=29000\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Hibound=180, Lowbound=65\n"), std::string::npos);
  EXPECT_NE(trace.find("[processAE_IRISAdjust]IRIS_STATUS_GOING:GOOD.\n"), std::string::npos);

  // The bias file keeps it: after a restart the exposure loop drives the iris from the calibrated
  // target, not from the middle (128).
  const int bias = outside.bias;
  g_isp.components.ae.store(ae.get());
  root.mkdirs("/etc/ispserver");
  ASSERT_EQ(SaveZFBias(nullptr), 1);
  const std::string saved = root.read("/etc/ispserver/lensbias1.conf");
  EXPECT_NE(saved.find("iris_bias=" + std::to_string(bias) + "\niris_status=2\n"), std::string::npos) << saved;
  root.write("/etc/ispserver/lensbias.conf", saved);
  g_isp.components.ae.store(nullptr);
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  g_isp.components.ae.store(ae.get());
  ASSERT_EQ(setZFBias2Mcu(nullptr), 1);
  ae->mode.store(AE_IRIS_PRIORITY);
  ae->previousMode.store(AE_IRIS_PRIORITY);
  ae->aeState = AE_IRIS;
  ae->luminance.store(ae->aeTarget.load());
  outside.drive = -1;
  processAE(ae.get());
  EXPECT_EQ(outside.drive, bias);
  g_isp.components.ae.store(nullptr);
}

// A calibration cut short by another automatic mode in its closed sweep opens the iris again (no
// automatic mode drives it back: the picture stayed dark at full gain) and reports no result.
TEST_F(AaaRules, ACalibrationCutShortOpensTheIris) {
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  kavo::utils::setSleepsAdvanceMomentsForTest(true);
  for (const int next : {AE_FULL_AUTO, AE_SHUTTER_PRIORITY, AE_FLICKER_50}) {
    ae->mode.store(AE_IRIS_ADJUST);
    for (int i = 0; i < 3 * 20; ++i) processAE(ae.get());
    ASSERT_EQ(outside.drive, 250) << next << ": in the closed sweep";
    ae->mode.store(next);
    processAE(ae.get());
    EXPECT_EQ(outside.drive, 20) << next;
    EXPECT_EQ(ae->irisAdjustStatus.load(), IRIS_GOING) << next;
    for (int i = 0; i < 30; ++i) processAE(ae.get());
    EXPECT_EQ(outside.drive, 20) << next << ": left open";
  }
}

// The auto focus doubles its values while the iris is not under the exposure loop: a switch to
// manual exposure says so, a switch to any automatic mode takes it back.
TEST_F(AaaRules, ModeSwitchTellsTheAutoFocusWhoHoldsTheIris) {
  model(TORVEX_BRISK, SENSOR_AR0331, 20720);
  kavo::utils::setSleepsAdvanceMomentsForTest(true);
  for (const int mode : {AE_MANUAL, AE_FULL_AUTO, AE_MANUAL, AE_IRIS_PRIORITY}) {
    ae->mode.store(mode);
    EXPECT_EQ(processAE(ae.get()), 1);
    EXPECT_EQ(g_isp.lensLink.irisControl.load(), mode == AE_MANUAL ? 0u : 1u) << mode;
  }
}

}  // namespace
