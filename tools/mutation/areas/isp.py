"""The ISP server's frame: start-up, board detection, shared memory and prints, the controller, the
worker threads, the picture adjustment, the lens positions and the privacy masks
(the settings mapping and the messenger are the 'settings' area, the 3A step's period 'ae')."""

_THREAD_PROC = ['CIsp.cpp', 'CIsp.h', 'CIsp_Config.cpp', 'CIsp_IPC.h', 'CIsp_ImageAdj.cpp', 'CIsp_ImageAdj.h',
                'CIsp_Motor.cpp', 'CIsp_Motor.h', 'aaa_step.h', 'coring_tables.cpp', 'gen/',
                'isp_globals.cpp', 'isp_globals.h', 'isp_tables.cpp', 'isp_tables.h', 'worker_threads.cpp',
                'worker_threads.h']
_APP_SERVER = ['IspServer.cpp', 'IspServer.h', 'IspServerMisc.cpp', 'IspServerMisc.h', 'applysettings.h',
               'ispsettings.h', 'main.cpp']

AREA = {
    'prefixes': ['kavo_imgproc/thread_proc/' + f for f in _THREAD_PROC] +
                ['kavo_ispserver_gen2/src/app_server/' + f for f in _APP_SERVER] +
                ['kavo_imgproc/misc/', 'kavo_imgproc/algo_mask/'],
    'targets': ['kavo_tests_isp'],
    'stages': [
        ['-R', r'^(ControllerTest|WorkerThreadTest|AaaThreadTest|AaaLoopTest|AaaRules|AeRules|AwbRules|MaskTest|'
               r'MiscTest|Prints|SdLogs|PictureTest|HueTable|LensMotor|LensFocusTarget|LensBiasFile|BoardDetection|'
               r'RunState|IpcOpsTest|ManualWhiteBalance|ApplySettingsTest|ViscaChannelTest)\.'],
        # The server itself: start, stop, re-initialisation, each board's journal, the picture.
        ['-R', r'^kavo_ispserver_(process_[A-Za-z]+|ipc_(ReinitTest|SigtermTest)|camera_(BoardJournalTest|ReinitTest)|'
               r'picture_PictureTest)$'],
    ],
}

I_WRK = 'kavo_imgproc/thread_proc/worker_threads.cpp'
I_CSP = 'kavo_imgproc/thread_proc/CIsp.cpp'
I_CFG = 'kavo_imgproc/thread_proc/CIsp_Config.cpp'
I_ADJ = 'kavo_imgproc/thread_proc/CIsp_ImageAdj.cpp'
I_MOT = 'kavo_imgproc/thread_proc/CIsp_Motor.cpp'
I_MSK = 'kavo_imgproc/algo_mask/MaskControl.cpp'
I_MSC = 'kavo_imgproc/misc/misc.cpp'
I_SRV = 'kavo_ispserver_gen2/src/app_server/IspServer.cpp'
I_BRD = 'kavo_ispserver_gen2/src/app_server/IspServerMisc.cpp'

MUTANTS = [
    (I_WRK, 'if (triggered.load(std::memory_order_relaxed) == 0 && value == level) {',
     'if (triggered.load(std::memory_order_relaxed) == 0 && value != level) {', 'video-port input triggers off level'),
    (I_CSP, 'colourGain.store(60, std::memory_order_relaxed);', 'colourGain.store(64, std::memory_order_relaxed);',
     'colour gain 64 at start'),
    (I_CFG, 'for (int32_t& level : black.level) level = -295;', 'for (int32_t& level : black.level) level = -259;',
     'model 5 black level -259'),
    (I_ADJ, 'return h < 0 ? -kHueQ11[-h] : kHueQ11[h];', 'return kHueQ11[h < 0 ? -h : h];', 'hue sine without its sign'),
    (I_ADJ, '{170, 80, 75},', '{170, 75, 80},', 'spatial filter row 4 with two values swapped'),
    (I_MOT, 'if (f.G_PushPending.load()) f.G_PushTrigger.store(1);', 'if (f.G_PushPending.load()) f.G_PushTrigger.store(0);',
     'push trigger not re-armed after a zoom move'),
    (I_MOT, 'if (g_isp.irLedAuto.load() != 0) return;', 'if (g_isp.irLedAuto.load() == 0) return;',
     'IR LED level sent only in auto mode'),
    (I_MSK, 'if (id < 0 || id > 8) return 0;', 'if (id < 0 || id >= 8) return 0;', 'setMask 8 does not re-enable the masks'),
    (I_MSC, 'const int semid = ::semget(key, count, IPC_CREAT | IPC_EXCL | 0666);',
     'const int semid = ::semget(key, count, IPC_CREAT | 0666);', 'a semaphore set left behind is taken over'),
    (I_SRV, 'ipc_reset_mirror_state(g_isp.controller.load());', '(void)g_isp.controller.load();',
     'mirror cache not reset at re-initialisation'),
    (I_BRD, 'constexpr uint32_t kShutterFastestIndex = 161;', 'constexpr uint32_t kShutterFastestIndex = 145;',
     'fastest shutter index 145'),
    (I_SRV, '    IspSettings current = copyLiveSettings(settings);',
     '    IspSettings current; current.FromJSONFile(kSettingsFile); (void)settings;',
     're-initialisation applies the file, not the live settings'),
    (I_CFG, '{306, 601, 117, -173, -339, 512, 486, -407, -78, 0, 128, 128}',
     '{306, 601, 117, -173, -339, 512, 486, -408, -78, 0, 128, 128}', 'model 0 V row -408'),
    (I_MOT, '      if (!same) moveLensTo(s, af, static_cast<uint32_t>(stop), static_cast<uint32_t>(focus));', '',
     'a zoom that still reads wrong is not sent again'),
    (I_MOT, '  if (f.G_AutoFocusMode.load() || f.G_ZoomTrigMode.load()) {', '  if (f.G_AutoFocusMode.load()) {',
     'absolute focus taken in zoom-trigger mode'),
]
