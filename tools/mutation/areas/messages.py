"""The IPC message classes and their field rules."""

AREA = {
    'prefixes': ['kavo_ipc_messages/src/', 'kavo_ipc_messages/include/'],
    'targets': ['kavo_ipc_messages_tests', 'kavo_ipc_tests', 'kavo_encoder_settings_tests'],
    'stages': [
        ['-R', r'^((Envelope|Messages|ChangeVideoSettings|ChangeIspSettings|ChangeAnalyticsSettings|EventStreamingStatus'
               r'|AnalyticsInterrupt)\.|kavo_ipc_messages_tests\.)'],
        # Whole programs: the hub's tests, then the settings documents, built of the same field shapes
        # (enumerated numbers among them).
        ['-R', r'^kavo_(ipc|encoder_settings)_tests\.whole$'],
    ],
}

M_FLD = 'kavo_ipc_messages/include/kavo/ipc/messages/fields.h'
M_CMP = 'kavo_ipc_messages/src/fields.cpp'
M_INT = 'kavo_ipc_messages/include/kavo/ipc/messages/analyticsinterrupt.h'
M_AUD = 'kavo_ipc_messages/include/kavo/ipc/messages/audiosettings.h'

MUTANTS = [
    (M_FLD, 'if (values[i] < value) candidate = values[i];', 'if (values[i] > value) candidate = values[i];',
     'enumerated number takes the largest value above'),
    (M_CMP, "if (a >= 'A' && a <= 'Z')", "if (a >= 'A' && a < 'Z')", 'a given capital Z is not matched to z'),
    (M_INT, 'FIELD(sendClosure, Flag, true)', 'FIELD(sendClosure, Flag, false)', 'interrupt sendClosure defaults to false'),
    (M_AUD, 'FIELD(volume, Incremental<int8_t>, -1, -1, 100)', 'FIELD(volume, Incremental<int8_t>, -1, 0, 100)',
     'negative volume becomes 0, a set value'),
]
