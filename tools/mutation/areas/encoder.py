"""The encoder library: facade, settings, video pipeline, frame reading, containers, destinations,
the FLV writer and the audio capture."""

AREA = {
    'prefixes': ['kavo_encoder/src/', 'kavo_encoder/include/'],
    'targets': ['kavo_encoder_settings_tests', 'kavo_encoder_video_tests', 'kavo_encoder_video_alloc_tests',
                'kavo_encoder_video_unit_tests', 'kavo_encoder_output_tests', 'kavo_encoder_output_alloc_tests',
                'kavo_encoder_audio_tests', 'kavo_video_process_tests', 'kavo_flv_test_writer', 'kavo_sim_iav',
                'kavo_streamer_gen2', 'kavo_streamer_epoll_fault', 'kavo_streamer_disk_full'],
    'stages': [
        # The test programs' cases (their whole runs repeat them).
        ['-R', r'^(StreamInfo|StreamInfoDeathTest|EncoderSettings|EncoderCongestion|EncoderSim|VideoEncoder[A-Za-z]*|'
               r'VideoFrames|VideoFramesSim|VideoAlloc|DestinationStates|DestinationTest|FlvWriterTest|ContainerTest|'
               r'FlvAllocTest|AudioTest)\.'],
        # The library between processes: peers, viewers and files judged from outside.
        ['-R', r'^(VideoProcess\.|kavo_flv_process_suite$)'],
        ['-R', r'^kavo_streamer_process_'],
        # The sound in a second stream, and on the picture's clock.
        ['-R', r'^kavo_streamer_audio_(RateTest|AvSyncTest)$'],
    ],
}

E_ENC = 'kavo_encoder/src/encoder.cpp'
E_VID = 'kavo_encoder/src/videoencoder.cpp'
E_GEN = 'kavo_encoder/src/videoencoder_gen2.cpp'
E_DST = 'kavo_encoder/src/basedestination.cpp'
E_FLV = 'kavo_encoder/src/flvdestination.cpp'
E_AUD = 'kavo_encoder/src/audioencoder.cpp'
E_FCN = 'kavo_encoder/src/flvcontainer.cpp'
E_MJP = 'kavo_encoder/src/mjpgcontainer.cpp'
E_FRM = 'kavo_encoder/src/frames.cpp'
E_FRH = 'kavo_encoder/include/kavo/encoder/frames.h'
E_SET = 'kavo_encoder/include/kavo/encoder/encodersettings.h'

