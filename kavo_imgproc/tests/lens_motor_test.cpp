// Lens positions and the bias file against the lens-MCU emulator on a real pseudo-terminal: what the
// server writes on the line (read back from the emulator's journal), the move guard, the focus
// refusal in the AF modes, and the bias files' exact contents.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "algo_ae/AEControl.h"
#include "algo_af/CAFControl.h"
#include "fe_subcpu/subcpu.h"
#include "fe_subcpu/subcpu_thread.h"
#include "kavo/logger/logger.h"
#include "lens_line.h"
#include "thread_proc/CIsp.h"
#include "thread_proc/CIsp_Motor.h"

namespace kavo {
namespace isp {
namespace {

using kavo::logger::LogCapture;
using lenstest::combined;
using lenstest::nibbles;

// Fixture for the emulator tests: start() brings up the lens-MCU emulator with board TORVEX_BRISK,
// by default with lens TAMRON_X3 and a JSON config of readyMs 0, and later tests can pass their
// own config, such as step rates.
class LensMotor : public lenstest::EmulatedLensTest {
 protected:
  void start(int32_t lens = TAMRON_X3, const std::string& config = R"({"readyMs": 0})") {
    startLens(TORVEX_BRISK, lens, config);
  }
};

// Worked numbers: zoom 100 % ends at zoom position 607, whose unbiased focus is 1848 (see the move
// after the line comes back). The tele bias 30 makes it 1878. At zoom 0 the wide focus 80 with
// bias -5 gives 75. A tele bias of 60 would give 1908, but the lens caps it at 1888.
TEST_F(LensMotor, AbsoluteZoomSendsTheStopAndTheBiasedFocusTarget) {
  start();
  g_isp.lensLink.focus_bias.store(-5);
  g_isp.lensLink.focus_Telebias.store(30);
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 100), 0);
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 0), 0);
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 250), 0) << "above 100 counts as 100";
  g_isp.lensLink.focus_Telebias.store(60);
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 100), 0);
  // The journal holds every combined zoom-and-focus command, in order. The 250 % move repeats the
  // 100 % one, so there are at least four.
  const std::vector<std::string> moves = sentNow("81 01 04 47 ");
  ASSERT_GE(moves.size(), 4u);
  EXPECT_EQ(moves.front(), combined(607, 1878));
  EXPECT_NE(std::find(moves.begin(), moves.end(), combined(0, 75)), moves.end());
  EXPECT_EQ(moves.back(), combined(607, 1888)) << "the lens limit caps the tele focus";
  CAFControl* af = afControl();
  EXPECT_EQ(af->m_iCurrZoomPosition.load(), 607);
  EXPECT_EQ(af->m_iCurrFocusPosition.load(), 1888);
  // Both move flags must be clear once the calls return, or the next move would be refused.
  EXPECT_EQ(isp->zoomMoving.load() | isp->focusMoving.load(), 0);
}

// The first move runs on another thread. The test spins until zoomMoving is set, so that both
// later calls overlap it.
TEST_F(LensMotor, ASecondMoveWhileOneRunsIsRefused) {
  start();
  auto first = std::async(std::launch::async, [&] { return set_zoom_abs_normalize(isp.get(), 100); });
  while (isp->zoomMoving.load() == 0) std::this_thread::yield();
  LogCapture log;
  // Zoom refusals return -1. Successful zoom calls return 0, while successful focus calls return
  // 1.
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 10), -1);
  EXPECT_EQ(set_focus_abs_normalize(isp.get(), 10), -1);
  EXPECT_TRUE(log.contains("Zoom or Focus is moving."));
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(sentNow("81 01 04 47 ").size(), 1u) << "only the first move reached the line";
}

// A focus move is refused in auto-focus mode and in zoom-trigger mode; only with both flags clear
// is it sent.
TEST_F(LensMotor, AbsoluteFocusOnlyInManualAndPushModes) {
  start();
  LensMotionFlags& f = g_isp.lensLink.flags;
  afControl()->m_iCurrZoomPosition.store(300);
  f.G_AutoFocusMode.store(1);
  EXPECT_EQ(set_focus_abs_normalize(isp.get(), 50), -1);
  f.G_AutoFocusMode.store(0);
  f.G_ZoomTrigMode.store(1);
  EXPECT_EQ(set_focus_abs_normalize(isp.get(), 50), -1);
  EXPECT_TRUE(sentNow("81 01 04 47 ").empty()) << "a refused focus leaves the lens alone";
  f.G_ZoomTrigMode.store(0);
  // 100 % focus at zoom 300 maps to the tracking curve's upper bound, hi, read back through
  // updateMinMaxFocusFromTrackingCurve.
  EXPECT_EQ(set_focus_abs_normalize(isp.get(), 100), 1);
  int32_t hi = 0, lo = 0;
  updateMinMaxFocusFromTrackingCurve(afControl(), &hi, &lo);
  EXPECT_EQ(sentNow("81 01 04 47 ").front(), combined(300, hi));
  // sent waits for the given count of focus stops. Exactly one shows that the refused calls wrote
  // no stop.
  EXPECT_EQ(sent("81 01 04 08 ", 1).size(), 1u) << "the focus stop of the move taken, none of the refused";
  EXPECT_EQ(afControl()->m_iCurrFocusPosition.load(), hi);
}

