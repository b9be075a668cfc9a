/*
 * Tests the device seam and the IAV header helpers. A node registered with registerDevice sends
 * devOpen, devIoctl, devRead, devWrite, devMmap and devClose to its DeviceProvider, while any
 * other path goes to the system under the test root. FileProvider opens a file under the root as
 * its descriptor, answers one request, and records each node opened and each descriptor closed for
 * the tests to compare. Each routing test unregisters its node at the end by registering null.
 */
#include "kavo/os/device.h"
#include "kavo/os/iav.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "kavo/test/test_root.h"

namespace {

using namespace kavo::os;

// A provider backed by a file under the test root; it answers one request and records the calls.
class FileProvider : public DeviceProvider {
 public:
  // With minFd of 0 the descriptor open gives is returned as is; otherwise it is moved to the
  // lowest free number at or above minFd.
  explicit FileProvider(std::string file, int minFd = 0) : file_(std::move(file)), minFd_(minFd) {}
  int open(const char* node, int flags) override {
    opened.push_back(node);
    // Only the access mode of the caller's flags is passed on, with close-on-exec added.
    int fd = ::open(file_.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0 || minFd_ == 0) return fd;
    // The copy lands at or above minFd_ and the original is closed. A failed copy returns -1 as
    // the open's result.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, minFd_);
    ::close(fd);
    return high;
  }
  int close(int fd) override {
    closed.push_back(fd);
    return ::close(fd);
  }
  // Any request but this one number gets -1 with ENOTTY; that one writes 42 into the int32_t that
  // arg points at.
  int ioctl(int, unsigned long request, uintptr_t arg) override {
    if (request != 0x80047670) {
      errno = ENOTTY;
      return -1;
    }
    *reinterpret_cast<int32_t*>(arg) = 42;
    return 0;
  }
  // Fills the whole buffer with 'r' and reports every byte as read, whatever the descriptor.
  ssize_t read(int, void* buf, size_t count) override {
    std::memset(buf, 'r', count);
    return static_cast<ssize_t>(count);
  }
  std::vector<std::string> opened;
  std::vector<int> closed;

