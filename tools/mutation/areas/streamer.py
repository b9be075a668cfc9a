"""The streamer program: start-up, the main loop and the request handlers."""

AREA = {
    'prefixes': ['kavo_streamer_gen2/src/'],
    'targets': ['kavo_streamer_handler_tests', 'kavo_streamer_gen2', 'kavo_streamer_epoll_fault',
                'kavo_streamer_disk_full', 'kavo_sim_iav'],
    'stages': [
        ['-R', r'^StreamerHandlers[A-Za-z]*\.'],
        ['-R', r'^kavo_streamer_process_'],
    ],
}

S_MAIN = 'kavo_streamer_gen2/src/main.cpp'
S_CVS = 'kavo_streamer_gen2/src/changevideosettingshandler.cpp'
S_IDR = 'kavo_streamer_gen2/src/forceidrhandler.cpp'

MUTANTS = [
    (S_MAIN, 'const std::vector<std::string> folders = {"./", "/etc/", "/usr/etc/"};',
     'const std::vector<std::string> folders = {"/etc/", "./", "/usr/etc/"};', 'configuration searched in /etc/ first'),
    (S_MAIN, '      ipc->AddHandler("", &logHandler);', '      ipc->AddHandler("", &rejector);',
     'with logIpc an unknown request is refused, not logged'),
    (S_CVS, '  bool ok = true;', '  bool ok = false;', 'GetVideoSettings answers statusCode 1'),
    (S_IDR, 'return Answer(request, encoder->ForceIDR() ? 0 : 1);', 'return Answer(request, encoder->ForceIDR() ? 1 : 0);',
     'ForceIDR status codes swapped'),
]