// A move whose focus does not read back as sent is read again a second later, and sent once more
// when it still does not.
TEST_F(LensMotor, AMoveThatDoesNotReadBackIsCheckedASecondLaterAndSentAgain) {
  // The emulator's step rates are set in its config here, and only for this test.
  start(TAMRON_X3, R"({"readyMs": 0, "zoomStepsPerSecond": 6000, "focusStepsPerSecond": 12000})");
  struct Row {
    const char* what;
    int wrongReads;
    size_t moves;
  } rows[] = {{"zoom, right at once", 0, 1}, {"zoom, right a second later", 1, 1}, {"zoom, wrong twice", 2, 2},
              {"focus, wrong twice", 2, 2}};
  int percent = 0;
  for (const Row& r : rows) {
    const bool zoom = r.what[0] == 'z';
    // The fault makes the emulator answer, with the value 7, the inquiry matching 09 04 48, for
    // the given number of times. An empty fault list restores correct answers.
    mcu->faults(r.wrongReads == 0 ? std::string(R"({"faults": []})")
                                  : R"({"faults": [{"mcu": "value", "match": "09 04 48", "value": 7, "times": )" +
                                        std::to_string(r.wrongReads) + "}]}");
    const size_t before = sentNow("81 01 04 47 ").size();
    const timespec t0 = kavo::utils::moment();
    // Each zoom row adds 10 to percent (10, 20, 30), so every move has a new target and really
    // goes out.
    EXPECT_EQ(zoom ? set_zoom_abs_normalize(isp.get(), percent += 10) : set_focus_abs_normalize(isp.get(), 40),
              zoom ? 0 : 1) << r.what;
    // The second-later recheck is what makes a call last a second or more, so it must happen
    // exactly when a wrong read was injected.
    EXPECT_EQ(lenstest::msSince(t0) >= 1000, r.wrongReads > 0) << r.what;
    EXPECT_EQ(sent("81 01 04 47 ", before + r.moves).size() - before, r.moves) << r.what;
  }
}

// What a zoom move leaves for the focus, by mode: push mode one search due, zoom-trigger mode one
// armed, manual mode nothing, auto mode the continuous AF on again.
TEST_F(LensMotor, AZoomMoveHandsTheFocusOnByMode) {
  start();
  struct Case {
    const char* mode;
    uint8_t push, zoomTrig, manual;             // the mode's flags (push mode: pending too)
    uint8_t autoFocus, pushTrigger, trigArmed;  // after the move
  };
  // Each row sets one mode's flags and gives the three flags expected after the move.
  const Case cases[] = {
      {"push", 1, 0, 0, 0, 1, 0},
      {"zoom trigger", 0, 1, 0, 0, 0, 1},
      {"manual", 0, 0, 1, 0, 0, 0},
      {"auto", 0, 0, 0, 1, 0, 0},
  };
  LensMotionFlags& f = g_isp.lensLink.flags;
  int percent = 0;
  for (const Case& k : cases) {
    f.G_PushMode.store(k.push);
    f.G_PushPending.store(k.push);
    f.G_ZoomTrigMode.store(k.zoomTrig);
    f.G_ManualFocusMode.store(k.manual);
    // The auto, trigger and armed flags are cleared before every case, so what the test reads back
    // is set by this case's move alone.
    f.G_AutoFocusMode.store(0);
    f.G_PushTrigger.store(0);
    f.G_ZoomTrigArmed.store(0);
    f.G_AF_NotDataLock.store(1);
    // percent grows by 20 per case, so each case's move goes to a new position.
    EXPECT_EQ(set_zoom_abs_normalize(isp.get(), percent += 20), 0) << k.mode;
    EXPECT_EQ(f.G_AutoFocusMode.load(), k.autoFocus) << k.mode;
    EXPECT_EQ(f.G_PushTrigger.load(), k.pushTrigger) << k.mode;
    EXPECT_EQ(f.G_ZoomTrigArmed.load(), k.trigArmed) << k.mode;
  }
}

