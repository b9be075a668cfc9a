/*
 * Keeps bytes in one contiguous block, with unread bytes in [start_, end_) inside capacity_.
 * Appends go at end_ after Reserve makes room; consuming advances start_, and both go back to 0
 * once everything is consumed. Reserve either slides the unread bytes to the front or moves them
 * into a larger block. Copies take only the unread bytes, moves hand over the storage, and the fd
 * calls append from reads and consume what a send accepts.
 */
#include "kavo/utils/iobuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kavo/logger/logger.h"

namespace kavo {
namespace utils {

namespace {
constexpr size_t kMinCapacity = 256;
}

IOBuffer::~IOBuffer() { Release(); }

void IOBuffer::Release() {
  ::operator delete(data_);
  data_ = nullptr;
  capacity_ = start_ = end_ = 0;
}

// The copy holds only the unread bytes, at the front of storage sized by Reserve and not by the
// other buffer's capacity.
IOBuffer::IOBuffer(const IOBuffer& other) {
  if (other.GetAvailableBytesCount() > 0) ReadFromBuffer(other.GetPointer(), other.GetAvailableBytesCount());
}

IOBuffer& IOBuffer::operator=(const IOBuffer& other) {
  if (this == &other) return *this;
  IgnoreAll();
  if (other.GetAvailableBytesCount() > 0) ReadFromBuffer(other.GetPointer(), other.GetAvailableBytesCount());
  return *this;
}

IOBuffer::IOBuffer(IOBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), start_(other.start_), end_(other.end_) {
  other.data_ = nullptr;
  // A moved-from buffer owns no storage and stays usable; its next Reserve allocates again.
  other.capacity_ = other.start_ = other.end_ = 0;
}

IOBuffer& IOBuffer::operator=(IOBuffer&& other) noexcept {
  if (this == &other) return *this;
  Release();
  data_ = other.data_;
  capacity_ = other.capacity_;
  start_ = other.start_;
  end_ = other.end_;
  other.data_ = nullptr;
  other.capacity_ = other.start_ = other.end_ = 0;
  return *this;
}

bool IOBuffer::Reserve(size_t count) {
  // The free tail after end_ already fits.
  if (capacity_ - end_ >= count) return true;
  const size_t unread = end_ - start_;
  // Reclaiming the front costs a move of the unread bytes; do it when it pays for itself,
  // otherwise grow so that the next moves do.
  if (capacity_ - unread >= count && start_ >= unread) {
    // Example: capacity 1024, start 600, end 900, count 400. The tail is 124; 724 bytes are free
    // overall, and 600 >= 300 unread, so sliding is enough. The start_ >= unread test matches
    // MoveData's own, which would otherwise do nothing.
    MoveData();
    return true;
  }
  // Keeps 2 * (unread + count) below overflow.
  if (count > SIZE_MAX / 2 - unread) {
    errno = ENOMEM;
    return false;
  }
  // Example: unread 300, count 1000, capacity 1024 gives max(2600, 1536, 256) = 2600, rounded up
  // to a multiple of 64: 2624.
  size_t target = std::max({2 * (unread + count), capacity_ + capacity_ / 2, kMinCapacity});
  target = (target + 63) & ~size_t(63);
  // With nothrow, a failed allocation returns false and leaves the old storage and bytes
  // untouched.
  auto* fresh = static_cast<uint8_t*>(::operator new(target, std::nothrow));
  if (fresh == nullptr) {
    logInternal("kavo_utils", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, ENOMEM, 0,
                "Unable to grow buffer to %zu bytes", target);
    errno = ENOMEM;
    return false;
  }
  if (unread > 0) std::memcpy(fresh, data_ + start_, unread);
  ::operator delete(data_);
  data_ = fresh;
  capacity_ = target;
  start_ = 0;
  end_ = unread;
  return true;
}

bool IOBuffer::ReadFromBuffer(const void* data, size_t count) {
  if (count == 0) return true;
  // A null source with a nonzero count is refused.
  if (data == nullptr || !Reserve(count)) return false;
  std::memcpy(data_ + end_, data, count);
  end_ += count;
  return true;
}

bool IOBuffer::ReadFromBuffer(const struct iovec* iov, int count, size_t skip) {
  if (count < 0 || (iov == nullptr && count > 0)) return false;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    // The summed lengths are guarded against overflow before anything is reserved.
    if (iov[i].iov_len > SIZE_MAX - total) return false;
    total += iov[i].iov_len;
  }
  // Example: lengths 3, 0, 4 and 1 total 8, so a skip of 8 or 100 appends nothing and succeeds.
  if (skip >= total) return true;
  // One reservation for all kept bytes, so the copies below never reallocate.
  if (!Reserve(total - skip)) return false;
  for (int i = 0; i < count; ++i) {
    size_t len = iov[i].iov_len;
    if (len == 0) continue;
    // Entries before this one stay appended when it fails.
    if (iov[i].iov_base == nullptr) return false;
    const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
    // Example: skip 4 passes all of "abc", leaving 1, and then starts "defg" at its second byte,
    // giving "efgh".
    if (skip >= len) {
      skip -= len;
      continue;
    }
    p += skip;
    len -= skip;
    skip = 0;
    std::memcpy(data_ + end_, p, len);
    end_ += len;
  }
  return true;
}

bool IOBuffer::ReadFromRepeat(uint8_t byte, size_t count) {
  if (count == 0) return true;
  if (!Reserve(count)) return false;
  std::memset(data_ + end_, byte, count);
  end_ += count;
  return true;
}

bool IOBuffer::ReadFromFd(int fd, uint32_t max, uint32_t& read) {
  read = 0;
  if (max == 0) return true;
  if (!Reserve(max)) return false;
  ssize_t n = ::read(fd, data_ + end_, max);
  // Would-block and interrupted reads succeed with read 0; end of stream returns true with 0 as
  // well.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  end_ += static_cast<size_t>(n);
  read = static_cast<uint32_t>(n);
  return true;
}

bool IOBuffer::WriteToFd(int fd, uint32_t max, uint32_t& written) {
  written = 0;
  size_t n = std::min<size_t>(max, GetAvailableBytesCount());
  if (n == 0) return true;
  // MSG_NOSIGNAL turns a gone peer into EPIPE rather than SIGPIPE; a non-socket gives ENOTSOCK and
  // is retried with write.
  ssize_t r = ::send(fd, GetPointer(), n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, GetPointer(), n);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  written = static_cast<uint32_t>(r);
  // Only the bytes sent are consumed; the rest waits for the next call.
  Ignore(static_cast<size_t>(r));
  return true;
}

bool IOBuffer::Ignore(size_t count) {
  const size_t unread = end_ - start_;
  if (count > unread) return false;
  start_ += count;
  // An emptied buffer restarts at the front, so later appends need no slide.
  if (start_ == end_) start_ = end_ = 0;
  return true;
}

bool IOBuffer::IgnoreAll() {
  start_ = end_ = 0;
  return true;
}

bool IOBuffer::MoveData() {
  if (start_ == 0) return true;
  const size_t unread = end_ - start_;
  if (unread > start_) return true;  // the move would cost more than it frees
  if (unread > 0) std::memcpy(data_, data_ + start_, unread);  // no overlap: unread <= start_
  start_ = 0;
  end_ = unread;
  return true;
}

bool IOBuffer::ReleaseStorageAbove(size_t bound) {
  const size_t unread = end_ - start_;
  // Example: after 1 MiB with all but 10 bytes consumed, a bound of 64 KiB qualifies (10 <= 32
  // KiB), and the fresh buffer reserves just 256 bytes.
  if (capacity_ <= bound || unread > bound / 2) return false;
  IOBuffer kept;
  // If allocation fails, this buffer is kept as it was.
  if (unread > 0 && !kept.ReadFromBuffer(GetPointer(), unread)) return false;
  *this = std::move(kept);
  return true;
}

bool IOBuffer::operator==(const IOBuffer& other) const {
  const size_t n = GetAvailableBytesCount();
  if (n != other.GetAvailableBytesCount()) return false;
  // Only unread bytes count; the consumed front and the capacity do not.
  return n == 0 || std::memcmp(GetPointer(), other.GetPointer(), n) == 0;
}

}  // namespace utils
}  // namespace kavo
