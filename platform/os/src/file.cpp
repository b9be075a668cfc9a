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

// ELOOP for a link (symbolic, or with `hardLinks` a file of several names), EINVAL for anything but
// a regular file, 0 for a regular file of one name.
int refusedKind(const struct stat& st, bool hardLinks) {
  if (S_ISLNK(st.st_mode) || (hardLinks && S_ISREG(st.st_mode) && st.st_nlink > 1)) return ELOOP;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

constexpr uid_t kNoOwner = static_cast<uid_t>(-1);
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the kernel's own walk

// What an open for writing met, for its log line.
struct Outcome {
  uid_t owner = kNoOwner;          // of another user's name (or folder) refused or replaced
  bool replaced = false;           // that name was removed and ours made in its place
  char folder[NAME_MAX + 1] = "";  // the folder of the path that was refused
};

// Whether others than its owner may make names in the folder, as in "/tmp" or a group's folder: a
// name there may have been left for us to write through or into.
bool shared(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether others may also remove or replace our names there: a shared folder without the sticky bit.
bool namesMayGo(const struct stat& folder) { return shared(folder) && (folder.st_mode & S_ISVTX) == 0; }

// A user other than ours and root: a step of a path it owns (a folder, a link) it may change or
// re-point at any time, whatever the folder it stands in.
bool foreign(uid_t owner) { return owner != 0 && owner != ::geteuid(); }

// Another user's name where a file of ours should be: in a shared folder anyone's but ours,
// elsewhere anyone's but ours and root's.
bool othersName(uid_t owner, bool sharedFolder) { return sharedFolder ? owner != ::geteuid() : foreign(owner); }

void closeKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// Opens the folder that holds the last name of `file` and points `leaf` at that name, taking the
// path a folder at a time: every folder and link on it must be our user's or root's. In a shared
// folder a folder is taken only when nobody else may write to it either, and a link not at all;
// elsewhere a link is followed, its target taken the same way. -1 with errno ELOOP (a link) or
// EPERM (a step of another user, or a folder others could change), `why` naming the step;
// otherwise as openat(2) says. No allocation: a signal handler may call it.
int openFolderOf(const char* file, const char*& leaf, struct stat& st, Outcome& why) {
  const char* slash = std::strrchr(file, '/');
  leaf = slash == nullptr ? file : slash + 1;
  // The folders still to take, at the end of `path`; a link's target goes in front of them.
  char path[PATH_MAX];
  const size_t n = slash == nullptr ? 0 : slash == file ? 1 : static_cast<size_t>(slash - file);
  if (n >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  size_t at = sizeof path - n;
  std::memcpy(path + at, file, n);
  int dir = -1, err = 0, links = 0;
  char name[NAME_MAX + 1];
  bool restart = true;
  while (err == 0) {
    if (restart) {  // at an absolute path's start
      if (dir >= 0) ::close(dir);
      dir = ::open(at < sizeof path && path[at] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fstat(dir, &st) != 0) err = errno;
      restart = false;
      continue;
    }
    while (at < sizeof path && path[at] == '/') ++at;
    if (at == sizeof path) break;
    size_t len = 0;
    while (at + len < sizeof path && path[at + len] != '/') ++len;
    if (len > NAME_MAX) {
      err = ENAMETOOLONG;
      break;
    }
    std::memcpy(name, path + at, len);
    name[len] = '\0';
    at += len;
    if (std::strcmp(name, ".") == 0) continue;
    struct stat next {};
    const int fd = ::openat(dir, name, kFolderFlags);
    if (fd < 0) {
      err = errno;
      if ((err != ENOTDIR && err != ELOOP) || ::fstatat(dir, name, &next, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(next.st_mode))
        break;
      if (shared(st) || foreign(next.st_uid) || ++links > kMaxLinks) {
        err = shared(st) || !foreign(next.st_uid) ? ELOOP : EPERM;
        if (err == EPERM) why.owner = next.st_uid;
        std::memcpy(why.folder, name, len + 1);
        break;
      }
      const ssize_t got = at > 1 ? ::readlinkat(dir, name, path, at - 1) : -1;
      if (got <= 0 || static_cast<size_t>(got) >= at - 1) {
        err = got < 0 ? errno : ENAMETOOLONG;
        break;
      }
      const size_t t = static_cast<size_t>(got);
      std::memmove(path + at - 1 - t, path, t);
      path[at - 1] = '/';
      at -= t + 1;
      restart = path[at] == '/';
      err = 0;
      continue;
    }
    if (::fstat(fd, &next) != 0) {
      err = errno;
    } else if (foreign(next.st_uid) || (shared(st) && shared(next))) {
      err = EPERM;
      if (foreign(next.st_uid)) why.owner = next.st_uid;
      std::memcpy(why.folder, name, len + 1);
    }
    if (err != 0) {
      ::close(fd);
      break;
    }
    ::close(dir);
    dir = fd;
    st = next;
  }
  if (err == 0) return dir;
  if (dir >= 0) ::close(dir);
  errno = err;
  return -1;
}

void logRefusal(const std::string& file, int err, const Outcome& out) {
  char folder[NAME_MAX + 16] = "";
  if (out.folder[0] != '\0') std::snprintf(folder, sizeof folder, ": folder `%s`", out.folder);
  const char* why = refusalOf(err);
  // EPERM is also what open(2) says of a file it may not change: only another user's is our refusal.
  if (err == EPERM && out.owner != kNoOwner)
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0, "%s%s belongs to user %u: refused",
                file.c_str(), folder, static_cast<unsigned>(out.owner));
  else if (err == EPERM && folder[0] != '\0')
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0,
                "%s%s may be written by others: refused", file.c_str(), folder);
  else if (why != nullptr && err != EPERM)
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_ERROR, 0, 0, "%s%s %s: refused", file.c_str(),
                folder, why);
  errno = err;
}

// After an open refused with ELOOP (O_NOFOLLOW) or ENXIO (a FIFO without a reader), or a name
// found taken: what the name holds, as takeRegular would say it; `fallback` when it is gone.
int classify(int dir, const char* name, int fallback) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fallback;
  const int kind = refusedKind(st, true);
  return kind != 0 ? kind : fallback;
}