// The IR LED level reaches the MCU, halved, only while the LEDs are under manual control.
TEST_F(LensMotor, IrLedLevelOnlyUnderManualControl) {
  start();
  // Any nonzero argument is stored as 1.
  set_ir_led_auto(isp.get(), 7);
  EXPECT_EQ(g_isp.irLedAuto.load(), 1u);
  // Level 80 is given while the LEDs are under automatic control and must not reach the MCU.
  set_ir_led_level(isp.get(), 80);
  set_ir_led_auto(isp.get(), 0);
  set_ir_led_level(isp.get(), 201);
  // Exactly one level command is expected: 201 halved by integer division gives 100.
  EXPECT_EQ(sent("81 01 04 B1 ", 1), std::vector<std::string>{"81 01 04 B1 " + nibbles(100) + " FF"});
}

// The emulator ends (its line hangs up): moves meanwhile never reach an MCU and leave the positions
// it reported; a new emulator on the line is found by its path and takes the next move.
TEST_F(LensMotor, MovesWhileTheLineIsGoneAreNotTakenAsDoneAndTheLineComesBack) {
  start();
  CAFControl* af = afControl();
  af->m_iCurrZoomPosition.store(300);
  af->m_iCurrFocusPosition.store(900);
  LogCapture log;
  // Polls the captured log for up to 500 times 10 ms, that is five seconds, because the loss and
  // the return are logged asynchronously.
  auto waitFor = [&](const char* fragment) {
    for (int i = 0; i < 500 && !log.contains(fragment); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.contains(fragment);
  };
  // Destroying the emulator ends its process, so the line hangs up.
  mcu.reset();
  // Both calls still return their usual success codes, so only the unchanged positions show that
  // the moves were not taken.
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 100), 0);
  EXPECT_EQ(set_focus_abs_normalize(isp.get(), 100), 1);
  EXPECT_EQ(af->m_iCurrZoomPosition.load(), 300u);
  EXPECT_EQ(af->m_iCurrFocusPosition.load(), 900u);
  ASSERT_TRUE(waitFor("lens MCU line lost")) << log.dump();

  // The new emulator is started on the same root, and the server finds it again through the line's
  // path.
  mcu = std::make_unique<lenstest::McuProcess>(root, R"({"readyMs": 0})");
  ASSERT_TRUE(mcu->ready());
  ASSERT_TRUE(waitFor("lens MCU line back")) << log.dump();
  EXPECT_EQ(set_zoom_abs_normalize(isp.get(), 100), 0);
  EXPECT_EQ(sentNow("81 01 04 47 "), std::vector<std::string>{combined(607, 1848)});
  EXPECT_EQ(af->m_iCurrZoomPosition.load(), 607u);
  size_t lost = 0, back = 0;
  for (const auto& r : log.records()) {
    lost += r.message.find("lens MCU line lost") != std::string::npos;
    back += r.message.find("lens MCU line back") != std::string::npos;
  }
  // The loss and the return must each be logged exactly once, not again on every move or poll.
  EXPECT_EQ(std::make_pair(lost, back), std::make_pair(size_t{1}, size_t{1})) << log.dump();
}

// Negative biases are sent as their two's-complement byte: -10 becomes 246 and -3 becomes 253.
TEST_F(LensMotor, BiasesGoToTheMcuInOrderNegativeOnesAsOneByte) {
  start();
  root.mkdirs("/etc/ispserver");
  root.write("/etc/ispserver/lensbias.conf", "zoom_bias=12\nfocus_bias=-10\nfocus_Telebias=-3\niris_bias=40\niris_status=2\n");
  EXPECT_EQ(setZFBias2Mcu(afControl()), 1);
  int32_t wide = 0, tele = 0;
  EXPECT_EQ(subCpu()->getFocusWideBias(&wide), 1);
  EXPECT_EQ(subCpu()->getFocusTeleBias(&tele), 1);
  EXPECT_EQ(wide, -10) << "the MCU answers the byte as a signed value";
  EXPECT_EQ(tele, -3);
  // The inquiries above came after the commands, so the journal holds them all.
  const std::vector<std::string> bias = sentNow("81 01 04 D");
  const std::vector<std::string> want = {"81 01 04 DA " + nibbles(246) + " FF", "81 01 04 DC " + nibbles(253) + " FF",
                                         "81 01 04 D6 " + nibbles(12) + " FF", "81 01 04 D5 " + nibbles(40) + " FF"};
  // The order on the line is focus wide (DA), focus tele (DC), zoom (D6), then iris (D5).
  EXPECT_EQ(bias, want);
  EXPECT_EQ(g_isp.lensLink.focus_bias.load(), -10);
  // The iris bias 40 counts here because iris_status is 2.
  EXPECT_EQ(aeControl()->irisTarget.load(), 40) << "the exposure control's iris target";

  // Saved as read, in the file's own format.
  EXPECT_EQ(SaveZFBias(afControl()), 1);
  // SaveZFBias writes to lensbias1.conf, a different file from the one read.
  EXPECT_EQ(root.read("/etc/ispserver/lensbias1.conf"),
            "zoom_bias=12\nfocus_bias=-10\nfocus_Telebias=-3\niris_bias=40\niris_status=2\n");
}

}  // namespace

