"""Auto exposure, day/night, white balance and the statistics reduction of the 3A step."""

AREA = {
    'prefixes': ['kavo_imgproc/algo_ae/', 'kavo_imgproc/algo_awb/', 'kavo_imgproc/thread_proc/aaa_step.cpp'],
    'targets': ['kavo_imgproc_aaa_rules_tests', 'kavo_imgproc_aaa_loop_tests', 'kavo_ispserver_gen2',
                'kavo_streamer_gen2', 'kavo_sim_camera', 'kavo_sim_lens_mcu', 'kavo_sim_boardctl',
                'kavo_imgproc_mask_draw'],
    'stages': [
        ['-R', r'^(AaaRules|AeLoopRules|AwbRules|AeRules)\.'],
        ['-R', r'^AaaLoopTest\.'],
        ['-R', r'^kavo_imgproc_ae_tables_generated$'],
        # The server with the simulated camera: exposure and flicker through VISCA and the settings,
        # the white balance of the picture, the exposure seen in the video.
        ['-R', r'^kavo_ispserver_(visca_ExposureTest|picture_WhiteBalanceTest|effects_Live(Exposure|Flicker)'
               r'[A-Za-z]*Test|camera_ExposureVideoTest)$'],
    ],
}

A_CTL = 'kavo_imgproc/algo_ae/AEControl.cpp'
A_LOOP = 'kavo_imgproc/algo_ae/ae_loops.cpp'
A_STAT = 'kavo_imgproc/algo_ae/aaa_statistics.cpp'
A_TAB = 'kavo_imgproc/algo_ae/ae_tables.cpp'
W_CTL = 'kavo_imgproc/algo_awb/AWBControl.cpp'
STEP = 'kavo_imgproc/thread_proc/aaa_step.cpp'

MUTANTS = [
    (A_CTL, 'for (auto& z : zone) z.store(15 * l.targetBase / 128, R);',
     'for (auto& z : zone) z.store(16 * l.targetBase / 128, R);', 'zone limits 16/128 of the base at reset'),
    (A_CTL, '{{25, 30, 198}, {43, 30, 184}, {48, 30, 170}}', '{{25, 30, 198}, {43, 30, 186}, {48, 30, 170}}',
     'model 1 sensitivity 1 goes to night at AGC 186'),
    (A_CTL, 'else if (s == 1) light(32, 70);', 'else if (s == 1) light(32, 80);',
     'model 5 sensitivity 1 returns to day at 80'),
    (A_CTL, 'sendShutter(shutterTime(i + step.offset));', 'sendShutter(shutterTime(i));',
     'a substituted shutter step sends its own time'),
    (A_LOOP, 'const int floor = m == TORVEX_BRISK ? 19 : 9;', 'const int floor = briskGroup(m) ? 19 : 9;',
     'flicker floor 19 on models 2 to 4'),
    (A_LOOP, 'if (w.y > w.t + 16 * w.hi) ae->downGain_ISO(8);', 'if (w.y > w.t + 16 * w.hi) ae->downGain_ISO(6);',
     'far above the window the gain drops 6, not 8'),
    (A_LOOP, 'if (w.y < w.t - 2 * w.lo) ae->upGain_ISO(2);', 'if (w.y < w.t - 2 * w.lo) ae->upGain_ISO(3);',
     'shutter priority raises the gain by 3 below 2 zones'),
    (A_LOOP, '} else if (++ae->irisOpenPasses >= 91) {', '} else if (++ae->irisOpenPasses > 91) {',
     'the iris leaves its state after 92 opening passes'),
    (A_STAT, 'const uint64_t y = (306 * r + 301 * g + 58 * ((b * 731) >> 9)) >> 9;',
     'const uint64_t y = (306 * r + 301 * g + 58 * b) >> 9;', 'luminance without the blue factor 731/512'),
    (A_TAB, '    {0, 0}, {1, 1}, {0, 0}, {2, 4}, {0, 0}, {2, 4}, {0, 0}, {2, 4},',
     '    {0, 0}, {1, 2}, {0, 0}, {2, 4}, {0, 0}, {2, 4}, {0, 0}, {2, 4},', 'OV9715 shutter step 145 with AGC 2'),
    (W_CTL, 'lo = mdl == TORVEX_BRISK ? 500 : (mdl >= ALDER_IR && mdl <= FINCH_IR) ? 800 : 600;',
     'lo = mdl == TORVEX_BRISK ? 600 : (mdl >= ALDER_IR && mdl <= FINCH_IR) ? 800 : 600;',
     'model 2 AWB range from 600'),
    (W_CTL, 'g[0] = 1724;', 'g[0] = 1824;', 'model 1 starts with the red gain of models 0 and 5'),
    (W_CTL, 'const uint32_t d = diff >= 84 ? diff : 0;', 'const uint32_t d = diff > 84 ? diff : 0;',
     'a difference of exactly 84 inside the dead band'),
    (STEP, 'if (frames > 60) {', 'if (frames >= 60) {', 'AGC-driven adjustments every 60 passes'),
]
