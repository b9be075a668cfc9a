#include "kavo/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kavo/logger/logger.h"

namespace kavo {
namespace os {

namespace {

// ELOOP for a link (symbolic, or a file of several names), EINVAL for anything but a regular
// file, 0 for a regular file of one name.
int refusedKind(const struct stat& st, bool links) {
  if (links && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1))) return ELOOP;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

void logRefusal(const std::string& file, int err) {
  const char* why = refusalOf(err);
  if (err == EPERM) {
    struct stat st;
    // Also what open(2) says of a file it may not change: only another user's is our refusal.
    if (::lstat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0, "%s belongs to user %u: refused",
                  file.c_str(), static_cast<unsigned>(st.st_uid));
  } else if (why != nullptr) {
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0, "%s %s: refused", file.c_str(), why);
  }
  errno = err;
}

// Whether others than its owner may make names in the folder of `file`, as in "/tmp": a file
// of another user there may have been left at one of our names for us to write into.
bool inSharedFolder(const char* file) {
  char folder[PATH_MAX] = ".";
  if (const char* slash = std::strrchr(file, '/')) {
    const size_t n = slash == file ? 1 : static_cast<size_t>(slash - file);
    if (n >= sizeof folder) return true;
    std::memcpy(folder, file, n);
    folder[n] = '\0';
  }
  struct stat st;
  return ::stat(folder, &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// After an open refused with ELOOP (O_NOFOLLOW) or ENXIO (a FIFO without a reader), or a name
// found taken: what the name holds, as takeRegular would say it; `fallback` when it is gone.
int classify(const char* file, int fallback) {
  struct stat st;
  if (::lstat(file, &st) != 0) return fallback;
  const int kind = refusedKind(st, true);
  return kind != 0 ? kind : fallback;
}

// Removes the plain file of `owner` at the name and makes ours there exclusively; `replaced` learns
// the owner when it was another user. A file we may not remove is another user's in a sticky
// folder: EPERM.
int makeAnew(const char* file, uid_t owner, mode_t mode, uid_t* replaced) {
  if (::unlink(file) != 0 && errno != ENOENT) {
    if (owner != ::geteuid()) errno = EPERM;
    return -1;
  }
  const int fd = ::open(file, kWriteFlags | O_EXCL, mode);
  if (fd < 0) {
    if (errno == EEXIST) errno = classify(file, EEXIST);
    return -1;
  }
  if (replaced != nullptr && owner != ::geteuid()) *replaced = owner;
  return fd;
}

// Checks what `fd` opened (closed on refusal) and gives an ordinary blocking descriptor back:
// O_NONBLOCK only kept a FIFO's open from waiting for its other end.
int takeRegular(int fd, bool links, struct stat& st) {
  const int err = ::fstat(fd, &st) != 0 ? errno : refusedKind(st, links);
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::FILE* streamOf(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return stream;
}

}  // namespace

int openRegularFile(const std::string& file, Links links) {
  const bool refuse = links == Links::kRefuse;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuse ? O_NOFOLLOW : 0));
  struct stat st;
  if (fd < 0 || (fd = takeRegular(fd, refuse, st)) < 0) {
    if (refuse && errno == ELOOP) logRefusal(file, ELOOP);
    return -1;
  }
  return fd;
}

bool readRegularFile(const std::string& file, std::string& out, size_t limit, Links links) {
  out.clear();
  const int fd = openRegularFile(file, links);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) <= limit)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && out.size() + static_cast<size_t>(n) > limit)) {
      const int err = n < 0 ? errno : EFBIG;
      ::close(fd);
      out.clear();
      errno = err;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// `replaced` (may be null) learns the owner of another user's file that was removed for ours.
int openForWriting(const char* file, Write how, mode_t mode, uid_t* replaced) {
  struct stat st;
  if (how == Write::kCreateNew) {
    // O_EXCL follows no link, not even a dangling one whose target O_CREAT alone would make, and
    // what it opens is the regular file it made: nothing to check, nothing to wait on.
    const int fd = ::open(file, kWriteFlags | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::lstat(file, &st) != 0) return makeAnew(file, ::geteuid(), mode, replaced);
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
      return -1;
    }
    // A plain file left over: it goes (only this name of it, should it have others).
    return makeAnew(file, st.st_uid, mode, replaced);
  }
  // What is refused is not even opened: opening a device can act on it.
  if (::lstat(file, &st) == 0) {
    const int kind = refusedKind(st, true);
    if (kind != 0) {
      errno = kind;
      return -1;
    }
    // Its owner reads what we write there, or changes it under us: never written into.
    if (st.st_uid != ::geteuid() && inSharedFolder(file)) return makeAnew(file, st.st_uid, mode, replaced);
  }
  int fd = ::open(file, kWriteFlags | O_NONBLOCK, mode);
  if (fd < 0) {
    // Something else took the name meanwhile.
    if (errno == ELOOP || errno == ENXIO) errno = classify(file, errno);
    return -1;
  }
  if ((fd = takeRegular(fd, true, st)) < 0) return -1;
  int err = st.st_uid != ::geteuid() && inSharedFolder(file) ? EPERM : 0;  // given to another user meanwhile
  if (err == 0 && how == Write::kTruncate && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int openFileForWritingQuietly(const char* file, Write how, mode_t mode) {
  return openForWriting(file, how, mode, nullptr);
}

int openFileForWriting(const std::string& file, Write how, mode_t mode) {
  uid_t replaced = kNoOwner;
  const int fd = openForWriting(file.c_str(), how, mode, &replaced);
  if (fd < 0)
    logRefusal(file, errno);
  else if (replaced != kNoOwner)
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_WARNING, 0, 0, "%s belonged to user %u: made anew",
                file.c_str(), static_cast<unsigned>(replaced));
  return fd;
}

std::FILE* openRegularStream(const std::string& file, Links links) {
  return streamOf(openRegularFile(file, links), "r");
}

std::FILE* openStreamForWriting(const std::string& file, Write how, mode_t mode) {
  return streamOf(openFileForWriting(file, how, mode), "w");
}

const char* refusalOf(int err) {
  switch (err) {
    case ELOOP: return "is a link";
    case EINVAL: return "is not a regular file";
    case EPERM: return "belongs to another user";
    default: return nullptr;
  }
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is `fd`: those below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace os
}  // namespace kavo
