// A process that uses the configuration store, for the shared-folder tests.
//   kavo_store_driver <key> <value>
// Takes the store (init), prints "held", waits for a line on standard input, sets <key> to <value>
// and closes the store. Exit 0 when all succeeded, 1 when init failed, 2 when set or close failed.
#include <cstdio>
#include <string>

#include "kavo/variant_utils/system_cfg.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <key> <value>\n", argv[0]);
    return 2;
  }
  kavo::variant::SystemCfgManager store;
  if (!store.init()) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  const bool set = store.set(argv[1], std::string(argv[2]), nullptr);
  const bool closed = store.close(false, false);
  return set && closed ? 0 : 2;
}
