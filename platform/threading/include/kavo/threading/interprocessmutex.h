#pragma once
// A lock named system-wide: flock(2) on the file "/var/run/kavo/<name>.lock" under the test root
// (kavo::os::path; a "/" in the name becomes "_"). The kernel drops the lock when its holder
// ends in any way, SIGKILL included, so no stale lock survives a crashed process. The lock file
// itself stays; it carries no state. The folder is made on first use (mode 0755, with those above
// it) and taken only when it is a real folder of the process's user that nobody else may write
// to, so no other user can plant a lock file or hold a lock; the files are made with mode 0600,
// never through a link, and one found there that others could open (a permission bit beyond the
// owner's, or another owner) is made anew, while one of ours with 0600 is kept. A folder that is
// not so (EPERM), a link at the lock file's path (ELOOP) and anything but a regular file there
// (EINVAL) are refused by acquire with a log line.
//
// `blocking` decides what acquire does while another holder has the lock:
//   false: fails at once (EWOULDBLOCK); single-instance checks ("is another one running?").
//   true:  waits until the holder releases it; serialising short critical sections such as a
//          read-modify-write of a shared file.
// Two objects of the same name exclude each other also within one process. The lock is not
// recursive: acquire on an object that holds it already returns 0 without counting.
#include <string>

namespace kavo {
namespace threading {

class InterProcessMutex {
 public:
  InterProcessMutex(const std::string& name, bool blocking);
  ~InterProcessMutex();  // releases a held lock
  InterProcessMutex(const InterProcessMutex&) = delete;
  InterProcessMutex& operator=(const InterProcessMutex&) = delete;

  // 0 when the lock is now held by this object; otherwise an errno value (EWOULDBLOCK: another
  // holder, with blocking false).
  int acquire();
  // 0 when the lock is given up; EPERM when this object did not hold it.
  int release();
  bool isAcquired() const { return held_; }
  const std::string& lockPath() const { return path_; }

 private:
  bool openLockFile();  // fd_ on success; false with errno set, logged

  std::string name_;
  std::string path_;
  bool blocking_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace threading
}  // namespace kavo
