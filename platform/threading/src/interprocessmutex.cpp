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

namespace {

// Only the programs' user may make names here: nobody else can plant a lock file, nor open one to
// hold the lock, as anyone could in "/tmp".
const char* const kLockFolder = "/var/run/kavo";

// Makes the folder (and those above it) when missing; true when it is a real folder of this user
// that nobody else may write to.
bool lockFolderReady(const std::string& dir) {
  int made = ::mkdir(dir.c_str(), 0755) == 0 ? 0 : errno;
  if (made == ENOENT) {
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
      ::mkdir(dir.substr(0, at).c_str(), 0755);
    made = ::mkdir(dir.c_str(), 0755) == 0 ? 0 : errno;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Why it could not be made, rather than that it is not there.
    const int err = made != 0 && made != EEXIST ? made : errno;
    logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, err, 0,
                "Unable to make lock folder `%s`: %s", dir.c_str(), std::strerror(err));
    errno = err;
    return false;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return true;
  logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0,
              "Lock folder `%s` is not a folder of user %u alone: refused", dir.c_str(),
              static_cast<unsigned>(::geteuid()));
  errno = EPERM;
  return false;
}

}  // namespace

InterProcessMutex::InterProcessMutex(const std::string& name, bool blocking) : name_(name), blocking_(blocking) {
  std::string file = name;
  for (char& c : file)
    if (c == '/') c = '_';
  if (!file.empty()) path_ = kavo::os::path(std::string(kLockFolder) + "/" + file + ".lock");
}

InterProcessMutex::~InterProcessMutex() {
  if (held_) release();
  if (fd_ >= 0) ::close(fd_);
}

bool InterProcessMutex::openLockFile() {
  if (!lockFolderReady(path_.substr(0, path_.rfind('/')))) return false;
  // Mode 0600: flock needs no more than the right to open the file. One that others could open
  // (left by a `touch`, or of another user) is made anew: whoever opened it could hold the lock.
  const int fd = kavo::os::openFileForWriting(path_, kavo::os::Write::kPrivate, 0600);
  if (fd < 0) {
    const int err = errno;
    if (kavo::os::refusalOf(err) == nullptr)
      logInternal("kavo_threading", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, err, 0,
                  "Unable to open lock file `%s`: %s", path_.c_str(), std::strerror(err));
    errno = err;
    return false;
  }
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
  for (int reopened = 0;;) {
    if (::flock(fd_, LOCK_EX | (blocking_ ? 0 : LOCK_NB)) == 0) {
      // Another start may have made the file anew meanwhile (one that others could open goes):
      // a lock on a file that no longer bears the name keeps nobody out, so the named one is taken.
      struct stat locked {}, named {};
      if (reopened < 3 && ::fstat(fd_, &locked) == 0 &&
          (::lstat(path_.c_str(), &named) != 0 || named.st_ino != locked.st_ino || named.st_dev != locked.st_dev)) {
        ++reopened;
        ::close(fd_);
        fd_ = -1;
        if (!openLockFile()) return errno != 0 ? errno : EIO;
        continue;
      }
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