// The bias files and the focus targets without a line.
TEST(LensBiasFile, AMissingFileIsCreatedWithZerosAndIrisBiasNeedsItsStatus) {
  // Runs without a line, using its own AF and AE objects. The AE object is registered globally and
  // is cleared again at the end, as are the biases, since g_isp is shared with other tests.
  kavo::test::TestRoot root;
  root.mkdirs("/etc/ispserver");
  lenstest::zoomBoard();
  CAFControl af;
  AEControl ae;
  g_isp.components.ae.store(&ae);
  LogCapture log;
  // A missing file is logged with err_code -1, yet the call still returns 1 and writes a file of
  // zeros.
  EXPECT_EQ(setZFBias2Mcu(&af), 1);
  EXPECT_TRUE(log.contains("[setZFBias2Mcu]err_code=-1.\n"));
  EXPECT_EQ(root.read("/etc/ispserver/lensbias.conf"),
            "zoom_bias=0\nfocus_bias=0\nfocus_Telebias=0\niris_bias=0\niris_status=0\n");
  root.write("/etc/ispserver/lensbias.conf", "zoom_bias=3\nfocus_bias=4\nfocus_Telebias=5\niris_bias=40\niris_status=1\n");
  EXPECT_EQ(setZFBias2Mcu(&af), 1);
  EXPECT_EQ(g_isp.lensLink.focus_Telebias.load(), 5);
  // With iris_status 1, the iris target stays at 128 instead of taking the bias 40.
  EXPECT_EQ(ae.irisTarget.load(), 128) << "iris_bias counts only with status 2";
  root.write("/etc/ispserver/lensbias.conf", "");
  // An empty file is the only case here that returns 0.
  EXPECT_EQ(setZFBias2Mcu(&af), 0) << "an empty file";
  lenstest::zoomBoard(TORVEX_BRISK, T5289_X3);
  root.write("/etc/ispserver/lensbias.conf", "zoom_bias=3\nfocus_bias=4\nfocus_Telebias=5\niris_bias=40\niris_status=2\n");
  EXPECT_EQ(setZFBias2Mcu(&af), 1);
  // For lens T5289_X3, the file's 4 and 5 are ignored in favour of that lens's own -9 and 59.
  EXPECT_EQ(g_isp.lensLink.focus_bias.load(), -9) << "lens id 3 keeps its own values";
  EXPECT_EQ(g_isp.lensLink.focus_Telebias.load(), 59);
  g_isp.lensLink.focus_bias.store(0);
  g_isp.lensLink.focus_Telebias.store(0);
  g_isp.components.ae.store(nullptr);
}

TEST(LensFocusTarget, TheBiasedTargetStaysInsideTheLens) {
  lenstest::zoomBoard();
  g_isp.lensLink.focus_bias.store(-100);
  g_isp.lensLink.focus_Telebias.store(0);
  // Clamped: 80 plus a bias of -100 is held at 0, not wrapped.
  EXPECT_EQ(zoomFocusTarget(TAMRON_X3, 0), 0) << "80 - 100 stops at 0 instead of wrapping to the far end";
  EXPECT_EQ(zoomFocusTarget(TAMRON_X3, 280), 1575);
  g_isp.lensLink.focus_Telebias.store(-100);
  EXPECT_EQ(zoomFocusTarget(T5289_X3, 1179), 0);
  EXPECT_EQ(zoomFocusTarget(T5289_X3, 1050), 214) << "lens id 3 at 1050 uses the wide bias alone";
  g_isp.lensLink.focus_bias.store(200);
  EXPECT_EQ(zoomFocusTarget(T5289_X3, 0), 900);
  // CANON_X20 has no target here and returns -1.
  EXPECT_EQ(zoomFocusTarget(CANON_X20, 0), -1);
  // biasByte is the two's-complement byte: -1 becomes 255, -128 becomes 128, and positive values
  // pass through unchanged.
  EXPECT_EQ(biasByte(-1), 255u);
  EXPECT_EQ(biasByte(-128), 128u);
  EXPECT_EQ(biasByte(59), 59u);
  g_isp.lensLink.focus_bias.store(0);
  g_isp.lensLink.focus_Telebias.store(0);
}

}  // namespace isp
}  // namespace kavo
