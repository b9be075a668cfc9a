// kavo_ispserver_gen2: detects the board, shares its state with other processes through System V
// segments, tunes the image pipeline from its settings file and serves ISP requests until SIGINT
// or SIGTERM.
#include "IspServer.h"
#include "kavo/os/file.h"
#include "kavo/utils/system.h"

int main() {
  // Before any file is opened: it would otherwise take a closed standard descriptor, and the prints.
  kavo::os::openStandardDescriptors();
  // Before the threads start: clients' large IPC frames, and the copies that handling them makes,
  // go back to the system when freed.
  kavo::utils::keepLargeBlocksMapped();
  return kavo::isp::ispServerMain();
}
