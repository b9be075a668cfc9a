#pragma once
// The state a simulated device shares between every process of a run: one plain record in a file
// under the test root, mapped shared. The record begins with a SharedHeader that says its layout:
// the device's magic and record version, the record's size and the widths of the program that
// built it. The first process that finds the file new (or left unfinished by a builder that died)
// builds it, under an flock, so a second process never sees it half made. A file of any other
// layout (an older version, another device's, one a program of other widths built: a 64-bit tool
// on a 32-bit camera's root) is refused with a message and left as it is, since the programs that
// made it may have it mapped. Records guarded by a lock use a robust process-shared mutex, so a
// process killed while holding it does not wedge the others.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <pthread.h>
#include <string>

namespace kavo {
namespace sim {

// The widths a record's layout follows, one byte each: pointers, `long`, the alignment of 64-bit
// words (4 on some 32-bit ABIs).
constexpr uint32_t sharedLayout() {
  return static_cast<uint32_t>(sizeof(void*) | sizeof(long) << 8 | alignof(uint64_t) << 16);
}

struct SharedHeader {
  std::atomic<uint32_t> magic;  // stored last, with release order, once the record is built
  uint32_t version;
  uint32_t size;    // bytes of the record
  uint32_t layout;  // sharedLayout() of the program that built it
};

// Maps `file` (`size` bytes, creating its folder). When the record has to be built, the file is
// cleared to zeros and `init` fills it (the header's version, size and layout are set by this
// function, the magic after `init` returned true). Null on failure, with `error` set: also for a
// file of another layout, which stays untouched.
void* mapSharedState(const std::string& file, size_t size, uint32_t magic, uint32_t version,
                     const std::function<bool(void* record)>& init, std::string& error);
void unmapSharedState(void* record, size_t size);
// True when the mapped record is built and of this layout: `magic`, `version`, `size` and this
// program's widths (a reader that only maps, read-only).
bool sharedStateValid(const void* record, uint32_t magic, uint32_t version, size_t size);

void initRobustMutex(pthread_mutex_t* mutex);
// Locks; a lock whose holder died is taken over (the record is plain data).
void lockRobustMutex(pthread_mutex_t* mutex);

}  // namespace sim
}  // namespace kavo
