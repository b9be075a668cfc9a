#pragma once
// Opening the files the programs are given (settings, board description, frames another process
// drops, destinations, model files) and the files they make in folders that others can write
// ("/tmp": temporaries, dumps, locks). A path may name a FIFO or a device instead: opening such a
// thing can block for ever and reading it may never end, so only regular files are taken. A name
// in a shared folder may be a link that someone planted to have a program write through it with
// the program's rights, so the files the programs write are never opened through a link.
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace kavo {
namespace os {

// More than any file the programs read whole; a larger (or endless) one is refused.
constexpr size_t kMaxWholeFileBytes = 16u * 1024u * 1024u;

// Whether a read takes a file through a link at its name.
enum class Links {
  kFollow,  // files the system is given (settings, models): an integrator may link them
  kRefuse,  // a file in a shared folder: a symbolic link or a second (hard) link is refused (ELOOP)
};

// Opens `file` (a real path, already under the root) read-only and close-on-exec without ever
// blocking. A path that is not a regular file (a FIFO, a device, a socket, a folder) is refused
// with errno EINVAL; with Links::kRefuse a link at the name is refused with ELOOP and one log line.
// The descriptor, or -1 with errno set.
int openRegularFile(const std::string& file, Links links = Links::kFollow);

// The whole of regular file `file` into `out`; false (errno set) when it cannot be opened, is
// not a regular file (EINVAL), cannot be read, or holds more than `limit` bytes (EFBIG); a link
// at the name as openRegularFile says.
bool readRegularFile(const std::string& file, std::string& out, size_t limit = kMaxWholeFileBytes,
                     Links links = Links::kFollow);

// What an open for writing does with the file found at the name.
enum class Write {
  kCreateNew,  // temporaries and dumps: created exclusively; a plain file left at the name (by a
               // process that had the same id, or an earlier run) is removed first
  kTruncate,   // a file rewritten in place: created when missing, emptied
  kKeep,       // created when missing, content kept (a recording taken up again, key files)
  kPrivate,    // as kKeep, for a file that nobody else may open (lock files): one that others could
               // open (another owner, or a permission bit beyond the owner's) is made anew
};

// Opens `file` (a real path) write-only and close-on-exec, creating it with `mode` (less the
// umask) where the mode allows. The folders of the path are taken one at a time, each folder and
// link on it our user's or root's; in a folder that others may write to ("/tmp", or a group's) no
// link is followed and a folder is taken only when nobody else may write to it; no folder is
// made. Whatever the mode, a link at the name (symbolic, or a second name of a file) is never
// written through and anything but a regular file is refused at once, never waited on. Nor is
// another user's name (root's counts as ours outside a shared folder): in a folder that others may
// write to, as root, it is removed (unless a folder) and ours made in its place, with one log line;
// otherwise it is refused. -1 with errno set: ELOOP for a link, EINVAL for something else than a
// regular file, EPERM for another user's name or step, or a folder others could change (each
// logged as one line), otherwise as open(2) says.
int openFileForWriting(const std::string& file, Write how, mode_t mode = 0666);
// The same without the log line, for a signal handler (every call it makes is async-signal-safe).
int openFileForWritingQuietly(const char* file, Write how, mode_t mode);
// Renames `from` over `to` (real paths), their folders taken as openFileForWriting takes them, so
// that a file put in place never lands in a folder that someone else planted. Another user's name
// at `to` in a folder that others may write to is replaced only as root (EPERM otherwise). False
// with errno set, unlogged.
bool renameFile(const std::string& from, const std::string& to);
// The stream forms of openRegularFile and openFileForWriting, for callers that scan or print:
// null with errno set.
std::FILE* openRegularStream(const std::string& file, Links links = Links::kFollow);
std::FILE* openStreamForWriting(const std::string& file, Write how, mode_t mode = 0666);

// "is a link" for ELOOP, "is not a regular file" for EINVAL, "belongs to another user" for EPERM
// (what the opens above refuse), else null; a static text, usable in a signal handler.
const char* refusalOf(int err);

// Opens "/dev/null" on each of descriptors 0, 1 and 2 that is closed. A program started with one
// of them closed would otherwise get it for the first file it opens, and its prints would go there.
void openStandardDescriptors();

}  // namespace os
}  // namespace kavo
