/*
 * Claims each PGM frame a producer drops at a fixed path by renaming it to a per-process name,
 * then reads it and deletes it, polling every 10 ms until a time-out. init() reads the first frame
 * and keeps it as the reference, and read() checks every later frame's size against it. A header
 * or pixel read that fails returns false with status still OK and leaves the claimed file behind.
 * A size change, or a rename failing for any reason but a missing source, is fatal.
 */
#include "src_ext_reader.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <unistd.h>

#include "kavo/analytics/pgm.h"
#include "kavo/os/file.h"
#include "kavo/os/path.h"
#include "kavo/utils/clock.h"
#include "osd.h"

namespace kavo {
namespace osd {

using kavo::analytics::MdBuffer;
using kavo::analytics::MdContainer;
using kavo::analytics::MdReadStatusCode;

SrcExtReader::SrcExtReader() = default;

// The interface's path-less overload always refuses, so the reader is usable only through
// init(path, timeoutMs).
bool SrcExtReader::init(unsigned) {
  OSD_LOG(LOG_LEVEL_ERROR, 0, "The external source needs a path");
  return false;
}

bool SrcExtReader::init(const std::string& path, unsigned timeoutMs) {
  source_ = path;
  // The pid suffix gives each process its own claim name for the same source.
  claim_ = path + "." + std::to_string(::getpid());
  sourceFile_ = kavo::os::path(source_);
  claimFile_ = kavo::os::path(claim_);
  timeoutMs_ = timeoutMs;
  // Cleared first so that the frame read below becomes the reference without being checked against
  // an older size.
  ready_ = false;
  MdReadStatusCode status = kavo::analytics::MD_READ_OK;
  if (!read(dims_, status)) {
    OSD_LOG(LOG_LEVEL_ERROR, 0, "Failed to read dims");
    return false;
  }
  ready_ = true;
  return true;
}

bool SrcExtReader::dims(MdContainer& out) {
  out = dims_;
  return true;
}

bool SrcExtReader::read(MdContainer& out, MdReadStatusCode& status) {
  status = kavo::analytics::MD_READ_OK;
  out.Get().clear();
  const struct timespec start = kavo::utils::moment();
  for (;;) {
    // Checked before each rename attempt, so a time-out of 0 reports MD_READ_TIMEOUT without
    // trying once.
    if (kavo::utils::momentsDiffMs(start, kavo::utils::moment()) >= static_cast<int64_t>(timeoutMs_)) {
      status = kavo::analytics::MD_READ_TIMEOUT;
      return false;
    }
    // The rename replaces any file already at the claim name, such as one left by an earlier
    // failed read.
    if (kavo::os::renameFile(sourceFile_, claimFile_)) break;
    // ENOENT means no frame has been dropped yet, so the loop waits and retries.
    if (errno != ENOENT) {
      OSD_LOG(LOG_LEVEL_ERROR, errno, "Failed to move %s to %s", source_.c_str(), claim_.c_str());
      status = kavo::analytics::MD_READ_FATAL;
      return false;
    }
    kavo::utils::sleepMs(10);
  }

  uint32_t width = 0, height = 0;
  if (kavo::analytics::pgmReadHeader(claimFile_, width, height) != 0) {
    OSD_LOG(LOG_LEVEL_ERROR, 0, "Failed to read PGM dims from %s", claim_.c_str());
    return false;
  }
  if (ready_) {
    const MdBuffer& expected = dims_.Get()["1"];
    if (width != expected.Width() || height != expected.Height()) {
      OSD_LOG(LOG_LEVEL_ERROR, 0, "Invalid PGM MdBuffer dimensions, expected [%dx%d], read [%dx%d]",
              static_cast<int>(expected.Width()), static_cast<int>(expected.Height()), static_cast<int>(width),
              static_cast<int>(height));
      status = kavo::analytics::MD_READ_FATAL;
      return false;
    }
  }
  // The header's size is bounded by the PGM checks, so this cannot be asked for more than 32 MiB.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size_t{width} * height]);
  if (!pixels || kavo::analytics::pgmRead(claimFile_, pixels.get(), width, width, height) != 0) {
    OSD_LOG(LOG_LEVEL_ERROR, 0, "Failed to read PGM data from %s", claim_.c_str());
    return false;
  }
  ::unlink(claimFile_.c_str());
  MdBuffer buffer;
  // MEM_MODE_OWN hands the pixels to the buffer, so they are released only once init succeeds; on
  // failure the unique_ptr still frees them.
  if (!buffer.init(pixels.get(), width, height, width, kavo::analytics::MEM_MODE_OWN, 0, 1)) {
    OSD_LOG(LOG_LEVEL_ERROR, 0, "Failed to wrap PGM buffer");
    status = kavo::analytics::MD_READ_FATAL;
    return false;
  }
  pixels.release();  // the buffer owns them now
  out.Get()["1"] = buffer;
  return true;
}

}  // namespace osd
}  // namespace kavo
