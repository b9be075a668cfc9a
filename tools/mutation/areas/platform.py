"""The platform libraries: value library, utilities, threading, logging, paths, motion pictures."""

AREA = {
    'prefixes': ['platform/variant/src/', 'platform/variant/include/', 'platform/utils/src/', 'platform/utils/include/',
                 'platform/threading/src/', 'platform/threading/include/', 'platform/logger/src/',
                 'platform/logger/include/', 'platform/os/src/', 'platform/os/include/', 'platform/analytics/src/',
                 'platform/analytics/include/'],
    'targets': ['kavo_variant_tests', 'kavo_utils_tests', 'kavo_threading_tests', 'kavo_lock_holder', 'kavo_logger_tests',
                'kavo_os_tests', 'kavo_device_tests', 'kavo_analytics_tests', 'kavo_analytics_alloc_tests',
                'kavo_variant_utils_tests', 'kavo_variant_utils_uri_cfg_tests', 'kavo_ipc_messages_tests',
                'kavo_ipc_tests'],
    'stages': [
        ['-R', r'^((Variant[A-Za-z]*|IOBuffer|Strings|Clock|File|FdOptions|Net|System|FileSystem|CrashDump'
               r'|InterProcessMutex|IdGenerator|AutoThread|Priority|Logger|Path|DeviceSeam|IavHeader|MdReaderIAV[A-Za-z]*'
               r'|Pgm|MdBuffer)\.|kavo_(variant|utils|threading|logger|os|device|analytics|analytics_alloc)_tests\.)'],
        # The libraries built on them, each program whole.
        ['-R', r'^kavo_(variant_utils|variant_utils_uri_cfg|ipc_messages|ipc)_tests\.whole$'],
    ],
}

P_JSN = 'platform/variant/src/json.cpp'
P_VAR = 'platform/variant/src/variant.cpp'
P_KVP = 'platform/variant/src/kvp.cpp'
P_AMF = 'platform/variant/src/amf.cpp'
P_STR = 'platform/utils/src/strings.cpp'
P_BUF = 'platform/utils/src/iobuffer.cpp'
P_CLK = 'platform/utils/src/clock.cpp'
P_MTX = 'platform/threading/src/interprocessmutex.cpp'
P_LOG = 'platform/logger/src/logger.cpp'
P_PTH = 'platform/os/src/path.cpp'
P_PGM = 'platform/analytics/src/pgm.cpp'

MUTANTS = [
    (P_JSN, 'cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);', 'cp = ((cp - 0xD800) << 10) + (low - 0xDC00);',
     'surrogate pair decoded without 0x10000'),
    (P_JSN, '    fraction = 1000000 - usec;', '    fraction = usec;', 'negative time written with the wrong fraction'),
    (P_VAR, 'const int64_t next = m.empty() ? 0 : m.rbegin()->first + 1;',
     'const int64_t next = m.empty() ? 0 : static_cast<int64_t>(m.size());', 'index -1 appends at the count, not after the last'),
    (P_VAR, 'return s.v_.i >= 0 && static_cast<uint64_t>(s.v_.i) == u.v_.u;', 'return static_cast<uint64_t>(s.v_.i) == u.v_.u;',
     '-1 equals the largest unsigned'),
    (P_KVP, "if (i < n && (text[i] == 'e' || text[i] == 'E')) {", "if (i < n && text[i] == 'e') {",
     'key/value number with a capital exponent stays text'),
    (P_AMF, 'static_cast<double>(tv.tv_usec) / 1000.0', 'static_cast<double>(tv.tv_usec) / 1000000.0',
     'AMF date: microseconds taken as seconds'),
    (P_STR, "c == '\\f' || c == '\\r'; }", "c == '\\f'; }", 'trim keeps a carriage return'),
    (P_BUF, '  Ignore(static_cast<size_t>(r));', '  Ignore(n);', 'a partial write consumes the whole backlog'),
    (P_CLK, '  return ns / 1000000;', '  return ns / 1000;', 'moment difference in microseconds'),
    (P_MTX, 'LOCK_EX | (blocking_ ? 0 : LOCK_NB)', 'LOCK_EX | (blocking_ ? LOCK_NB : 0)', 'blocking and try-lock swapped'),
    (P_LOG, '  if (level <= cfg.threshold) {', '  if (level < cfg.threshold) {', 'messages at the threshold level dropped'),
    (P_PTH, "if (abs.empty() || abs[0] != '/') return abs;", 'if (abs.empty()) return abs;', 'relative paths put under the root'),
    (P_PGM, 'readNumber(data, size, pos, 255, h.maxval)', 'readNumber(data, size, pos, 65535, h.maxval)',
     'picture header takes 16-bit grey'),
]
