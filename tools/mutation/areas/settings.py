"""The settings mapping: the IPC operations, the messenger and the settings applied at start."""

AREA = {
    'prefixes': ['kavo_imgproc/thread_proc/CIsp_IPC.cpp', 'kavo_ispserver_gen2/src/kavo_ispipc/',
                 'kavo_ispserver_gen2/src/app_server/applysettings.cpp'],
    'targets': ['kavo_tests_isp'],
    'stages': [
        ['-R', r'^(IpcOpsTest|ManualWhiteBalance|PictureTest|ApplySettingsTest|Messenger[A-Za-z0-9_]*|IspSettings|'
               r'ViscaCameraTest)\.'],
        ['-R', r'^kavo_ispserver_', '-E', r'^kavo_ispserver_visca'],
        ['-R', r'^kavo_ispserver_visca'],
    ],
}

S_IPC = 'kavo_imgproc/thread_proc/CIsp_IPC.cpp'
S_MSG = 'kavo_ispserver_gen2/src/kavo_ispipc/ispserver_messenger.cpp'
S_APP = 'kavo_ispserver_gen2/src/app_server/applysettings.cpp'

MUTANTS = [
    (S_IPC, 'return setBrightness(isp, static_cast<int>(v * 128 / 100) - 64);',
     'return setBrightness(isp, static_cast<int>(v * 128 / 100) - 63);', 'brightness offset 63'),
    (S_IPC, 'return setHue(isp, static_cast<int>(30 * v / 100) - 15);',
     'return setHue(isp, static_cast<int>(30 * v / 100) - 16);', 'hue offset 16'),
    (S_IPC, '92, 99, 109, 120, 129, 135, 139, 145, 153, 155, 157, 158};',
     '92, 109, 99, 120, 129, 135, 139, 145, 153, 155, 157, 158};', 'shutter positions 14 and 15 swapped'),
    (S_IPC, 'set(10, 2, 3);', 'set(10, 3, 3);', 'shutter priority gets settings code 3'),
    (S_IPC, 'if (ae != nullptr) ae->fastestFlickerStep.store(118);',
     'if (ae != nullptr) ae->fastestFlickerStep.store(123);', 'flick60 takes the 50 Hz flicker step'),
    (S_IPC, 'ae->set_icr_sensitivity(thd2night < 300 ? 0 : thd2night == 300 ? 1 : 2);',
     'ae->set_icr_sensitivity(thd2night <= 300 ? 0 : thd2night == 300 ? 1 : 2);', 'night threshold 300 as below'),
    (S_IPC, 'ae->set_ae_ir2day_cnt_bound(cnt2day);', 'ae->set_ae_ir2day_cnt_bound(thd2day);',
     'day-switch count bound from the day threshold'),
    (S_IPC, 'const uint32_t m = std::min(kAgcTop * std::min(v, 100u) / 100, kAgcTop);',
     'const uint32_t m = std::min(kAgcTop * std::min(v, 100u) / 100, kAgcTop - 1);', 'gain limit capped at 197'),
    (S_IPC, 'g_isp.irLedDriveLevel.store(215, std::memory_order_relaxed);',
     'g_isp.irLedDriveLevel.store(245, std::memory_order_relaxed);', 'auto IR LED drive level 245'),
    (S_MSG, 'LINK(hue, image(), hue)', 'LINK(hue, image(), saturation)', 'hue kept in the saturation key'),
    (S_MSG, '{&F::hue, &block.hue, &F::irOnStsHue},', '{&F::hue, &block.hue, &F::irOnStsContrast},',
     'hue read under the contrast night flag'),
    (S_MSG, '{&F::irOnValHue, "irOnValHue", 3, false},', '{&F::irOnValHue, "irOnValHue", 2, false},',
     'night hue value goes to saturation'),
    (S_MSG, 'if (F::irLedMode.get(live) == "manual") ipc_set_ir_on(isp, F::irLedLevel.get(live) != 0 ? 1 : 0);',
     'if (F::irLedMode.get(live) == "auto") ipc_set_ir_on(isp, F::irLedLevel.get(live) != 0 ? 1 : 0);',
     'IR state from the LED level in auto mode'),
    (S_MSG, 'if (isp != nullptr) ipc_set_wdr(isp, F::wdr.get(live));', ';', 'WDR change not applied'),
    (S_APP, 'ipc_set_shutter_limits(isp, 1000000 / shutterMin, 1000000 / shutterMax);',
     'ipc_set_shutter_limits(isp, 1000000 / shutterMax, 1000000 / shutterMin);', 'shutter limits swapped'),
    (S_APP, 'const uint8_t sts[6] = {image.irOnStsBrightness(), image.irOnStsContrast(), image.irOnStsSaturation(),',
     'const uint8_t sts[6] = {image.irOnStsBrightness(), image.irOnStsSaturation(), image.irOnStsContrast(),',
     'night flags of contrast and saturation swapped'),
    (S_APP, 'uint32_t shutterDenominator(uint32_t v) { return v == 0 ? 30 : v; }',
     'uint32_t shutterDenominator(uint32_t v) { return v == 0 ? 25 : v; }', 'shutter 0 as 1/25 s'),
    (S_APP, '  ipc_set_dss(isp, p.dssOn.load(), p.dssMinimum.load());', '', 'DSS not applied at start-up'),
    (S_APP, 'p.dssOn.store(ae.dss().mode() == "on" ? 1 : 0);', 'p.dssOn.store(ae.dss().mode() != "off" ? 1 : 0);',
     'DSS on unless "off"'),
]
