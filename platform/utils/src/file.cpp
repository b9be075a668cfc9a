/*
 * Wraps one C stdio stream that Initialize opens in one of four modes through the kavo::os
 * helpers. Initialize closes any earlier stream first and keeps the path only when the open
 * succeeds. Every read, write and size call fails or returns 0 while no stream is open.
 * ReadStringAll always rewinds and reads to the end in chunks, capped at
 * kavo::os::kMaxWholeFileBytes. The destructor ends with Close.
 */
#include "kavo/utils/file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "kavo/os/file.h"

namespace kavo {
namespace utils {

File::File() = default;

File::~File() { Close(); }

bool File::Initialize(const std::string& path, int mode) {
  // Closing first means a second Initialize never leaks the earlier stream; if the new open fails,
  // the object is left closed.
  Close();
  switch (mode) {
    case FILE_OPEN_MODE_READ: file_ = kavo::os::openRegularStream(path); break;
    case FILE_OPEN_MODE_READ_NO_LINK:
      file_ = kavo::os::openRegularStream(path, kavo::os::Links::kRefuse);
      break;
    case FILE_OPEN_MODE_TRUNCATE: file_ = kavo::os::openStreamForWriting(path, kavo::os::Write::kTruncate); break;
    case FILE_OPEN_MODE_CREATE_NEW: file_ = kavo::os::openStreamForWriting(path, kavo::os::Write::kCreateNew); break;
    // An unknown mode sets EINVAL and leaves the object closed.
    default: errno = EINVAL; return false;
  }
  if (file_ == nullptr) return false;
  path_ = path;
  return true;
}

uint64_t File::Size() {
  if (file_ == nullptr) return 0;
  struct stat st;
  // The size comes from fstat on the descriptor, so the read position does not affect it; an error
  // gives 0, the same as an empty file.
  if (::fstat(fileno(file_), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool File::ReadBuffer(void* buffer, uint64_t count) {
  if (file_ == nullptr) return false;
  if (count == 0) return true;
  if (buffer == nullptr) return false;
  // A short read is false, whether at end of file or on error; the bytes it did read are still
  // consumed.
  return std::fread(buffer, 1, count, file_) == count;
}

bool File::ReadStringAll(std::string& result) {
  result.clear();
  if (file_ == nullptr) return false;
  // Rewinds, so the whole file comes back even after earlier reads.
  if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
  uint64_t size = Size();
  // The size only sizes the reservation: kernel files report 0 and are still read in full by the
  // loop.
  if (size > 0 && size <= kavo::os::kMaxWholeFileBytes) result.reserve(size);
  char chunk[4096];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, file_);
    // Checked before appending, so the result never grows past the cap; on excess it is cleared
    // and errno is EFBIG.
    if (result.size() + n > kavo::os::kMaxWholeFileBytes) {
      result.clear();
      errno = EFBIG;
      return false;
    }
    result.append(chunk, n);
    // A short chunk ends the loop at end of file or on error, and ferror tells the two apart. A
    // 9-byte file ends after its first read of 9.
    if (n < sizeof chunk) break;
  }
  return std::ferror(file_) == 0;
}

bool File::ReadStringAll(const std::string& path, std::string& result) {
  File f;
  if (!f.Initialize(path, FILE_OPEN_MODE_READ)) {
    // Cleared on open failure as well, so stale contents never survive.
    result.clear();
    return false;
  }
  return f.ReadStringAll(result);
}

bool File::WriteString(const std::string& text) { return WriteBuffer(text.data(), text.size()); }

bool File::WriteBuffer(const void* buffer, uint64_t count) {
  if (file_ == nullptr) return false;
  if (count == 0) return true;
  if (buffer == nullptr) return false;
  return std::fwrite(buffer, 1, count, file_) == count;
}

bool File::Flush() { return file_ != nullptr && std::fflush(file_) == 0; }

bool File::Close() {
  if (file_ == nullptr) return true;
  // The stream and path are dropped even when fclose fails.
  bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  path_.clear();
  return ok;
}

}  // namespace utils
}  // namespace kavo
