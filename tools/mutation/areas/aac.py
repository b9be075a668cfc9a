"""The AAC encoder (core coder, SBR and parametric stereo, the support libraries, the entry points
and framing)."""

AREA = {
    'prefixes': ['AAC_ENC/aacenclib/src/', 'AAC_ENC/sbrenclib/src/', 'AAC_ENC/bitbuflib/src/',
                 'AAC_ENC/dsplib/src/', 'AAC_ENC/mathlib/src/', 'AAC_ENC/resamplib/src/', 'AAC_ENC/src/'],
    'targets': ['aacenc_math_tests', 'aacenc_dsp_tests', 'aacenc_core_tests', 'aacenc_api_tests',
                'aacenc_sbr_tests', 'aacenc_stream_tests', 'aacenc_sbr_stream_tests', 'aacenc_wav'],
    'stages': [
        # the unit tests (the SBR payloads parse back without a decoder)
        ['-R', r'^(Aac[A-Za-z]*|SbrTimeGrid|SbrTransients|SbrTables|SbrQmf|SbrDeltaCoding|SbrElementWriter|SbrEnvelope|PsWriter'
               r'|Sbr/SbrPayloads)\.'],
        # the streams through the encoder and the front end, decoded by ffmpeg against their SNR floors
        ['-R', r'^(EveryRate/AacStreams|Sbr/SbrStreams|Sbr/SbrHighBand|SbrParametricStereo|SbrTiming|SbrRateChange)\.'],
    ],
}

A = 'AAC_ENC/aacenclib/src/'
S = 'AAC_ENC/sbrenclib/src/'