MUTANTS = [
    (E_ENC, 'if (level > last && level >= kCongestionStep) step = BitrateStep::Down;',
     'if (level > last && level > kCongestionStep) step = BitrateStep::Down;',
     'a rise to 11 does not lower the bitrates'),
    (E_VID, '{0, "X5S_33", 131400}', '{0, "X5S_33", 131040}', 'chip 0 capability 131040'),
    (E_VID, 'if (maximum < 16384 || maximum < validMin || maximum > validMax || average < validMin || average > validMax) {',
     'if (maximum < 16384 || maximum < validMin || maximum >= validMax || average < validMin || average > validMax) {',
     'live change: a maximum at the top of the valid range refused'),
    (E_VID, 'const double multiplier = down ? 0.9 : growthFactor;', 'const double multiplier = down ? 0.8 : growthFactor;',
     'a downward step lowers by 20 %'),
    (E_GEN, 'const bool restricted = lowDelay || position > 0;', 'const bool restricted = lowDelay || position > 1;',
     'the second stream keeps B frames'),
    (E_GEN, 'const bool queue = static_cast<int32_t>(desc.queueCounter - desc.frameNumber) <= 150;',
     'const bool queue = static_cast<int32_t>(desc.queueCounter - desc.frameNumber) < 150;',
     'a queue of 150 frames fails the check'),
    (E_GEN, 'if (desc.pts > lastFrameTimestamp) break;', 'if (desc.pts >= lastFrameTimestamp) break;',
     'a descriptor with the last time stamp handed out again'),
    (E_DST, 'const uint64_t level = (static_cast<uint64_t>(pending) * 100u) >> 22;',
     'const uint64_t level = (static_cast<uint64_t>(pending) * 100u) >> 20;', 'congestion 100 at 1 MiB pending'),
    (E_DST, 'void BaseDestiantion::StartOver(int line) { Transition(UNINITIALIZED, isAcceptor ? 0 : retryInterval, line); }',
     'void BaseDestiantion::StartOver(int line) { Transition(UNINITIALIZED, retryInterval, line); }',
     'an acceptor whose peer left waits the retry interval'),
    (E_FLV, 'const uint8_t config[2] = {static_cast<uint8_t>(((profile + 1) << 3) | (index >> 1)),',
     'const uint8_t config[2] = {static_cast<uint8_t>((profile << 3) | (index >> 1)),',
     'AudioSpecificConfig object type without the + 1'),
    (E_FLV, 'put32(videoTrailer, dataSize + 11);', 'put32(videoTrailer, dataSize + 15);',
     'video PreviousTagSize counts the size field'),
    (E_AUD, 'int32_t value = static_cast<int32_t>(min + (static_cast<int64_t>(percent) * (max - min)) / 100);',
     'int32_t value = static_cast<int32_t>(min + (static_cast<int64_t>(percent) * (max - min + 1)) / 100);',
     'volume scaled over max - min + 1 steps'),
    (E_AUD, '(reanchorPending || frame.sampleCount / rate >= kReanchorSeconds);',
     '(reanchorPending || frame.sampleCount / rate > kReanchorSeconds);', 'time base re-anchored a second late'),
    (E_FRH, 'const int64_t n = (sampleCount - static_cast<int64_t>(codecDelay)) * 1000 + rate / 2;',
     'const int64_t n = (sampleCount - static_cast<int64_t>(codecDelay)) * 1000;',
     'audio time stamp truncated, not rounded'),
    (E_FRH, 'return timeBase + (n >= 0 ? n / rate : -((-n + rate - 1) / rate));', 'return timeBase + n / rate;',
     'audio time before the time base rounded towards zero'),
    (E_AUD, 'uint32_t decodedDelayFrames(uint32_t mode) { return mode == 0 ? 1600 : 4827; }',
     'uint32_t decodedDelayFrames(uint32_t mode) { return mode == 0 ? 1600 : 1600; }',
     "the SBR modes' audio stamped with the AAC-LC coder's delay"),
    (E_FLV, '  if (timestamp < firstTimestamp) return DropFrame(congestion);', '',
     'sound from before time zero written at 0'),
    (E_MJP, '    count = 2;', '    count = 1;', 'a picture that wraps the ring loses its second piece'),
    (E_SET, 'static constexpr uint32_t possibleValues_gopModel[] = {0, 1, 2, 3, 4, 6, 7};',
     'static constexpr uint32_t possibleValues_gopModel[] = {0, 1, 2, 3, 4, 5, 7};', 'gopModel 5 allowed, 6 not'),
    (E_FRM, '{&nal_map_t::spsOffset, &nal_map_t::spsLength},  // 7 SPS',
     '{&nal_map_t::spsOffset, &nal_map_t::ppsLength},  // 7 SPS', 'SPS length stored as the PPS length'),
    (E_DST, '  backlog.IgnoreAll();', '', 'a peer that connects again is sent what was queued for the old one'),
    (E_ENC, '        if (container != nullptr) container->WriteAudioFrame(audio, ignored);',
     '        if (container != nullptr && container == containers[0]) container->WriteAudioFrame(audio, ignored);',
     'only the first stream carries the sound'),
    (E_GEN, 'limits.stream_max_GOP_M[k] = k == 0 ? (lowDelay ? 1 : 3) : 1;',
     'limits.stream_max_GOP_M[k] = k == 0 ? (lowDelay ? 3 : 3) : 1;', 'lowDelay leaves B frames in the limits'),
    (E_VID, '  info.videoBandwidth(node.bitRateVbrMax());', '  info.videoBandwidth(node.bitRateCbrAvg());',
     'videoBandwidth from the average bitrate'),
    (E_FCN, '  info.channelId(0);', '', 'the live view keeps its stream\'s channel id'),
    (E_GEN, '  kavo::utils::sleepMs(1000);  // analytics', '  kavo::utils::sleepMs(100);  // analytics',
     'the escalation waits 0.1 s for analytics'),
]
