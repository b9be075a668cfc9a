// Focus tracking during zoom on one thread against a lens model: the curve choice, what the
// hand-over sends, the zoom stop after five unchanged frames, the skipped frames of a wide zoom, the
// curve moves and their end, and the 50-frame lock that gives up a move without report.
#include <gtest/gtest.h>

#include <vector>

#include "algo_af/CAFControl.h"
#include "algo_af/lens_tables.h"
#include "algo_af/tracking_curves.h"
#include "kavo/logger/logger.h"
#include "thread_proc/isp_globals.h"

namespace kavo {
namespace isp {
namespace {

// The lens MCU as the tracking sees it: it records the curve numbers and zoom stops it is sent.
class TrackLens : public AfLens {
 public:
  int setFocus(uint32_t) override { return 1; }
  int focusStop() override { return 1; }
  int getFocus(uint32_t* p) override {
    *p = focus;
    return 1;
  }
  int getZoom(uint32_t* p) override {
    if (!zoomAnswers) return 0;
    *p = zoom;
    return 1;
  }
  int ready() override { return 1; }
  int setTrackingCurveAF(uint32_t c) override {
    afCurves.push_back(static_cast<int32_t>(c));
    return 1;
  }
  int setTrackingCurve(uint32_t c) override {
    curves.push_back(static_cast<int32_t>(c));
    return 1;
  }
  void stopZoom() override {
    ++stops;
    g_isp.lensLink.flags.G_ATF_On.store(0);
  }
  int zoomDrive(bool) override { return 1; }

  uint32_t zoom = 100, focus = 900;
  bool zoomAnswers = true;
  std::vector<int32_t> afCurves, curves;
  int stops = 0;
};

void board(int32_t lens) {
  g_isp.sys.systemType = ZOOMLENS;
  g_isp.sys.lens = lens;
  g_isp.lensLink.focus_bias.store(0);
  g_isp.lensLink.focus_Telebias.store(0);
  g_isp.components.ae.store(nullptr);
}

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    board(TAMRON_X3);
    af.lens = &lens;
    af.m_iCurrZoomPosition.store(lens.zoom);
    g_isp.lensLink.flags.G_ATF_On.store(1);
  }
  void TearDown() override { g_isp.lensLink.flags.G_ATF_On.store(0); }
  // One tracking frame with these AF sums (the values are five times the sums).
  void frame(uint16_t sum0, uint16_t sum1) { frame(af, sum0, sum1); }
  void frame(CAFControl& a, uint16_t sum0, uint16_t sum1) {
    a.afHFSum0 = sum0;
    a.afHFSum1 = sum1;
    ATF_onAFdone(&a);
  }
  int32_t choose(int32_t z, int32_t f) { return chooseTrackingCurve(&af, z, f); }