MUTANTS = [
    # core coder
    (A + 'block_switch.c', '{1, 1, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 3}};', '{1, 1, 2, 2}, {2, 2, 2, 2}, {3, 3, 2, 3}};',
     'pair sync: LONG_STOP with LONG_START stays LONG_STOP'),
    (A + 'transform.c', 'static const int32_t shape[4] = {1, 0, 0, 1};', 'static const int32_t shape[4] = {1, 0, 0, 0};',
     'LONG_STOP signals the sine window shape'),
    (A + 'tns.c', '{141, 3750, 16000, Q31(0.3)}}},', '{141, 3750, 16000, Q31(0.1)}}},',
     'TNS stereo short lag window 0.1 at 28001-36000 bit/s per channel'),
    (A + 'psy.c', 'int32_t limit = d > 0 ? L_shr(old, d - 1) : L_shl(L_shl(old, 1), -d);',
     'int32_t limit = d > 0 ? L_shr(old, d) : L_shl(L_shl(old, 1), -d);',
     'pre-echo limit loses its doubling when the exponent rises'),
    (A + 'psy.c', 'r->band_nrg[i] = es;', 'r->band_nrg[i] = em;', 'M/S band: side channel takes the mid energy'),
    (A + 'psy.c', 'eo->ms_weight = (int32_t)(o * 28 / 100 + 125);', 'eo->ms_weight = (int32_t)(o * 28 / 100 + 100);',
     'M/S weight offset 100 instead of 125'),
    (A + 'quantize.c', 'lv[2] = L_add(r[1], r[2]);', 'lv[2] = L_add(r[1], r[3]);',
     'quantiser decision level 2 from R2 + R4'),
    (A + 'bitcount.c', ': 9 + 5 * (n / 31); }', ': 9 + 5 * (n / 32); }', 'long section length escape counted at 32'),
    (A + 'bitcount.c', 'bits += pc[0]->max_sfb_per_group * (pc[0]->sfb_count / pc[0]->sfb_per_group);',
     'bits += pc[0]->max_sfb_per_group;', 'static bits: M/S flags of one window group only'),
    (A + 'adj_thr.c', ': 200 + (int32_t)((int64_t)(1000 - 200 * nch) * pd.ch[ch].pe_sum / denom);',
     ': 200 + (int32_t)((int64_t)(1000 - 100 * nch) * pd.ch[ch].pe_sum / denom);',
     'bit distribution shares 1000 - 100 * channels'),
    (A + 'stprepro.c', 'sp->smoothed_sm_ratio = (db(L(sp->nrg_s) - L(sp->nrg_m)) * 10',
     'sp->smoothed_sm_ratio = (db(L(sp->nrg_m) - L(sp->nrg_s)) * 10', 'stereo pre-processing: mid-to-side ratio'),
    (A + 'bitenc.c', 'while (len >= esc) {', 'while (len > esc) {',
     'section length equal to the escape value sent without its 0 piece'),
    (A + 'core.c', 'eb->bit_res_level += eb->share - (qe->static_bits + qe->dyn_bits + qe->ext_bits + qe->fill_bits);',
     'eb->bit_res_level += eb->share - (qe->static_bits + qe->dyn_bits + qe->ext_bits);',
     'reservoir update leaves out the fill bits'),
    # SBR and parametric stereo
    (S + 'sbr_main.c', 'h->extra1 = !(h->freq_scale == 2 && h->alter_scale == 1 && h->noise_bands == 2);',
     'h->extra1 = !(h->freq_scale == 2 && h->alter_scale == 1 && h->noise_bands == 3);',
     'SBR header: extra header 1 omitted for 3 noise bands instead of 2'),
    (S + 'sbr_freq.c', 'static const int32_t bpo[4] = {0, 12, 10, 8};', 'static const int32_t bpo[4] = {0, 10, 12, 8};',
     'master table: bands per octave of scales 1 and 2 swapped'),
    (S + 'sbr_tran.c', 'const int32_t low_thr = (int32_t)(((int64_t)350 << 31) / (64 * w));',
     'const int32_t low_thr = (int32_t)(((int64_t)255 << 31) / (64 * w));', 'transient declared below 255 instead of 350'),
    (S + 'sbr_fram.c', 'plan_insert(p, p->n, tb + 6, 1);', 'plan_insert(p, p->n, tb + 4, 1);',
     'second border after a transient 4 slots after it instead of 2 + 4'),
    (S + 'sbr_env.c', 'if (j == 0 && k1 - k0 > (hires ? 1 : 2)) k0++;', 'if (j == 0 && k1 - k0 > (hires ? 2 : 1)) k0++;',
     'first envelope band: high and low resolution widths swapped'),
    (S + 'sbr_qmf.c', 'for (int32_t k = 1; k < 64; k += 2) im[k] =', 'for (int32_t k = 0; k < 64; k += 2) im[k] =',
     'QMF: the even instead of the odd imaginary bands negated'),
    (S + 'ps_bits.c', 'const int32_t iid_time = !independent && ti < fi,', 'const int32_t iid_time = !independent && ti <= fi,',
     'PS: an IID tie codes in time'),
    # entry points and framing
    ('AAC_ENC/src/transport.c', 'aacHdrWrite(&w, ((payload_bits + AAC_ADTS_HEADER_BITS) / 8u) & 0x1FFFu, 13);',
     'aacHdrWrite(&w, (payload_bits / 8u) & 0x1FFFu, 13);', 'ADTS frame length without the header'),
    ('AAC_ENC/src/aacenc.c', '(uint32_t)(level / (32 * coded)) : 0u;', '(uint32_t)(level / 32) : 0u;',
     'buffer fullness not divided by the coded channels'),
    # support libraries
    ('AAC_ENC/mathlib/src/aac_math.c', 'for (int i = 0; i < 2; i++) x = (int32_t)((((int64_t)x * x) >> 32) << 1);',
     'for (int i = 0; i < 1; i++) x = (int32_t)((((int64_t)x * x) >> 32) << 1);', 'quarter log2 squares once'),
    ('AAC_ENC/dsplib/src/fft.c', 'o1[0] = (int32_t)(d02r - d13i);', 'o1[0] = (int32_t)(d02r + d13i);',
     'radix-4 butterfly: output 1 rotated the wrong way'),
    ('AAC_ENC/bitbuflib/src/bitbuf.c', 'if (++bb->write_pos >= bb->size) bb->write_pos = 0;',
     'if (++bb->write_pos > bb->size) bb->write_pos = 0;', 'circular writer wraps one byte late'),
    ('AAC_ENC/resamplib/src/downsample.c', 'for (int k = 0; k < 24; k++) acc += c[k] * (d[k] + d[48 - k]);',
     'for (int k = 1; k < 24; k++) acc += c[k] * (d[k] + d[48 - k]);', 'half-band filter drops its outer tap pair'),
    # core coder: budget, spreading, pre-echo history, reservoir savings, pre-processing, framing
    (A + 'qc.c', 'int32_t avg = eb->share > 0 ? eb->share : eb->average_bits;', 'int32_t avg = eb->average_bits;',
     "loop budget: the element's average instead of the frame's share"),
    (A + 'stprepro.c',
     'int32_t hi = sp->nrg_l > sp->nrg_r ? sp->nrg_l : sp->nrg_r, lo = sp->nrg_l > sp->nrg_r ? sp->nrg_r : sp->nrg_l;',
     'int32_t hi = el > er ? el : er, lo = el > er ? er : el;',
     'coherence limit from the energies with the last mix taken out'),
    (A + 'stprepro.c', 'rise = p + rise * sp->rise_limit / 100;', 'rise = p + rise * sp->fall_limit / 100;',
     'stereo pre-processing: the rise held by the fall factor'),
    (A + 'psy.c', 'k_lo = c->is_long ? 30 : 20;', 'k_lo = 20;', 'long-block energy spreading to lower bands at -20 dB/Bark'),
    (A + 'psy.c', 'c->spread_thr_lo[i] = aacPow2xy(-30 * d, 301);', 'c->spread_thr_lo[i] = aacPow2xy(-20 * d, 301);',
     'threshold spreading to lower bands at -20 dB/Bark'),
    (A + 'psy.c', 'if (seq == LONG_START) {', 'if (seq == -1) {', 'LONG_START keeps its pre-echo history'),
    (A + 'psy.c', 'thr[b] >>= 2;', 'thr[b] >>= 1;', 'thresholds of the TNS range halved instead of quartered'),
    (A + 'adj_thr.c', 'static const BresParam bresLong = {20, 95, 30, -5,', 'static const BresParam bresLong = {20, 95, 25, -5,',
     'long blocks save 25 % instead of 30 % at a low reservoir'),
    (A + 'core.c', 'if (core->frame_acc <= 0) {', 'if (core->frame_acc < 0) {', 'frame bytes: the extra byte one frame late'),
    ('AAC_ENC/src/aacenc.c', "if (c->format == 'a' && hFileformat)", "if (c->format == 'A' && hFileformat)",
     'no new ADIF header after a bit-rate change'),
]