// Removes the name of `owner` and makes ours there exclusively. A name we may not remove is
// another user's in a sticky folder: EPERM.
int makeAnew(int dir, const char* name, uid_t owner, mode_t mode, Outcome& out) {
  const bool others = owner != ::geteuid();
  if (others) out.owner = owner;
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
    if (others) errno = EPERM;
    return -1;
  }
  const int fd = ::openat(dir, name, kWriteFlags | O_EXCL, mode);
  if (fd < 0) {
    if (errno == EEXIST) errno = classify(dir, name, EEXIST);
    return -1;
  }
  out.replaced = others;
  return fd;
}

// The path of what `fd` opens, as the kernel names it: a name since dropped (removed, or another
// file renamed over it) ends in " (deleted)". Its length, or -1.
ssize_t pathOf(int fd, char (&out)[PATH_MAX]) {
  char link[32] = "/proc/self/fd/", digits[12];
  size_t n = std::strlen(link), d = 0;
  for (unsigned v = static_cast<unsigned>(fd); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) link[n++] = digits[--d];
  link[n] = '\0';
  const ssize_t got = ::readlink(link, out, sizeof out);
  return got < static_cast<ssize_t>(sizeof out) ? got : -1;
}

// Whether the name `leaf` that `fd` was opened through still stands in the folder `dir`: asked after
// the file's names were counted, a yes means that this name was one of them, as a dropped name never
// stands again. The kernel drops a name (an unlink, or a rename over it) under the folder's lock,
// lowering the count before it forgets the name; a rename of the name onto itself changes nothing
// but waits for that lock. The name must stand in our folder: moved elsewhere, it may be being
// dropped there.
bool nameStands(int fd, int dir, const char* leaf) {
  ::renameat(dir, leaf, dir, leaf);
  char file[PATH_MAX], folder[PATH_MAX];
  const ssize_t f = pathOf(fd, file), d = pathOf(dir, folder);
  const size_t len = std::strlen(leaf), at = d == 1 ? 0 : static_cast<size_t>(d);  // "/" itself: no slash to add
  return d > 0 && f > 0 && static_cast<size_t>(f) == at + 1 + len && std::memcmp(file, folder, at) == 0 &&
         file[at] == '/' && std::memcmp(file + at + 1, leaf, len) == 0;
}

