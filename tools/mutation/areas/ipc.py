"""The IPC hub, its connections and wire framing, and the ready handlers."""

AREA = {
    'prefixes': ['kavo_ipc/src/', 'kavo_ipc/include/'],
    'targets': ['kavo_ipc_tests', 'kavo_ipc_process_tests', 'kavo_ipc_test_peer'],
    'stages': [
        ['-R', r'^((IOPayload|FramingTest|HubTest|TwoHubs|HandlersTest)\.|kavo_ipc_tests\.)'],
        ['-R', r'^(ProcessTest\.|kavo_ipc_process_tests\.|kavo_ipc_wire_suite$)'],
    ],
}

I_HUB = 'kavo_ipc/src/ipc.cpp'
I_HDR = 'kavo_ipc/include/kavo/ipc/ipc.h'
I_CON = 'kavo_ipc/src/baseipcconnection.cpp'
I_END = 'kavo_ipc/src/endpointaddress.cpp'
I_REJ = 'kavo_ipc/src/catchallhandlerrejector.cpp'

MUTANTS = [
    (I_HDR, 'static constexpr size_t kMaxQueuedRequests = 64;', 'static constexpr size_t kMaxQueuedRequests = 63;',
     'request queue holds 63 frames'),
    (I_HDR, 'static constexpr uint32_t kReconnectIntervalMs = 2000;', 'static constexpr uint32_t kReconnectIntervalMs = 5000;',
     'unreachable peer retried every 5 s'),
    (I_HUB, '  if (queue.size() >= limit) {', '  if (queue.size() > limit) {', 'send queue takes one frame more'),
    (I_HUB, '  pendingRequests.erase(requestId);', '  ;', 'an answered request stays pending'),
    (I_CON, '    if (length > kMaxFrameBodySize) {', '    if (length >= kMaxFrameBodySize) {',
     'frame of exactly the limit refused'),
    (I_CON, '(uint64_t(p[1]) << 16)', '(uint64_t(p[1]) << 8)', 'frame length: second byte weighed 256'),
    (I_END, "trimmed.find('/') != std::string::npos", "trimmed.find('/') == 0", 'endpoint name with an inner "/" accepted'),
    (I_REJ, 'return Answer(request, 1, ', 'return Answer(request, 0, ', 'rejector answers with status 0'),
]
