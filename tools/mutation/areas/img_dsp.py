"""The image-DSP record writers."""

AREA = {
    'prefixes': ['kavo_imgproc/img_dsp/src/'],
    'targets': ['kavo_img_dsp_tests', 'kavo_img_dsp_ref_driver'],
    'stages': [
        ['-R', r'^(ImgDsp[A-Za-z0-9_]*\.|kavo_img_dsp_)'],
    ],
}

D_KER = 'kavo_imgproc/img_dsp/src/kernel.cpp'
D_FIR = 'kavo_imgproc/img_dsp/src/fir_design.cpp'
D_SHP = 'kavo_imgproc/img_dsp/src/sharpen.cpp'
D_COR = 'kavo_imgproc/img_dsp/src/coring.cpp'
D_MCT = 'kavo_imgproc/img_dsp/src/mctf.cpp'
D_SET = 'kavo_imgproc/img_dsp/src/setters.cpp'

MUTANTS = [
    (D_KER, '{12, 13, 14, 15, 16, 17, 18, 19, 4, 5, 6, 7,', '{12, 13, 14, 15, 16, 17, 19, 18, 4, 5, 6, 7,',
     'direction record: places of taps 6 and 7 swapped'),
    (D_KER, '(static_cast<uint32_t>(half[24]) & 0x1ffu)', '(static_cast<uint32_t>(half[24]) & 0xffu)',
     'direction record: centre cut to 8 bits'),
    (D_KER, 'word = (word & ~(7u << (3 * direction)))', 'word = (word & ~(3u << (3 * direction)))',
     'shift word: old top bit of the field kept'),
    (D_FIR, 'IMG_DSP_KIND_NEG_HIGH_PASS, d, &shift, k);', 'IMG_DSP_KIND_HIGH_PASS, d, &shift, k);',
     '7x7 FIR2 of kind 1 instead of 2'),
    (D_FIR, 'img_dsp_make_kernel(d == 0 ? filter->isotropic_strength : filter->directional_strength, 1,',
     'img_dsp_make_kernel(d == 0 ? filter->directional_strength : filter->isotropic_strength, 1,',
     '7x7 FIR2 strengths swapped'),
    (D_FIR, 'l.low = 10, l.low_0 = 12, l.low_delta = 1, l.high = 20, l.high_0 = 22, l.high_delta = 1, l.area = 6;',
     'l.low = 10, l.low_0 = 12, l.low_delta = 1, l.high = 20, l.high_0 = 21, l.high_delta = 1, l.area = 6;',
     'pass-through level high_0 21'),
    (D_SHP, 'l.high_0 = static_cast<uint8_t>(v.high + pow2Byte(v.high_delta));',
     'l.high_0 = static_cast<uint8_t>(v.high + pow2Byte(v.low_delta));', 'level high_0 from low_delta'),
    (D_SHP, 's.luma.alpha[0] = alpha->alpha[1];', 's.luma.alpha[0] = alpha->alpha[0];',
     'alpha bytes not reversed'),
    (D_SHP, 'img_dsp_level_info{6, 3, 16, 16, 14, 1, 16}', 'img_dsp_level_info{6, 3, 16, 16, 14, 2, 16}',
     '7x7 spatial response high_delta 2'),
    (D_SHP, 'if (strength < -1 || strength > (wide ? 256 : 192)) {', 'if (strength < -1 || strength > (wide ? 256 : 191)) {',
     'FIR strength bound 191'),
    (D_SHP, 'clamp.clip_low = wide ? static_cast<int16_t>(std::max(-change, int32_t{kClipLow})) : kClipLow;',
     'clamp.clip_low = wide ? static_cast<int16_t>(std::max(-change, int32_t{kClipLow})) : kClipHigh;',
     'standard clamp low clip 4095'),
    (D_COR, '+ 32768u * table[4 * j + 3];', '+ 32768u * table[4 * j + 2];', 'coring word: fourth field from the third entry'),
    (D_COR, 'table[128] = std::max<uint8_t>(table[128], static_cast<uint8_t>(std::min(s, 8)));',
     'table[128] = std::max<uint8_t>(table[128], static_cast<uint8_t>(std::min(s, 4)));', 'retain centre capped at 4'),
    (D_MCT, 'd.t2[0] = info->threshold[2];', 'd.t2[0] = info->threshold[3];', 'temporal filter t2 from byte 5'),
    (D_MCT, 'c.edges |= uint32_t{d->edge[k]} << (6 * k);', 'c.edges |= uint32_t{d->edge[k]} << (8 * k);',
     'temporal filter edges in bytes'),
    (D_SET, 'r.b_gain = gains->b * 64;', 'r.b_gain = gains->r * 64;', 'blue gain from red'),
    (D_SET, 'constexpr int kBayerLevel[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};',
     'constexpr int kBayerLevel[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 3, 0, 1}, {1, 0, 3, 2}};',
     'black level: Bayer orders 2 and 3 swapped'),
]
