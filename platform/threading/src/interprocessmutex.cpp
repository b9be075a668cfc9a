#include "kavo/threading/interprocessmutex.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavo/logger/logger.h"
#include "kavo/os/file.h"
#include "kavo/os/path.h"

namespace kavo {
namespace threading {

InterProcessMutex::InterProcessMutex(const std::string& name, bool blocking) : name_(name), blocking_(blocking) {
  std::string file = name;
  for (char& c : file)
    if (c == '/') c = '_';
  if (!file.empty()) path_ = kavo::os::path("/tmp/" + file + ".lock");
}

InterProcessMutex::~InterProcessMutex() {
  if (held_) release();
  if (fd_ >= 0) ::close(fd_);
}

bool InterProcessMutex::openLockFile() {
  // The lock's name is known and its folder shared: a link planted there is never followed, and
  // the file is ours alone, since flock needs no more than the right to read it.
  const int fd = kavo::os::openFileForWriting(path_, kavo::os::Write::kKeep, 0600);
  if (fd < 0) {
    const int err = errno;
    if (kavo::os::refusalOf(err) == nullptr)
      logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, err, 0,
                  "Unable to open lock file `%s`: %s", path_.c_str(), std::strerror(err));
    errno = err;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0,
                "Lock file `%s` belongs to user %u: refused", path_.c_str(), static_cast<unsigned>(st.st_uid));
    ::close(fd);
    errno = EPERM;
    return false;
  }
  // One left by an earlier version, open to all: nobody else opens it from now on.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  fd_ = fd;
  return true;
}

int InterProcessMutex::acquire() {
  if (held_) return 0;
  if (path_.empty()) {
    logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0, "Empty lock name");
    return EINVAL;
  }
  if (fd_ < 0 && !openLockFile()) return errno != 0 ? errno : EIO;
  for (;;) {
    if (::flock(fd_, LOCK_EX | (blocking_ ? 0 : LOCK_NB)) == 0) {
      held_ = true;
      return 0;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, err, 0,
                  "Unable to lock `%s`: %s", path_.c_str(), std::strerror(err));
    return err != 0 ? err : EIO;
  }
}

int InterProcessMutex::release() {
  if (!held_) return EPERM;
  held_ = false;
  if (::flock(fd_, LOCK_UN) != 0) {
    int err = errno;
    // Closing the descriptor drops the lock in any case.
    ::close(fd_);
    fd_ = -1;
    return err != 0 ? err : EIO;
  }
  return 0;
}

}  // namespace threading
}  // namespace kavo
