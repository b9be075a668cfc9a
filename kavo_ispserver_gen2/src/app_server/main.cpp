// kavo_ispserver_gen2: detects the board, shares its state with other processes through System V
// segments, tunes the image pipeline from its settings file and serves ISP requests until SIGINT
// or SIGTERM.
#include "IspServer.h"
#include "kavo/os/file.h"

int main() {
  // Before any file is opened: it would otherwise take a closed standard descriptor, and the prints.
  kavo::os::openStandardDescriptors();
  return kavo::isp::ispServerMain();
}