// Checks what `fd` opened (closed on refusal) and gives an ordinary blocking descriptor back:
// O_NONBLOCK only kept a FIFO's open from waiting for its other end. With `links` refused the file
// must have one name; with `leaf`, the name in `dir` it was opened through where others may drop
// names, that name must be the one. A second name put at ours before the open and dropped after it
// leaves another file of one name open; looking at the name again would not see it, as the kernel
// finds a file there and reads its count in two steps, between which a name can go.
int takeRegular(int fd, bool links, struct stat& st, int dir, const char* leaf) {
  int err = ::fstat(fd, &st) != 0 ? errno : refusedKind(st, links);
  if (err == 0 && leaf != nullptr && !nameStands(fd, dir, leaf)) err = ELOOP;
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
  // A name that may not be a link is judged in its folder.
  const size_t slash = refuse ? file.rfind('/') : std::string::npos;
  int dir = AT_FDCWD;
  struct stat st;
  if (refuse) {
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if ((dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return -1;
  }
  const char* leaf = file.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  const bool mayGo = refuse && ::fstat(dir, &st) == 0 && namesMayGo(st);
  int fd = ::openat(dir, leaf, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuse ? O_NOFOLLOW : 0));
  if (fd >= 0) fd = takeRegular(fd, refuse, st, dir, mayGo ? leaf : nullptr);
  if (refuse) closeKeepingErrno(dir);
  if (fd < 0) {
    if (refuse && errno == ELOOP) logRefusal(file, ELOOP, Outcome());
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

// The rule for the name `name` in the folder `dir`, whose stat is `folder`.
int openIn(int dir, const char* name, const struct stat& folder, Write how, mode_t mode, Outcome& out) {
  const bool sharedFolder = shared(folder);
  struct stat st;
  if (how == Write::kCreateNew) {
    // O_EXCL follows no link, not even a dangling one whose target O_CREAT alone would make, and
    // what it opens is the regular file it made: nothing to check, nothing to wait on.
    const int fd = ::openat(dir, name, kWriteFlags | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  const uid_t me = ::geteuid();
  // What is refused is not even opened: opening a device can act on it.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Its owner reads what we write there, or changes it under us, or has it lead elsewhere: never
    // taken. Where the name may go whatever it is (as root in a shared folder), ours is made in its
    // place; so is a lock file (below), which nobody else may hold.
    if (othersName(st.st_uid, sharedFolder) && !S_ISDIR(st.st_mode) && (sharedFolder || how != Write::kPrivate)) {
      if (me == 0 && sharedFolder) return makeAnew(dir, name, st.st_uid, mode, out);
      out.owner = st.st_uid;
      errno = EPERM;
      return -1;
    }
    const int kind = refusedKind(st, how != Write::kCreateNew);
    if (kind != 0) {
      errno = kind;
      return -1;
    }
    // A plain file left over goes (only this name of it, should it have others); so does a private
    // file that others could open, and hold its lock with.
    if (how == Write::kCreateNew || (how == Write::kPrivate && (st.st_uid != me || (st.st_mode & 077) != 0)))
      return makeAnew(dir, name, st.st_uid, mode, out);
  } else if (how == Write::kCreateNew) {
    return makeAnew(dir, name, me, mode, out);
  }
  int fd = ::openat(dir, name, kWriteFlags | O_NONBLOCK, mode);
  if (fd < 0) {
    // Something else took the name meanwhile.
    if (errno == ELOOP || errno == ENXIO) errno = classify(dir, name, errno);
    return -1;
  }
  if ((fd = takeRegular(fd, true, st, dir, namesMayGo(folder) ? name : nullptr)) < 0) return -1;
  // Given to another user, or opened to others, meanwhile.
  int err = othersName(st.st_uid, sharedFolder || how == Write::kPrivate) ? EPERM : 0;
  if (how == Write::kPrivate && (st.st_mode & 077) != 0) err = EPERM;
  if (st.st_uid != me) out.owner = st.st_uid;
  if (err == 0 && how == Write::kTruncate && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int openForWriting(const char* file, Write how, mode_t mode, Outcome& out) {
  const char* leaf;
  struct stat folder;
  const int dir = openFolderOf(file, leaf, folder, out);
  if (dir < 0) return -1;
  const int fd = openIn(dir, leaf, folder, how, mode, out);
  closeKeepingErrno(dir);
  return fd;
}

}  // namespace

int openFileForWritingQuietly(const char* file, Write how, mode_t mode) {
  Outcome out;
  return openForWriting(file, how, mode, out);
}

int openFileForWriting(const std::string& file, Write how, mode_t mode) {
  Outcome out;
  const int fd = openForWriting(file.c_str(), how, mode, out);
  if (fd < 0)
    logRefusal(file, errno, out);
  else if (out.replaced)
    logInternal("kavo_os", __FILE__, __func__, __LINE__, LOG_LEVEL_WARNING, 0, 0, "%s belonged to user %u: made anew",
                file.c_str(), static_cast<unsigned>(out.owner));
  return fd;
}

bool renameFile(const std::string& from, const std::string& to) {
  Outcome out;
  const char* toLeaf;
  const char* fromLeaf;
  struct stat folder, st;
  const int toDir = openFolderOf(to.c_str(), toLeaf, folder, out);
  if (toDir < 0) return false;
  const size_t f = from.rfind('/'), t = to.rfind('/');
  int fromDir = toDir;
  if (f == t && from.compare(0, f == std::string::npos ? 0 : f, to, 0, f == std::string::npos ? 0 : t) == 0)
    fromLeaf = from.c_str() + (f + 1);
  else
    fromDir = openFolderOf(from.c_str(), fromLeaf, st, out);
  bool ok = fromDir >= 0;
  // Another user's name at the target is removed by the rename only where it could be anyway (root).
  if (ok && shared(folder) && ::geteuid() != 0 && ::fstatat(toDir, toLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_uid != ::geteuid()) {
    errno = EPERM;
    ok = false;
  }
  ok = ok && ::renameat(fromDir, fromLeaf, toDir, toLeaf) == 0;
  if (fromDir >= 0 && fromDir != toDir) closeKeepingErrno(fromDir);
  closeKeepingErrno(toDir);
  return ok;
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
