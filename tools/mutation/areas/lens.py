"""The sub-CPU link: its devices and receive path, the VISCA packet layer and reply wait, the
command and inquiry builders and the device operations."""

AREA = {
    'prefixes': ['kavo_imgproc/fe_subcpu/'],
    'targets': ['kavo_tests_isp'],
    'stages': [
        ['-R', r'^(SubCpuLine|McuReplySlot|ViscaBuilders|ViscaAnswers|SubCpuBoard)\.'],
        ['-R', r'^(LensLink|LensMotor|LensFocusTarget|ViscaLens|IpcLens|IpcPanTilt|WorkerThreadTest|ControllerTest)\.'],
        # The server with the lens-MCU emulator: the lens commands, its line, the upgrade, pan/tilt.
        ['-R', r'^kavo_ispserver_(visca_(LensTest|LensLineTest|CalibrationTest|BrokenLensTest|IrSelfCheckTest)|'
               r'visca_devices_(RemoteUpgradeTest|RemoteUpgradeQuillonTest|PanTiltTest))$'],
    ],
}

L_CPU = 'kavo_imgproc/fe_subcpu/subcpu.cpp'
L_LNK = 'kavo_imgproc/fe_subcpu/subcpu_link.cpp'
L_OPS = 'kavo_imgproc/fe_subcpu/subcpu_ops.cpp'
L_BLD = 'kavo_imgproc/fe_subcpu/visca_builders.cpp'
L_THR = 'kavo_imgproc/fe_subcpu/subcpu_thread.cpp'

MUTANTS = [
    (L_CPU, 'constexpr int kCompletionPolls = 200;', 'constexpr int kCompletionPolls = 20;',
     'an unfinished reply dropped after 20 polls'),
    (L_CPU, 'f.readIndex = (f.readIndex + 1) % f.capacity;', 'f.readIndex = (f.readIndex + 1) % (f.capacity - 1);',
     'ring read index wraps one early'),
    (L_CPU, 'if (cb != nullptr) cb->callback(1);', 'if (cb != nullptr) cb->callback(0);',
     'end-of-move callback with 0'),
    (L_LNK, 's.posted.store(0, std::memory_order_release);', ';',
     'inquiry does not clear the posted flag before sending'),
    (L_LNK, 'constexpr int kReplyPolls = 101;', 'constexpr int kReplyPolls = 11;',
     'an inquiry waits about 0.1 s for its answer'),
    (L_OPS, 'ok = zoom ? v < 608 : v <= 1888;', 'ok = zoom ? v <= 608 : v <= 1888;', 'lens 0/1 zoom answer 608 accepted'),
    (L_OPS, 'const uint32_t a[] = {(channel << 4) | on};', 'const uint32_t a[] = {(on << 4) | channel};',
     'heater channel and switch swapped'),
    (L_OPS, 'uint32_t v = on > 1 ? 1 : on;', 'uint32_t v = on > 1 ? 0 : on;', 'IR LED switch with 5 sends 0'),
    (L_BLD, '{"setDCIrisMode", {0x01, 0x04, 0xD4}, 3, P::Flag, {0x02, 0x03}, A::None},',
     '{"setDCIrisMode", {0x01, 0x04, 0xD4}, 3, P::Flag, {0x03, 0x02}, A::None},', 'DC iris mode flag reversed'),
    (L_BLD, '{"focusFar", {0x01, 0x04, 0x08, 0x02}, 4, P::None, {0x00, 0x00}, A::None},',
     '{"focusFar", {0x01, 0x04, 0x08, 0x03}, 4, P::None, {0x00, 0x00}, A::None},', 'focus far sends near'),
    (L_THR, 'if (lens.remoteUpgrade.load(std::memory_order_acquire) != 0) {',
     'if (lens.remoteUpgrade.load(std::memory_order_acquire) == 2) {', 'the thread reads the line during an upgrade'),
    (L_OPS, 'ok = zoom ? v < 608 : v <= 1888;', 'ok = zoom ? v < 608 : v < 1888;', 'lens 0/1 focus answer 1888 refused'),
    (L_OPS, 'f.G_AutoFocusMode.load(std::memory_order_relaxed) != 0 || f.G_ZoomTrigMode.load(std::memory_order_relaxed) != 0',
     'f.G_AutoFocusMode.load(std::memory_order_relaxed) != 0', 'focus stop sent in zoom-trigger mode'),
    (L_CPU, 'constexpr int64_t kReopenMs = 1000;', 'constexpr int64_t kReopenMs = 10;', 'a failed line reopened every turn'),
]
