"""The variant utilities: command line, URI, camera information, configuration store."""

AREA = {
    'prefixes': ['kavo_variant_utils/src/', 'kavo_variant_utils/include/'],
    'targets': ['kavo_variant_utils_tests', 'kavo_variant_utils_uri_cfg_tests'],
    'stages': [
        ['-R', r'^((CommandLine|Uri[A-Za-z]*|CameraInfo[A-Za-z]*|SystemCfgTest)\.|kavo_variant_utils_)'],
    ],
}

U_CMD = 'kavo_variant_utils/src/commandline.cpp'
U_URI = 'kavo_variant_utils/src/uri.cpp'
U_CAM = 'kavo_variant_utils/src/camerainfo.cpp'
U_CFG = 'kavo_variant_utils/src/system_cfg.cpp'

MUTANTS = [
    (U_CMD, '      if (nameLen != 2) {', '      if (nameLen < 2) {', 'a short option with more letters counts as its first'),
    (U_URI, '{"rtsp", 554}', '{"rtsp", 544}', 'rtsp default port 544'),
    (U_CAM, 'field("totalLoad") = 1.0 - idleTime() / upTime();', 'field("totalLoad") = idleTime() / upTime();',
     'total load is the idle share'),
    (U_CFG, 'missing ? 1 : (cycles < INT_MAX ? cycles + 1 : cycles)', 'missing ? 0 : (cycles < INT_MAX ? cycles + 1 : cycles)',
     'first flash write counted 0'),
]
