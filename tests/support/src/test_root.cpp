/*
 * Builds a private root folder under /tmp for one test and points KAVO_ROOT at it for the test's
 * lifetime. The constructor saves any earlier KAVO_ROOT, makes a unique folder with mkdtemp,
 * creates the standard subfolders and then sets the variable. The destructor restores or unsets
 * the variable and deletes the whole tree unless KAVO_KEEP_ROOT is set. Paths given to write, read
 * and mkdirs are camera-absolute and get the root prefixed.
 */
#include "kavo/test/test_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <ftw.h>

namespace kavo {
namespace test {

namespace {
// Callback for nftw: FTW_DEPTH visits a folder's contents before the folder, so remove() finds
// each folder already empty, and FTW_PHYS removes symlinks themselves instead of following them.
int removeEntry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
}  // namespace

TestRoot::TestRoot() {
  if (const char* s = std::getenv("KAVO_ROOT")) {
    saved_ = s;
    had_saved_ = true;
  }
  // mkdtemp replaces the X's in place, so the array must stay writable and its final text becomes
  // dir_.
  char tmpl[] = "/tmp/kr.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  for (const char* d : {"/etc", "/tmp", "/var/run/ipc", "/dev", "/lib", "/proc/sys/kernel", "/usr/etc", "/mnt/flash"}) mkdirs(d);
  ::setenv("KAVO_ROOT", dir_.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (had_saved_)
    ::setenv("KAVO_ROOT", saved_.c_str(), 1);
  else
    ::unsetenv("KAVO_ROOT");
  // The environment is restored before deletion; setting KAVO_KEEP_ROOT leaves the folder in place
  // for inspection.
  if (!dir_.empty() && std::getenv("KAVO_KEEP_ROOT") == nullptr)
    ::nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TestRoot::mkdirs(const std::string& abs) const {
  std::string p = dir_;
  std::stringstream ss(abs);
  std::string part;
  while (std::getline(ss, part, '/')) {
    // Leading or doubled slashes give empty parts, which are skipped. mkdir errors are ignored, so
    // folders that already exist are fine: "/var/run/ipc" creates dir/var, dir/var/run and
    // dir/var/run/ipc in turn.
    if (part.empty()) continue;
    p += "/" + part;
    ::mkdir(p.c_str(), 0755);
  }
}

void TestRoot::write(const std::string& abs, const std::string& content) const {
  auto slash = abs.rfind('/');
  // slash > 0 means a file directly under the root, such as "/x", needs no folder made.
  if (slash != std::string::npos && slash > 0) mkdirs(abs.substr(0, slash));
  std::ofstream f(path(abs), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TestRoot::read(const std::string& abs) const {
  std::ifstream f(path(abs), std::ios::binary);
  std::stringstream ss;
  // When the file does not exist, the result is an empty string.
  ss << f.rdbuf();
  return ss.str();
}

std::string sourceDir() {
  const char* s = std::getenv("KAVO_SOURCE_DIR");
  // Without the variable, paths resolve against the current working directory.
  return s ? s : ".";
}

std::string binaryDir() {
  const char* s = std::getenv("KAVO_BINARY_DIR");
  return s ? s : ".";
}

}  // namespace test
}  // namespace kavo
