"""The contrast auto focus and the focus tracking during zoom (the generated lens and curve tables left out)."""

AREA = {
    'prefixes': [
        'kavo_imgproc/algo_af/CAFControl.cpp',
        'kavo_imgproc/algo_af/CAF_driving.cpp',
        'kavo_imgproc/algo_af/tracking_curves.cpp',
        'kavo_imgproc/algo_atf/ATF.cpp',
    ],
    'targets': ['kavo_imgproc_af_search_tests', 'kavo_imgproc_atf_tracking_tests',
                'kavo_imgproc_atf_closed_loop_tests', 'kavo_sim_lens_mcu'],
    'stages': [
        ['-R', r'^(AfScript|Tracking)\.'],
        ['-R', r'^(AfClosedLoop|TrackingLoop)\.'],
    ],
}

F_CAF = 'kavo_imgproc/algo_af/CAFControl.cpp'
F_DRV = 'kavo_imgproc/algo_af/CAF_driving.cpp'
F_TRC = 'kavo_imgproc/algo_af/tracking_curves.cpp'
F_ATF = 'kavo_imgproc/algo_atf/ATF.cpp'

MUTANTS = [
    (F_DRV, 'v < 9000 ? 6 : v < 18000 ? 5 :', 'v < 9000 ? 6 : v < 18000 ? 6 :',
     'coarse threshold 6/128 for last HF1 9000-17999'),
    (F_DRV, 't = t * 3 / 4;', 't = t / 2;', 'coarse threshold halved after one re-seek'),
    (F_DRV, 'if (af->fineDivisor > 4) return 0;', 'if (af->fineDivisor > 3) return 0;',
     'no fine step at the 1/16 fraction'),
    (F_DRV, 'if (af->oscillationHits < 3) return false;', 'if (af->oscillationHits < 2) return false;',
     'oscillation stop after two hits'),
    (F_DRV, '  af->oscillationHits = 0;', '  (void)0;', 'oscillation hits carried into the next search'),
    (F_CAF, 'if (h0 > 9000) {', 'if (h0 > 9999) {', 'post check passes only above HF0 9999'),
    (F_CAF, 'af->preSeekThreshold = (v <= 9999 ? 6 : 8) * (v >> 7);',
     'af->preSeekThreshold = (v <= 9999 ? 5 : 8) * (v >> 7);', 'pre-seek threshold 5/128 up to 9999'),
    (F_CAF, 'if (af->stableFrames > 4) {', 'if (af->stableFrames > 3) {', 'search starts on the fourth flat frame'),
    (F_CAF, 'if (pos <= af->m_eMinAFFocus.load()) {', 'if (pos < af->m_eMinAFFocus.load()) {',
     'reaching the minimum exactly sets no limit bit'),
    (F_CAF, 'case 1: af->coarseStep = 4; break;', 'case 1: af->coarseStep = 2; break;', 'lens 1 coarse step 2'),
    (F_ATF, 'af->curveUpper.store(n <= 10 ? 15 : 20);', 'af->curveUpper.store(n < 10 ? 15 : 20);',
     'upper curve bound 20 from number 10'),
    (F_ATF, 'constexpr uint32_t kStartSearchHF1 = 12000;', 'constexpr uint32_t kStartSearchHF1 = 11000;',
     'tracking search starts below HF1 11000'),
    (F_ATF, 'v1 < 10000 ? 20 * q1', 'v1 < 10000 ? 25 * q1', 'tracking coarse threshold 25/128 for HF1 5000-9999'),
    (F_ATF, 'v0 < 10000 ? 32 :', 'v0 < 10000 ? 28 :', 'tracking abort threshold 28/128 for HF0 2000-9999'),
    (F_DRV, 'if (af->m_uAbortCounter >= 10) t = 4 * af->fineAbortBase;',
     'if (af->m_uAbortCounter >= 11) t = 4 * af->fineAbortBase;', 'fine abort at 4x only from 11 aborts'),
    (F_DRV, 'const uint32_t t1 = 2 * base + base / 2, t2 = 2 * base;',
     'const uint32_t t1 = 2 * base + base / 2, t2 = 2 * base + base / 4;', 'second coarse abort at 2.25x the base'),
    (F_DRV, 'if (af->m_uAF_Current_HF0 < 13501)', 'if (af->m_uAF_Current_HF0 < 13001)', 'coarse step doubled below 13001'),
    (F_CAF, '  if (frames > 20) {', '  if (frames > 21) {', 'one-shot focus ends after 22 frames'),
    (F_ATF, '(lensId() == 1 && z >= 540 && z <= 607) ? 1 : 2;', '(lensId() == 1 && z >= 500 && z <= 607) ? 1 : 2;',
     'lens 1 curve step 1 from stop 500'),
    (F_TRC, 'const int32_t k = std::clamp(z, 0, 280);', 'const int32_t k = std::clamp(z, 0, 250);',
     'lens 0/1 bias blend ends at stop 250'),
]
