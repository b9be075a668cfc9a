"""The IAV and I2C back ends: the driver object, its requests and library paths, the light sensor."""

AREA = {
    'prefixes': ['kavo_imgproc/be_iav/', 'kavo_imgproc/be_i2c/'],
    'targets': ['kavo_tests_isp'],
    'stages': [
        ['-R', r'^(IavDriver[A-Za-z]*|IavDspTest|I2cDriverTest|I2cLightValue|DriverThreads|ControllerTest)\.'],
        ['-R', r'^(DriverProcesses|PictureTest|MaskTest|AaaLoopTest)\.'],
        # The server on the simulated camera: what each board's driver was given, the white-balance gains.
        ['-R', r'^kavo_ispserver_(process_StartupTest|camera_BoardJournalTest|visca_devices_WhiteBalanceGainTest|'
               r'visca_ExposureTest)$'],
    ],
}

D_I2C = 'kavo_imgproc/be_i2c/i2c_driver.cpp'
D_DRV = 'kavo_imgproc/be_iav/iav_driver.cpp'
D_REQ = 'kavo_imgproc/be_iav/iav_requests.cpp'
D_DSP = 'kavo_imgproc/be_iav/iav_dsp_paths.cpp'

MUTANTS = [
    (D_I2C, 'return ch0 > ch1 ? static_cast<uint32_t>(ch0 - ch1) : 1u;',
     'return ch0 >= ch1 ? static_cast<uint32_t>(ch0 - ch1) : 1u;', 'equal channels give light 0'),
    (D_I2C, 'state_.store(lightSensorReadStatus() != 0 ? 4 : 2);', 'state_.store(lightSensorReadStatus() != 0 ? 4 : 3);',
     'status 0 reads the status again instead of restarting'),
    (D_DRV, 'if (m.width <= selectedVin_.width) continue;', 'if (m.width < selectedVin_.width) continue;',
     'the last of equally wide video modes wins'),
    (D_REQ, 'if (r >= kGainLimit || g >= kGainLimit || b >= kGainLimit) {',
     'if (r > kGainLimit || g > kGainLimit || b > kGainLimit) {', 'white-balance gain 14000 accepted'),
    (D_REQ, 'if (zoom >= 2) {', 'if (zoom >= 1) {', 'digital zoom 1 sends the offsets'),
    (D_DSP, 'info.enable = level > 0 ? 1 : 0;', 'info.enable = level >= 0 ? 1 : 0;', '3D noise level 0 keeps the filter on'),
]
