"""The OSD overlay program: start-up and modes, the test pattern, the circle-finding calibration and
the external PGM frame source."""

AREA = {
    'prefixes': ['kavo_osd_overlay/'],
    'targets': ['kavo_osd_overlay_tests', 'kavo_osd_overlay', 'kavo_osd_fake_dsp', 'kavo_osd_ext_source_probe'],
    'stages': [
        ['-R', r'^(CircleMarker|SrcExtReaderTest|TestPattern)\.'],
        ['-R', r'^kavo_osd_overlay_process_'],
    ],
}

O_TST = 'kavo_osd_overlay/src/test_osd.cpp'
O_CAL = 'kavo_osd_overlay/src/calibration.cpp'
O_EXT = 'kavo_osd_overlay/src/src_ext_reader.cpp'
O_MAIN = 'kavo_osd_overlay/src/main.cpp'

MUTANTS = [
    (O_TST, 'const int base = (t / 10) & 0xFF;', 'const int base = (t / 100) & 0xFF;',
     'test pattern base steps every 100 ms'),
    (O_CAL, 'cv::GaussianBlur(image_, image_, cv::Size(9, 9), 2.0, 2.0, cv::BORDER_REFLECT_101);',
     'cv::GaussianBlur(image_, image_, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);', 'blur kernel 7 x 7'),
    (O_CAL, 'if (kavo::utils::momentsDiffMs(lastGood, now) > 10000) {',
     'if (kavo::utils::momentsDiffMs(lastGood, now) > 1000) {', 'a source not ready gives up after 1 s'),
    (O_EXT, '  ::unlink(claimFile_.c_str());', '', 'the claimed file is left behind after a read'),
    (O_MAIN, 'const std::string mode = stringOr(result, "parameters/mode", "run");',
     'const std::string mode = stringOr(result, "parameters/mode", "test");', 'no mode given starts the test pattern'),
    (O_EXT, '    if (width != expected.Width() || height != expected.Height()) {',
     '    if (width != expected.Width()) {', 'a frame of another height taken'),
]