  CAFControl af;
  TrackLens lens;
};

TEST_F(Tracking, TheChoiceTakesTheNearestCurveThenSubCurveAndTiesKeepTheLowerIndex) {
  const CurveFamily* f0 = curveFamily(TAMRON_X3);
  ASSERT_NE(f0, nullptr);
  // The rows the curves are made from: curve 0 is the focus table, curve 12 the lower curve.
  EXPECT_EQ(choose(0, 80), 0);
  EXPECT_EQ(choose(100, 900), 6);
  EXPECT_EQ(choose(280, 1570), 6);
  // Curves 9 (66) and 10 (64) at stop 0 lie 1 from 65: the lower index wins.
  ASSERT_EQ(f0->curve(9)[0], 66);
  ASSERT_EQ(f0->curve(10)[0], 64);
  EXPECT_EQ(choose(0, 65), 9);
  // 43 at stop 0: curve 12 (42) wins; its sub-curves 0 (42) and 1 (44) tie: sub-curve 0, number 20.
  EXPECT_EQ(choose(0, 43), 20);
  EXPECT_EQ(af.curveFamilyIndex.load(), 12);
  EXPECT_EQ(af.curveSubIndex.load(), 0);
  EXPECT_EQ(choose(0, 47), 22) << "curve 12 + 5: sub-curve 2";
  EXPECT_EQ(choose(607, 1816), 22) << "curve 12 + 4 at the tele end: sub-curve 2 has fallen to 4";
  EXPECT_EQ(choose(607, 1822), 14) << "curve 11 beats curve 12 + sub-curve 5 (10 at tele)";
  EXPECT_EQ(choose(0, 54), 14) << "curve 11 (55, 25 below curve 0)";
  // The biases shift every curve alike.
  g_isp.lensLink.focus_bias.store(10);
  EXPECT_EQ(choose(0, 90), 0);
  EXPECT_EQ(choose(0, 80), 7) << "80 is now 10 below curve 0: curves 7 (9 below) and 8 (11) tie";
  // The tele bias counts in full from stop 280 (curve 6 lies at 1570 there).
  g_isp.lensLink.focus_bias.store(0);
  g_isp.lensLink.focus_Telebias.store(28);
  EXPECT_EQ(choose(280, 1598), 6);
  g_isp.lensLink.focus_Telebias.store(0);
  // Lens 1: curves 13..16 repeat 0..3, so a number 0..3 always means curves 0..3.
  board(TAMRON_X30);
  EXPECT_EQ(choose(300, 338), 0);
  EXPECT_EQ(af.curveFamilyIndex.load(), 0);
  // Lens 3: curve 5 (number 10) is infinity.
  board(T5289_X3);
  EXPECT_EQ(choose(0, 744), 0);
  EXPECT_EQ(choose(0, lensCurves(T5289_X3)->lower[0]), 10);
  EXPECT_EQ(choose(1179, 31), 0);
}

TEST_F(Tracking, TheNumbersNoCurveGivesLieBetweenTheirNeighboursAndTheMcuRefusesHigherOnes) {
  for (int32_t lens : {int32_t(TAMRON_X3), int32_t(TAMRON_X30)}) {
    for (int32_t z = 0; z <= 607; z += 101) {
      int32_t prev = 1 << 20;
      for (int32_t n = 0; n <= 14; ++n) {
        int32_t f = 0;
        ASSERT_TRUE(curveNumberFocus(lens, n, z, &f));
        EXPECT_LE(f, prev) << "lens " << lens << " stop " << z << " number " << n << ": near to far";
        prev = f;
      }
    }
    int32_t f = 0;
    EXPECT_TRUE(curveNumberFocus(lens, 25, 0, &f));
    EXPECT_FALSE(curveNumberFocus(lens, 26, 0, &f));
  }
  int32_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(curveNumberFocus(T5289_X3, 4, 500, &a));
  ASSERT_TRUE(curveNumberFocus(T5289_X3, 7, 500, &b));
  ASSERT_TRUE(curveNumberFocus(T5289_X3, 10, 500, &c));
  EXPECT_GT(a, b);
  EXPECT_GT(b, c);
  EXPECT_EQ(c, lensCurves(T5289_X3)->lower[500]);
  EXPECT_FALSE(curveNumberFocus(T5289_X3, 11, 500, &a));
}

TEST_F(Tracking, TheHandOverSendsNothingOutsideTheLens) {
  af.m_iCurrZoomPosition.store(0);
  af.m_iCurrFocusPosition.store(1889);
  EXPECT_EQ(sendTrackingCurveAF(&af), 0);
  af.m_iCurrFocusPosition.store(1888);
  EXPECT_EQ(sendTrackingCurveAF(&af), 1);
  af.m_iCurrZoomPosition.store(608);
  EXPECT_EQ(sendTrackingCurveAF(&af), 0);
  board(T5289_X3);
  af.m_iCurrZoomPosition.store(1179);
  af.m_iCurrFocusPosition.store(901);
  EXPECT_EQ(sendTrackingCurveAF(&af), 0);
  af.m_iCurrFocusPosition.store(31);
  EXPECT_EQ(sendTrackingCurveAF(&af), 1);
  board(CANON_X20);
  EXPECT_EQ(sendTrackingCurveAF(&af), 0);
  EXPECT_EQ(lens.afCurves, (std::vector<int32_t>{0, 0})) << "far above every curve: the nearest, curve 0";
  EXPECT_EQ(af.ATF_m_iCurrFocusPosition.load(), 0);
}

TEST_F(Tracking, FiveFramesWithoutZoomChangeStopTheZoomAndAWideZoomSkipsTheStep) {
  af.atfStatus.store(0);  // NoSeeking: the step moves nothing
  for (int i = 0; i < 4; ++i) frame(4000, 4000);
  EXPECT_EQ(lens.stops, 0);
  frame(4000, 4000);
  EXPECT_EQ(lens.stops, 1) << "the fifth unchanged frame";
  EXPECT_EQ(af.zoomSettleCount, 0);
  // A changing zoom never stops; a failed inquiry counts as a change.
  g_isp.lensLink.flags.G_ATF_On.store(1);
  for (int i = 0; i < 8; ++i) {
    lens.zoom += 3;
    lens.zoomAnswers = i != 5;
    frame(4000, 4000);
  }
  EXPECT_EQ(lens.stops, 1);
  // Towards wide every frame is skipped: a blurred picture starts no search.
  lens.zoomAnswers = true;
  const uint32_t before = af.atfStatus.load();
  for (int i = 0; i < 8; ++i) {
    lens.zoom -= 3;
    frame(100, 100);
  }
  EXPECT_EQ(af.atfStatus.load(), before);
  EXPECT_EQ(af.m_iCurrZoomPosition.load(), lens.zoom);
  lens.zoom += 3;
  frame(100, 100);
  EXPECT_EQ(af.atfStatus.load() & AF_PRESEEK, AF_PRESEEK) << "a tele frame with HF1 below 12000 starts a search";
}

TEST_F(Tracking, ABlurredZoomMovesTheCurveAndTheReportSetsTheNumber) {
  af.ATF_m_iCurrFocusPosition.store(6);
  af.atfStatus.store(AF_PRESEEK);
  lens.zoom += 1;
  frame(500, 500);  // PreSeeking: 6 lies below the middle of 0..15, so towards the upper bound
  EXPECT_EQ(af.atfStatus.load() & (AF_SEEK | AF_COARSE | AF_NEAR), AF_SEEK | AF_COARSE | AF_NEAR);
  EXPECT_TRUE(lens.curves.empty());
  lens.zoom += 1;
  frame(500, 500);  // the probe: one coarse step towards the lower bound
  ASSERT_EQ(lens.curves, (std::vector<int32_t>{4}));
  EXPECT_EQ(af.curveMovePending.load(), 1);
  EXPECT_EQ(af.movePending.load(), 1);
  EXPECT_EQ(af.atfLocked.load(), 0);
  EXPECT_EQ(g_isp.lensLink.flags.G_ATF_NotDataLock.load(), 0);
  lens.zoom += 1;
  frame(500, 500);
  EXPECT_EQ(lens.curves.size(), 1u) << "nothing while the move is in flight";
  af.callback(1);
  EXPECT_EQ(af.ATF_m_iCurrFocusPosition.load(), 4);
  EXPECT_EQ(af.curveMovePending.load() + af.movePending.load(), 0);
  EXPECT_EQ(af.atfStatus.load() & AF_MOVING, 0u);
  EXPECT_EQ(g_isp.lensLink.flags.G_ATF_NotDataLock.load(), 1);
  // Flat frames step on to the lower bound, which sets its bit, then turn round.
  for (int i = 0; i < 6; ++i) {
    lens.zoom += 1;
    frame(500, 500);
    if (af.curveMovePending.load()) af.callback(1);
  }
  EXPECT_EQ(lens.curves, (std::vector<int32_t>{4, 2, 0, 2, 4, 6})) << "no move on the frame that turns round";
  EXPECT_NE(af.atfLimitHits.load() & 2, 0u);
  // A failed report keeps the number.
  lens.zoom += 1;
  frame(500, 500);
  EXPECT_EQ(lens.curves.back(), 8);
  af.callback(0);
  EXPECT_EQ(af.ATF_m_iCurrFocusPosition.load(), 6);
  // A sharp picture goes to fine mode, which moves nothing.
  const size_t sent = lens.curves.size();
  for (int i = 0; i < 4; ++i) {
    lens.zoom += 1;
    frame(3000, 3000);
  }
  EXPECT_EQ(af.atfStatus.load() & AF_COARSE, 0u);
  EXPECT_EQ(lens.curves.size(), sent);
}

// Both coarse step rules by decision: better goes on the same way, worse turns round first and marks
// the bound it was heading for, flat goes on; where the bound leaves no step the rule turns round
// without a move. The two rules send the same curve numbers.
TEST_F(Tracking, TheCoarseStepRulesByDecision) {
  const struct Row {
    int32_t d, number;
    bool upper;               // heading for the upper bound
    std::vector<int32_t> sent;
    bool upperAfter;
    uint32_t limitHits;
  } rows[] = {{1, 6, true, {8}, true, 0},   {1, 20, true, {}, false, 0}, {-1, 6, true, {4}, false, 1},
              {-1, 6, false, {8}, true, 2}, {0, 6, false, {4}, false, 0}, {0, 0, false, {}, true, 0}};
  for (int (*rule)(CAFControl*, int32_t) : {&ATF_AFSeekCoarse, &ATF_AFSeekCoarse2}) {
    for (const Row& r : rows) {
      lens.curves.clear();
      af.ATF_m_iCurrFocusPosition.store(r.number);
      af.atfStatus.store(AF_SEEK | AF_COARSE | (r.upper ? uint32_t(AF_NEAR) : 0u));
      af.atfLimitHits.store(0);
      rule(&af, r.d);
      EXPECT_EQ(lens.curves, r.sent) << r.d << " from " << r.number;
      EXPECT_EQ((af.atfStatus.load() & AF_NEAR) != 0, r.upperAfter) << r.d << " from " << r.number;
      EXPECT_EQ(af.atfLimitHits.load(), r.limitHits);
      if (!r.sent.empty()) {
        af.callback(1);
        EXPECT_EQ(af.ATF_m_iCurrFocusPosition.load(), r.sent.back());
      }
    }
  }
}

// The tracking's rules by state: the state, the curve number and the last AF values in, one tele
// frame's sums (a fifth of the values) in, the curve numbers sent and the state out. A threshold is
// pinned by a pair of rows as in the search's table: a change of exactly the threshold counts as none,
// the same frame after a last value 1 higher counts. From number 6 a coarse step on goes to 8, back to 4.
TEST_F(Tracking, TheTrackingRulesByState) {
  constexpr uint32_t kDown = AF_SEEK | AF_COARSE, kUp = kDown | AF_NEAR;
  constexpr uint32_t kState = AF_SEEK | AF_PRESEEK | AF_COARSE | AF_NEAR;
  const struct Row {
    const char* rule;
    int32_t lens;
    uint32_t status;
    int32_t number;
    uint32_t last0, last1;
    uint16_t sum0, sum1;
    std::vector<int32_t> sent;
    uint32_t state;
    bool probe = false;
    uint32_t zoom = 0;  // 0: on from the last row's
  } rows[] = {
      // NoSeeking: HF1 below 12000 starts a search
      {"no-seek below 12000", TAMRON_X3, 0, 6, 60000, 60000, 2399, 2399, {}, AF_PRESEEK},
      {"", TAMRON_X3, 0, 6, 60000, 60000, 2400, 2400, {}, 0},
      // PreSeeking: towards the lower bound above the bounds' middle (bounds 0..15 up to number 10,
      // 0..20 above; lens 3: 0..8 below 11, 0..10 from 11); above the upper bound at once a step
      // down to it
      {"pre-seek: 7 of 0..15 goes up", TAMRON_X3, AF_PRESEEK, 7, 60000, 60000, 12000, 12000, {}, kUp},
      {"pre-seek: 8 of 0..15 goes down", TAMRON_X3, AF_PRESEEK, 8, 60000, 60000, 12000, 12000, {}, kDown},
      {"pre-seek: 10 of 0..15 goes down", TAMRON_X3, AF_PRESEEK, 10, 60000, 60000, 12000, 12000, {}, kDown},
      {"pre-seek: 21 above 0..20 steps down", TAMRON_X3, AF_PRESEEK, 21, 60000, 60000, 12000, 12000, {20}, kDown},
      {"pre-seek: 4 of 0..8 goes up", T5289_X3, AF_PRESEEK, 4, 60000, 60000, 12000, 12000, {}, kUp},
      {"pre-seek: 5 of 0..8 goes down", T5289_X3, AF_PRESEEK, 5, 60000, 60000, 12000, 12000, {}, kDown},
      {"pre-seek: 9 above 0..8 steps down", T5289_X3, AF_PRESEEK, 9, 60000, 60000, 12000, 12000, {8}, kDown},
      {"pre-seek: 11 above 0..10 steps down", T5289_X3, AF_PRESEEK, 11, 60000, 60000, 12000, 12000, {10}, kDown},
      // the probe: from HF0 7000 fine, one step of 1 down; below it a coarse step down
      {"probe fine from 7000", TAMRON_X3, kUp, 6, 7000, 7000, 1400, 1400, {5}, AF_SEEK, true},
      {"probe coarse below", TAMRON_X3, kUp, 6, 7000, 7000, 1399, 1399, {4}, AF_SEEK | AF_COARSE, true},
      // Seeking: coarse becomes fine (no move) from HF0 7000, fine becomes coarse below it
      {"seek: coarse to fine at 7000", TAMRON_X3, kUp, 6, 7000, 7000, 1400, 1400, {}, AF_SEEK | AF_NEAR},
      {"seek: fine to coarse below", TAMRON_X3, AF_SEEK | AF_NEAR, 6, 7000, 7000, 1399, 1399, {8}, kUp},
      // coarse decisions: |HF1 change| past 30 x (last HF1/128) below 5000, 20 x from 5000, 3 x from
      // 10000, at least 32, once |HF0 change| passes 32 x (last HF0/128) (HF0 2000-9999)
      {"coarse 30/128 below 5000", TAMRON_X3, kUp, 6, 5000, 4000, 750, 614, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 5000, 4001, 750, 614, {4}, kDown},
      {"coarse 20/128 from 5000", TAMRON_X3, kUp, 6, 5000, 9000, 750, 1520, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 5000, 9001, 750, 1520, {4}, kDown},
      {"coarse 3/128 from 10000", TAMRON_X3, kUp, 6, 5000, 20003, 750, 3907, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 5000, 20004, 750, 3907, {4}, kDown},
      {"coarse at least 32", TAMRON_X3, kUp, 6, 5000, 202, 750, 34, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 5000, 203, 750, 34, {4}, kDown},
      {"lens 1 steps 2 below stop 540", TAMRON_X30, kUp, 6, 5000, 20000, 750, 4000, {8}, kUp, false, 539},
      {"lens 1 steps 1 from 540", TAMRON_X30, kUp, 6, 5000, 20000, 750, 4000, {7}, kUp, false, 540},
      {"gate 19/128 below 2000", TAMRON_X3, kUp, 6, 1504, 20000, 259, 3000, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 1505, 20000, 259, 3000, {4}, kDown},
      {"gate 32/128 from 2000", TAMRON_X3, kUp, 6, 5003, 20000, 751, 3000, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 5004, 20000, 751, 3000, {4}, kDown},
      {"gate 45/128 from 10000", TAMRON_X3, kUp, 6, 10000, 20000, 1298, 3000, {8}, kUp},
      {"", TAMRON_X3, kUp, 6, 10001, 20000, 1298, 3000, {4}, kDown},
  };
  const char* rule = "";
  for (const Row& r : rows) {
    rule = *r.rule ? r.rule : rule;
    board(r.lens);
    CAFControl a;
    a.lens = &lens;
    if (r.zoom) lens.zoom = r.zoom - 1;
    a.m_iCurrZoomPosition.store(lens.zoom++);
    a.atfStatus.store(r.status);
    a.ATF_m_iCurrFocusPosition.store(r.number);
    a.m_uAF_Last_HF0 = r.last0;
    a.m_uAF_Last_HF1 = r.last1;
    a.probeActive = r.probe;
    lens.curves.clear();
    frame(a, r.sum0, r.sum1);
    EXPECT_EQ(lens.curves, r.sent) << rule << " (last HF0 " << r.last0 << ", HF1 " << r.last1 << ")";
    EXPECT_EQ(a.atfStatus.load() & kState, r.state) << rule << " (last HF0 " << r.last0 << ", HF1 " << r.last1 << ")";
  }
  board(TAMRON_X3);
  lens.zoom = 100;
}

TEST_F(Tracking, ACurveMoveWithoutReportIsGivenUpAfter50FramesAndTrackingGoesOn) {
  af.ATF_m_iCurrFocusPosition.store(6);
  af.atfStatus.store(AF_PRESEEK);
  lens.zoom += 1;
  frame(500, 500);
  lens.zoom += 1;
  frame(500, 500);
  ASSERT_EQ(af.curveMovePending.load(), 1);
  logger::LogCapture log;
  lens.zoom = 250;
  lens.focus = 1234;
  const size_t sent = lens.curves.size();
  for (int i = 0; i < 49; ++i) frame(500, 500);
  EXPECT_EQ(af.curveMovePending.load(), 1);
  EXPECT_FALSE(log.contains("[ATF_Lock]"));
  lens.zoom = 251;
  frame(500, 500);
  EXPECT_TRUE(log.contains("[ATF_Lock]err_code=50.\n"));
  EXPECT_EQ(af.m_iCurrFocusPosition.load(), 1234u) << "positions read back";
  // The move is given up as a whole, so the same frame tracks again: a new move goes out (with the
  // in-flight bit left set, every later frame would wait for the lost report).
  EXPECT_EQ(lens.curves.size(), sent + 1);
  EXPECT_EQ(af.m_iCurrZoomPosition.load(), 251u);
  af.callback(1);
  EXPECT_EQ(af.curveMovePending.load() + af.movePending.load(), 0);
  EXPECT_EQ(af.atfLocked.load(), 1);
  EXPECT_EQ(af.atfStatus.load() & AF_MOVING, 0u);
  // A report with no move in flight is harmless.
  EXPECT_EQ(af.callback(1), 0);
  EXPECT_EQ(af.ATF_m_iCurrFocusPosition.load(), af.expectedCurve.load());
}

}  // namespace
}  // namespace isp
}  // namespace kavo
