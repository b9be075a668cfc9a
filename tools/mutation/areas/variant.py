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
    (U_URI, '{"websocks", 7443}', '{"websocks", 7433}', 'websocks default port 7433'),
    (U_URI, 'if (value > 0xFFFF || ', 'if (value >= 0xFFFF || ', 'port 65535 refused'),
    (U_URI, 'if (port == 0 && schema != "file") {', 'if (port == 0) {', 'a file URI without a port refused'),
    (U_URI, "split = fullDocumentPath.rfind('/', firstColon - 1);", "split = fullDocumentPath.rfind('/');",
     'an rtmp stream name with a slash after its colon split at that slash'),
    (U_CMD, "if (len < 2 || arg[0] != '-') {", "if (len < 3 || arg[0] != '-') {", 'a one-letter option taken as an argument'),
    (U_CMD, "if (text[stop] == '.') dot = true;", "if (text[stop] == ',') dot = true;",
     'an option value with a decimal point not read as a number'),
    (U_CMD, 'if (static_cast<double>(whole) == d) return Variant(whole);', 'return Variant(whole);',
     'a fractional option value cut to its whole part'),
]