 private:
  std::string file_;
  int minFd_;
};

// F_GETFD fails on a closed descriptor, so this tells whether fd is still open in the process.
bool fdValid(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(DeviceSeam, RoutesRegisteredNodeWithRealDescriptors) {
  kavo::test::TestRoot root;
  root.write("/tmp/backing", std::string(8192, 'x'));
  FileProvider provider(root.path("/tmp/backing"));
  registerDevice("/dev/fake0", &provider);

  // The number comes from the provider's open, so it is a real descriptor of the process as well
  // as being marked simulated.
  int fd = devOpen("/dev/fake0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fdValid(fd));
  EXPECT_TRUE(isSimulated(fd));
  ASSERT_EQ(provider.opened.size(), 1u);

  int32_t chip = 0;
  EXPECT_EQ(devIoctl(fd, 0x80047670, &chip), 0);
  EXPECT_EQ(chip, 42);
  errno = 0;
  EXPECT_EQ(devIoctl(fd, 0x1234, uintptr_t{0}), -1);
  EXPECT_EQ(errno, ENOTTY);

  char buf[4];
  EXPECT_EQ(devRead(fd, buf, sizeof buf), 4);
  EXPECT_EQ(buf[0], 'r');
  EXPECT_EQ(devWrite(fd, buf, sizeof buf), -1);  // the provider's default refuses writes
  EXPECT_EQ(errno, EINVAL);

  // The default mmap maps the backing descriptor itself.
  void* m = devMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  // The backing file is 8192 bytes of 'x', so the first mapped byte reads 'x'.
  EXPECT_EQ(static_cast<char*>(m)[0], 'x');
  EXPECT_EQ(devMunmap(m, 4096), 0);

  // The close goes through the provider with the same number; afterwards the number is neither
  // open nor marked simulated.
  EXPECT_EQ(devClose(fd), 0);
  EXPECT_FALSE(fdValid(fd));
  ASSERT_EQ(provider.closed.size(), 1u);
  EXPECT_EQ(provider.closed[0], fd);
  EXPECT_FALSE(isSimulated(fd));
  registerDevice("/dev/fake0", nullptr);
}

TEST(DeviceSeam, OtherPathsGoToTheSystemUnderTheRoot) {
  kavo::test::TestRoot root;
  root.write("/dev/ttyS9", "serial");
  // No provider is registered for this path, so devOpen opens the file the test root wrote there.
  int fd = devOpen("/dev/ttyS9", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(isSimulated(fd));
  char buf[6];
  EXPECT_EQ(devRead(fd, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "serial");
  errno = 0;
  EXPECT_EQ(devIoctl(fd, IAV_IOC_GET_CHIP_ID_EX, uintptr_t{0}), -1);  // a plain file has no requests
  // qemu-user answers a request it does not know with ENOSYS before the host's kernel sees it.
  EXPECT_TRUE(errno == ENOTTY || (KAVO_TEST_EMULATED && errno == ENOSYS)) << std::strerror(errno);
  EXPECT_EQ(devClose(fd), 0);
  EXPECT_FALSE(fdValid(fd));

  errno = 0;
  // A missing path gives ENOENT, a null path gives -1, and closing -1 gives EBADF.
  EXPECT_EQ(devOpen("/dev/missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(devOpen(nullptr, O_RDONLY), -1);
  EXPECT_EQ(devClose(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

// Routing must also work for numbers far above the usual range. The soft limit is raised to 5000
// when the hard limit allows it; otherwise the test is skipped.
TEST(DeviceSeam, HighDescriptorsAreRoutedToo) {
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 5000;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  kavo::test::TestRoot root;
  root.write("/tmp/backing", "y");
  FileProvider provider(root.path("/tmp/backing"), 4500);
  registerDevice("/dev/fake1", &provider);
  int fd = devOpen("/dev/fake1", O_RDONLY);
  ASSERT_GE(fd, 4500);
  int32_t chip = 0;
  EXPECT_EQ(devIoctl(fd, 0x80047670, &chip), 0);
  EXPECT_EQ(chip, 42);
  EXPECT_EQ(devClose(fd), 0);
  EXPECT_FALSE(isSimulated(fd));
  registerDevice("/dev/fake1", nullptr);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(IavHeader, CodesDecodeAsTheDriverNumbersThem) {
  struct Case {
    uint32_t code;
    unsigned dir;
    char type;
    unsigned nr;
  };
  const Case cases[] = {
      {IAV_IOC_GET_CHIP_ID_EX, IAV_IOC_DIR_READ, 'v', 0x70},
      {IAV_IOC_ENTER_IDLE, IAV_IOC_DIR_WRITE, 'v', 0x54},
      {IAV_IOC_ENABLE_PREVIEW, IAV_IOC_DIR_NONE, 'e', 0x0b},
      {IAV_IOC_GET_H264_CONFIG_EX, IAV_IOC_DIR_BOTH, 'e', 0x3f},
      {IAV_IOC_READ_BITSTREAM_EX, IAV_IOC_DIR_READ, 'e', 0x37},
      {IAV_IOC_VOUT_GET_SINK_INFO, IAV_IOC_DIR_READ, '#', 0x01},
      {IAV_IOC_VOUT_GET_SINK_NUM, IAV_IOC_DIR_READ, '$', 0x01},
      {IAV_IOC_VIN_SRC_CHECK_VIDEO_MODE, IAV_IOC_DIR_READ, 's', 0x02},
      {IAV_IOC_GET_SENSOR_REG, IAV_IOC_DIR_READ, 'd', 0xca},
  };
  // For each code, direction, type character, number and size are taken apart as the table lists,
  // and iavIoc builds the same code back from those four.
  for (const auto& c : cases) {
    EXPECT_EQ(iavIocDir(c.code), c.dir) << std::hex << c.code;
    EXPECT_EQ(iavIocType(c.code), c.type) << std::hex << c.code;
    EXPECT_EQ(iavIocNr(c.code), c.nr) << std::hex << c.code;
    EXPECT_EQ(iavIoc(c.dir, c.type, c.nr, iavIocSize(c.code)), c.code);
  }
  EXPECT_EQ(iavIocSize(IAV_IOC_ENABLE_PREVIEW), 0u);
  EXPECT_EQ(iavIocSize(IAV_IOC_SET_SYSTEM_RESOURCE_LIMIT_EX), 4u);
}

TEST(IavHeader, FlagBitsAndRingOffset) {
  iav_h264_config_ex_s c{};
  c.hflip = 1;
  c.vflip = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
  // hflip and vflip are bits of the byte at IAV_H264_CONFIG_FLAG_BYTE: with both set it reads
  // 0x03, and clearing hflip leaves 0x02.
  EXPECT_EQ(bytes[IAV_H264_CONFIG_FLAG_BYTE], 0x03);
  c.hflip = 0;
  EXPECT_EQ(bytes[IAV_H264_CONFIG_FLAG_BYTE], 0x02);

  // The 32-bit frame address gives the offset even when the ring lies above 4 GiB.
  alignas(64) static uint8_t ring[256];
  // Only the low 32 bits of ring+200 are kept; iavRingOffset still gets 200 from them and the
  // ring's full address.
  const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ring + 200));
  EXPECT_EQ(iavRingOffset(ring, start, sizeof ring), 200u);
  // A ring size of 0 gives an offset of 0.
  EXPECT_EQ(iavRingOffset(ring, start, 0), 0u);
}

}  // namespace
