"""The VISCA handlers."""

AREA = {
    'prefixes': ['kavo_imgproc/if_visca/'],
    'targets': ['kavo_tests_isp'],
    'stages': [
        ['-R', r'^Visca[A-Za-z0-9_]*\.'],
        ['-R', r'^kavo_ispserver_visca'],
        ['-R', r'^kavo_ispserver_', '-E', r'^kavo_ispserver_visca'],
    ],
}

V_EXP = 'kavo_imgproc/if_visca/visca_exposure.cpp'
V_HND = 'kavo_imgproc/if_visca/visca_handlers.cpp'
V_LNS = 'kavo_imgproc/if_visca/visca_lens_cmds.cpp'
V_GEN = 'kavo_imgproc/if_visca/visca_general.cpp'
V_INQ = 'kavo_imgproc/if_visca/visca_inquiry.cpp'

MUTANTS = [
    (V_EXP, 'case 6: SetAE_flick60(visca, 110); break;', 'case 6: SetAE_flick60(visca, 115); break;',
     '39 06 gives the 50 Hz flicker step'),
    (V_EXP, 'if (p[4] == 2 && index + 5 < maximum) index += 5;', 'if (p[4] == 2 && index + 5 < maximum) index += 4;',
     'gain up steps 4 AGC indexes'),
    (V_EXP, '150 * std::min(level, 100u)', '150 * std::min(level, 99u)', 'AE target level capped at 99'),
    (V_EXP, 'if (p[4] == 3) level = std::max(level - 1, 0);', 'if (p[4] == 3) level = std::max(level - 1, 1);',
     'exposure compensation stops at 1 going down'),
    (V_EXP, "if (p[3] == 0xD2) s->setIrisBalance(value);", "if (p[3] == 0xD2) s->setDCIrisDriver(value);",
     'D2 drives the DC iris instead of the balance'),
    (V_HND, 'g = v * 32 + 1;', 'g = v * 32;', 'direct red/blue gain without the + 1'),
    (V_HND, 'static constexpr int kLevels[7] = {-1, -1, 1, 0, 3, 2, 1};',
     'static constexpr int kLevels[7] = {-1, -1, 1, 0, 2, 3, 1};', 'WDR 04 and 05 swapped'),
    (V_HND, 'case 0x23: s->ptRight(ps, ts); break;', 'case 0x23: s->ptLeft(ps, ts); break;',
     'pan right drives left'),
    (V_HND, 'tilt = viscaNibbles(p, 6, 2), zoom = p[8];', 'tilt = viscaNibbles(p, 5, 2), zoom = p[8];',
     'PTZ tilt read a nibble early'),
    (V_HND, 'return (p[at] << 8) | (p[at + 1] << 4) | p[at + 2];', 'return (p[at] << 4) | (p[at + 1] << 8) | p[at + 2];',
     'mask coordinates with two nibbles swapped'),
    (V_HND, 'level = std::min<uint32_t>(level, g_isp.sys.model == TORVEX_BRISK ? 245 : 255);',
     'level = std::min<uint32_t>(level, g_isp.sys.model == TORVEX_BRISK ? 255 : 255);',
     'model 2 IR LED drive level not capped at 245'),
    (V_LNS, 'if (lens == TAMRON_X3 || lens == TAMRON_X30) return {607, 1888};',
     'if (lens == TAMRON_X3 || lens == TAMRON_X30) return {606, 1888};', 'lens 0/1 last zoom stop one short'),
    (V_LNS, '            s->focusNear();', '            s->focusFar();', 'focus far drives far (the motor runs reversed)'),
    (V_LNS, 'const int32_t step = (p[5] << 8) + (p[6] << 4) + p[7];',
     'const int32_t step = (p[5] << 4) + (p[6] << 8) + p[7];', 'relative zoom step with two nibbles swapped'),
    (V_LNS, 'int32_t target = p[4] == 1 ? now - step : p[4] == 0 ? now + step : step;',
     'int32_t target = p[4] == 1 ? now + step : p[4] == 0 ? now - step : step;', 'relative zoom sense reversed'),
    (V_LNS, 'case TAMRON_X30: return 109;', 'case TAMRON_X30: return 110;', 'lens 1 wide focus nominal off by one'),
    (V_GEN, '{0x0C, 0x0C, Rule::AeManual, 6, 0, GeneralGain, "GeneralGain"},',
     '{0x0C, 0x0C, Rule::AeManualOrShutter, 6, 0, GeneralGain, "GeneralGain"},', '0C accepted in shutter priority'),
    (V_GEN, '{0xF4, 0xF6, Rule::None, 9, 0, NoiseReduction, "setNR_manual"},',
     '{0xF4, 0xF5, Rule::None, 9, 0, NoiseReduction, "setNR_manual"},', 'F6 (temporal filter) dropped from the table'),
    (V_GEN, '{0x02, 0x03, Rule::None, 15, 0, GeneralPanTilt, "GeneralPanTilt"},',
     '{0x02, 0x03, Rule::None, 14, 0, GeneralPanTilt, "GeneralPanTilt"},', 'pan/tilt moves taken one nibble short'),
    (V_GEN, 'if (longForm == 0 ? have >= length : have == length || have >= longForm) return true;',
     'if (have >= length) return true;', '47 taken between its two forms'),
    (V_HND, 's->ptAbsolute(ps, ts, within(pan + positionWord(p, 6), visca->panLimit),',
     's->ptAbsolute(ps, ts, within(positionWord(p, 6), visca->panLimit),', 'relative pan move from 0'),
    (V_HND, 's->ptAbsolute(ps, ts, within(pan + positionWord(p, 6), visca->panLimit),',
     's->ptAbsolute(ps, ts, pan + positionWord(p, 6),', 'relative pan move past the limit 07 set'),
    (V_GEN, 'case 0xF5: setNR_DynaBPC_manual(isp, v); break;', 'case 0xF5: break;', 'F5 bad-pixel call dropped'),
    (V_GEN, 'const uint32_t count = p[4] < 15 ? p[4] : 15u;', 'const uint32_t count = p[4] < 15 ? p[4] : 14u;',
     'day-switch count capped at 14'),
    (V_GEN, 'static_cast<uint8_t>(value >> 8 & 0xF),', 'static_cast<uint8_t>(value >> 4 & 0xF),',
     'value reply: second nibble from the wrong position'),
    (V_INQ, 'return viscaValueReply(p, ae != nullptr ? ae->agcIndex.load(kRelaxed) : 0);',
     'return viscaValueReply(p, ae != nullptr ? ae->shutterIndex.load(kRelaxed) : 0);', 'FB answers the shutter index'),
    (V_INQ, 'return viscaShortReply(p, static_cast<uint8_t>(g_isp.settingsAeMode.load(kRelaxed)));',
     'return viscaShortReply(p, static_cast<uint8_t>(g_isp.viscaAeMode.load(kRelaxed)));',
     'AE mode inquiry answers the VISCA code'),
    (V_INQ, 'return viscaValueReply(p, static_cast<uint16_t>((in0 & 1) | (in1 & 1) << 1));',
     'return viscaValueReply(p, static_cast<uint16_t>((in1 & 1) | (in0 & 1) << 1));', 'video-port inputs swapped'),
]
