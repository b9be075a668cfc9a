/*
 * Creates or attaches to a file-backed record that several processes map at once, and gives them
 * robust mutexes to guard it. mapSharedState opens the file and takes an exclusive flock. It then
 * reads the first four header words and sorts the file into one of three cases: new or abandoned
 * (it is zeroed, sized and built), an exact match of this layout (it is attached as it is), or
 * anything else (it is refused without a write). A build stores the magic last with release order,
 * so sharedStateValid's acquire load sees a record either whole or not at all.
 */
#include "kavo/sim/core/shared_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavo/sim/core/files.h"

namespace kavo {
namespace sim {

namespace {

// Unpacks sharedLayout's bytes for the message; on a typical 64-bit program the layout is
// 0x00080808, shown as pointers of 64 bits, longs of 64, words aligned to 8 bytes.
std::string layoutText(uint32_t magic, uint32_t version, uint64_t size, uint32_t layout) {
  char text[160];
  // snprintf cuts anything past 159 characters rather than overflowing the buffer.
  std::snprintf(text, sizeof text,
                "magic 0x%08x, version %u, %llu bytes, pointers of %u bits, longs of %u, 64-bit words aligned to %u bytes",
                magic, version, static_cast<unsigned long long>(size), (layout & 0xFF) * 8, (layout >> 8 & 0xFF) * 8,
                layout >> 16 & 0xFF);
  return text;
}

}  // namespace

void* mapSharedState(const std::string& file, size_t size, uint32_t magic, uint32_t version,
                     const std::function<bool(void*)>& init, std::string& error) {
  const size_t slash = file.rfind('/');
  // slash > 0 skips a file directly under "/", and a name with no slash lives in the working
  // folder, so neither needs a folder made.
  if (slash != std::string::npos && slash > 0 && !makeDirs(file.substr(0, slash))) {
    error = "cannot create the folder of " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  // O_CREAT turns a missing file into an empty one, which the size test below then treats as
  // fresh.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + file + ": " + std::strerror(errno);
    return nullptr;
  }
  // The first process builds the record; the lock keeps a second one from reading it half made.
  ::flock(fd, LOCK_EX);
  struct stat sb{};
  // The four words are read in SharedHeader's field order: magic, version, size, layout.
  uint32_t head[4] = {};
  void* m = MAP_FAILED;
  bool fresh = false, usable = false;
  if (::fstat(fd, &sb) != 0) {
    error = "cannot read " + file + ": " + std::strerror(errno);
  } else {
    // New, or its builder died before the magic: nobody maps it, so it is built here. Any other
    // file stays as it is: the programs that built it may be running on it.
    fresh = static_cast<size_t>(sb.st_size) < sizeof head ||
            ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || head[0] == 0;
    // A fresh file is usable at any length; any other file must match all four words and also have
    // exactly `size` bytes, so even a longer file with a matching header is refused.
    usable = fresh || (head[0] == magic && head[1] == version && head[2] == size && head[3] == sharedLayout() &&
                       static_cast<size_t>(sb.st_size) == size);
    if (!usable)
      error = file + " holds a state of another layout (" +
              layoutText(head[0], head[1], static_cast<uint64_t>(sb.st_size), head[3]) + "); this program's is " +
              layoutText(magic, version, size, sharedLayout()) +
              ": left as it is; stop the programs that use it and remove it, or take another root";
  }
  if (usable) {
    // Cutting to zero and then growing clears every byte, including leftovers of an abandoned
    // build of another length.
    if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      error = "cannot size " + file + ": " + std::strerror(errno);
    } else {
      m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) error = "cannot map " + file + ": " + std::strerror(errno);
    }
  }
  // Only a fresh mapping is built; an attached one is returned as found.
  if (m != MAP_FAILED && fresh) {
    auto* h = static_cast<SharedHeader*>(m);
    h->version = version;
    h->size = static_cast<uint32_t>(size);
    h->layout = sharedLayout();
    // A null init leaves the record all zeros apart from the header. A failed init leaves magic at
    // zero, so the next caller builds the file again.
    if (init && !init(m)) {
      error = "cannot build the state in " + file;
      ::munmap(m, size);
      m = MAP_FAILED;
    } else {
      h->magic.store(magic, std::memory_order_release);
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Closing the descriptor does not end the mapping, which lives until unmapSharedState.
  return m == MAP_FAILED ? nullptr : m;
}

void unmapSharedState(void* record, size_t size) {
  if (record != nullptr) ::munmap(record, size);
}

bool sharedStateValid(const void* record, uint32_t magic, uint32_t version, size_t size) {
  if (record == nullptr) return false;
  const auto* h = static_cast<const SharedHeader*>(record);
  // Only the header is compared here, not the file's length.
  return h->magic.load(std::memory_order_acquire) == magic && h->version == version && h->size == size &&
         h->layout == sharedLayout();
}

// Process-shared lets every process that maps the record use the mutex; robust makes a lock whose
// holder died report EOWNERDEAD instead of blocking.
void initRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void lockRobustMutex(pthread_mutex_t* mutex) {
  // EOWNERDEAD already grants the lock. Marking it consistent keeps it usable, since an unlock
  // without that step leaves it unrecoverable. The guarded data itself is not repaired.
  if (pthread_mutex_lock(mutex) == EOWNERDEAD) pthread_mutex_consistent(mutex);
}

}  // namespace sim
}  // namespace kavo
