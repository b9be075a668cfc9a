/*
 * Delivers one stream to a single destination, a file or a TCP peer (reached by connecting out or
 * by accepting one), through a state machine that each call to Write steps until a state cannot
 * advance; only SEND_DATA writes data. Host names are resolved away from the caller by a shared
 * pool of resolver threads, and the machine polls each lookup's atomic flag on later calls. Every
 * state change is reported over IPC and logged. Bytes a socket cannot take now go to a backlog
 * that must drain before any new data is written. For files, the length of whole tags on disk is
 * tracked, so after a failed write the file is cut back and the next open resumes from that point.
 */
#include "kavo/encoder/basedestination.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kavo/ipc/ipc.h"
#include "kavo/ipc/messages/eventstreamingstatus.h"
#include "kavo/os/file.h"
#include "kavo/os/path.h"
#include "kavo/utils/clock.h"
#include "kavo/utils/fd.h"
#include "kavo/utils/file.h"
#include "kavo/utils/net.h"
#include "kavo/utils/strings.h"
#include "encoderlog.h"

namespace kavo {
namespace encoder {

// One host name's lookup: a resolver thread writes the address, then sets `done`. The
// destinations that wait for the same name at the same time share it.
struct HostLookup {
  explicit HostLookup(std::string name) : host(std::move(name)) {}
  const std::string host;
  std::string address;  // empty: the name did not resolve
  // Set with release only after `address` has been written under the resolver's mutex;
  // AddressKnown loads it with acquire, so a reader that sees true also sees the address.
  std::atomic<bool> done{false};
};

namespace {

// The destinations' resolver: a few threads that take the queued names, so that a name whose
// server is silent holds up no other. They may still wait on such a server when the program
// ends, so nothing of it is ever destroyed.
class Resolver {
 public:
  static Resolver& Instance() {
    // Built on first use (the language makes this thread-safe); only the pointer is static, so no
    // destructor runs at exit.
    static Resolver* const resolver = new Resolver;
    return *resolver;
  }

  // The lookup of `host`: the one already asked for, or a new one. Null (errno set) when no
  // thread can be started.
  std::shared_ptr<HostLookup> Lookup(const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Searching both lists shares one query among destinations asking for the same name while it
    // is queued or being resolved; a finished lookup is in neither list, so asking again
    // afterwards starts a fresh query.
    for (const auto* list : {&queued_, &running_})
      for (const std::shared_ptr<HostLookup>& asked : *list)
        if (asked->host == host) return asked;
    // Names whose destinations are gone are not kept waiting for a thread.
    queued_.erase(std::remove_if(queued_.begin(), queued_.end(),
                                 [](const std::shared_ptr<HostLookup>& asked) { return asked.use_count() == 1; }),
                  queued_.end());
    queued_.push_back(std::make_shared<HostLookup>(host));
    // A thread starts only when queued names outnumber idle threads and fewer than kThreads exist.
    // Example: with 2 threads both idle and 1 name queued, 1 > 2 is false and no thread starts. A
    // failed start is fatal only when no thread exists at all; otherwise the name waits for a
    // running one.
    if (queued_.size() > idle_ && threads_ < kThreads && !StartThread() && threads_ == 0) {
      // Undoes the push so no name stays queued with nobody to serve it; errno was set by
      // StartThread for the caller's log.
      queued_.pop_back();
      return nullptr;
    }
    // Wakes one thread waiting in Serve, if any is waiting.
    wake_.notify_one();
    return queued_.back();
  }

 private:
  static constexpr size_t kThreads = 4;

  bool StartThread() {
    // Signals stay with the program's own threads.
    sigset_t all, before;
    sigfillset(&all);
    // The new thread inherits a mask that blocks every signal; the caller's own mask is restored
    // right after pthread_create, whether or not it succeeded.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached: nothing joins these threads, which run Serve for the life of the program.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &Resolver::Run, this);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
      // pthread_create returns its error rather than setting errno; it is copied there for
      // Lookup's caller.
      errno = error;
      return false;
    }
    // Lookup, the only caller, holds mutex_, so the count is changed under the lock.
    threads_++;
    return true;
  }

  static void* Run(void* self) {
    static_cast<Resolver*>(self)->Serve();
    return nullptr;
  }

  void Serve() {
    // mutex_ is held except during the lookup itself, so a silent name server blocks only this
    // thread, never the queue.
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      while (queued_.empty()) {
        // Lookup compares the queue's length with this count to decide whether another thread is
        // needed.
        idle_++;
        wake_.wait(hold);
        idle_--;
      }
      std::shared_ptr<HostLookup> next = std::move(queued_.front());
      queued_.pop_front();
      // A destination that is gone no longer waits for its name.
      if (next.use_count() == 1) continue;
      // Kept in running_ while it resolves, so destinations asking for the same name meanwhile get
      // this same lookup.
      running_.push_back(next);
      hold.unlock();
      // An empty result means the name did not resolve.
      std::string address = kavo::utils::getHostByName(next->host);
      hold.lock();
      next->address = std::move(address);
      // The entry leaves running_ before done is published, so no later Lookup can be handed a
      // lookup that is already finished.
      running_.erase(std::find(running_.begin(), running_.end(), next));
      next->done.store(true, std::memory_order_release);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<HostLookup>> queued_;
  std::deque<std::shared_ptr<HostLookup>> running_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Read by index with the state's number, so the order must follow the numbering of the state
// constants.
const char* const kStateNames[] = {"IGNORE_DESTINATION", "UNINITIALIZED", "WAIT",      "OPEN_FILE",
                                   "START_CONNECT",      "INSPECT_CONNECTION", "INIT_FOR_ACCEPT", "ACCEPT",
                                   "CONNECTED",          "SEND_DATA"};

// A URI parameter of seconds: the low 8 bits of the decimal value as atoi reads it, 0 taken as 1.
uint8_t secondsParameter(kavo::variant::Variant& parameters, const char* key, uint8_t current) {
  // Parameters that are not a container yield no value, so the current setting stays.
  const kavo::variant::Variant* value = parameters.IsContainer() ? parameters.Find(key) : nullptr;
  if (value == nullptr) return current;
  // Example: "300" gives atoi 300, whose low 8 bits are 44; "abc" gives 0, which becomes 1.
  const uint8_t seconds = static_cast<uint8_t>(std::atoi(value->AsCString()));
  return seconds == 0 ? 1 : seconds;
}

bool hasParameter(kavo::variant::Variant& parameters, const char* key) {
  return parameters.IsContainer() && parameters.Find(key) != nullptr;
}

}  // namespace

const char* __stateToString(unsigned char state) {
  // Any number beyond the table gives "(unknown)" rather than reading past its end.
  return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : "(unknown)";
}

BaseDestiantion::BaseDestiantion(const StreamInfo& info, Encoder* owner) : streamInfo(info), encoder(owner) {}

BaseDestiantion::~BaseDestiantion() {
  // The move to UNINITIALIZED is reported over IPC and logged before the descriptor closes.
  Transition(UNINITIALIZED, 0, __LINE__);
  CloseFD();
}

void BaseDestiantion::CloseFD() {
  if (fd < 0) return;
  if (!isSocket) fsync(fd);  // a socket has nothing to sync
  close(fd);
  fd = -1;
  // Reset so that a file opened later is not treated as a socket by CloseFD, KeepWholeTags or
  // WriteToFD.
  isSocket = false;
}

unsigned char BaseDestiantion::CongestionOf(size_t pending) {
  // 100 at 4 MiB pending; the frame that crosses the bound must not wrap the level round to a
  // small value.
  const uint64_t level = (static_cast<uint64_t>(pending) * 100u) >> 22;
  // Example: 1 MiB pending gives (1048576 * 100) >> 22 = 25; 5 MiB gives 125, held to 100.
  return static_cast<unsigned char>(level > 100 ? 100 : level);
}

// With a delay, the machine parks in WAIT with newState in nextState until waitDeadline, and
// StepWait then moves on. Each call sends one event and logs one line, even when the state stays
// the same (INSPECT_CONNECTION re-enters itself about once a second).
void BaseDestiantion::Transition(uint8_t newState, uint32_t delaySeconds, int line) {
  const uint8_t oldState = state;
  if (delaySeconds == 0) {
    state = newState;
  } else {
    nextState = newState;
    state = WAIT;
    // Example: a delay of 5 at nowMs 10000 gives a deadline of 15000.
    waitDeadline = kavo::utils::nowMs() + static_cast<uint64_t>(delaySeconds) * 1000u;
  }

  const std::string target = streamInfo.uri();
  kavo::ipc::messages::EventStreamingStatus event;
  event.to("kavo_avclient");
  event.previousStatus(__stateToString(oldState));
  // For a delayed move this reports the old state to WAIT, not to the state that comes later.
  event.currentStatus(__stateToString(state));
  event.channelId(static_cast<uint8_t>(streamInfo.channelId()));
  event.uri(target);
  event.NormalizeFields();
  kavo::ipc::Ipc::GetInstance()->SendRequest(event);

  const std::string original = uri.originalUri();
  if (state == WAIT) {
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "%s -> %s (%s) for %s at line %d", __stateToString(oldState), "WAIT",
            __stateToString(nextState), original.c_str(), line);
  } else {
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "%s -> %s for %s at line %d", __stateToString(oldState), __stateToString(state),
            original.c_str(), line);
  }
}

// An acceptor listens again at once; other destinations wait retryInterval seconds before
// rebuilding from the URI.
void BaseDestiantion::StartOver(int line) { Transition(UNINITIALIZED, isAcceptor ? 0 : retryInterval, line); }

// Each Step returns true when the next state may run in the same call, so one Write can go from
// UNINITIALIZED to SEND_DATA. Data given while the machine is in any other state is not kept. The
// return is always true: failures show only in the state and in lastWriteDropped.
bool BaseDestiantion::Write(const struct iovec* iov, int count, int size, unsigned char& congestion) {
  // The frames of this call count as dropped unless WriteToFD, which clears the flag, takes them.
  lastWriteDropped = count > 0;
  for (;;) {
    bool goOn = false;
    switch (state) {
      case IGNORE_DESTINATION:
        return true;
      case UNINITIALIZED:
        goOn = StepUninitialized();
        break;
      case WAIT:
        goOn = StepWait();
        break;
      case OPEN_FILE:
        goOn = StepOpenFile();
        break;
      case START_CONNECT:
        goOn = StepStartConnect();
        break;
      case INSPECT_CONNECTION:
        goOn = StepInspectConnection();
        break;
      case INIT_FOR_ACCEPT:
        goOn = StepInitForAccept();
        break;
      case ACCEPT:
        goOn = StepAccept();
        break;
      case CONNECTED:
        goOn = StepConnected();
        break;
      case SEND_DATA:
        // congestion is set only when the write succeeds.
        if (!WriteToFD(iov, count, size, congestion)) {
          lastWriteDropped = count > 0;
          // For a file, this cuts back to the last whole tag and records where to resume before
          // StartOver closes the file and later reopens it.
          KeepWholeTags();
          const std::string original = uri.originalUri();
          ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to write to %s FD", original.c_str());
          StartOver(__LINE__);
        }
        return true;
      default:
        ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid state detected: %u", static_cast<unsigned>(state));
        // An unknown state stops the destination for good.
        Transition(IGNORE_DESTINATION, 0, __LINE__);
        return true;
    }
    if (!goOn) return true;
  }
}

bool BaseDestiantion::StepUninitialized() {
  // While a host name is looked up the machine stays here, dropping data: its next state is
  // known only from the answer.
  if (!lookup) {
    CloseFD();
    const std::string text = streamInfo.uri();
    if (!kavo::variant::URI::FromString(text, false, uri)) {
      ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid URI detected: %s", text.c_str());
      // The retry comes back to this same state after retryInterval, which is kept unchanged.
      Transition(UNINITIALIZED, retryInterval, __LINE__);
      return false;
    }
    const std::string schema = uri.schema();
    if (schema != "tcp") {
      // Files, and schemas that are ignored, take their retry parameters at once.
      TakeRetryParameters();
      if (schema == "file") {
        Transition(OPEN_FILE, 0, __LINE__);
        return true;
      }
      ENC_LOG(LOG_LEVEL_WARNING, 0, "FLV doesn't support schema %s://", schema.c_str());
      Transition(IGNORE_DESTINATION, 0, __LINE__);
      return false;
    }
    // Only the presence of these parameters matters; their values are not read.
    isAcceptor = hasParameter(uri.parameters(), "acceptor");
    randomPort = hasParameter(uri.parameters(), "randomPort");
    // A numeric IPv4 host returns true with no lookup, so AddressKnown passes straight through.
    if (!StartLookup()) return false;
  }
  // Stays false while the lookup runs, and also after a failed lookup has scheduled its retry.
  if (!AddressKnown()) return false;
  // A tcp URI is taken whole only once its host resolved: until then its failures are retried at
  // the pace in force, not at its own.
  TakeRetryParameters();
  Transition(isAcceptor ? INIT_FOR_ACCEPT : START_CONNECT, 0, __LINE__);
  return true;
}

void BaseDestiantion::TakeRetryParameters() {
  kavo::variant::Variant& parameters = uri.parameters();
  retryInterval = secondsParameter(parameters, "retryInterval", retryInterval);
  connectTimeout = secondsParameter(parameters, "connectTimeout", connectTimeout);
}

bool BaseDestiantion::StartLookup() {
  const std::string host = uri.host();
  struct in_addr numeric {};
  // Drops any lookup from an earlier round; once no destination holds it, the resolver skips it or
  // lets it be erased from the queue.
  lookup.reset();
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    uri["ip"] = host;
    return true;
  }
  // An empty host fails at once without asking the resolver.
  if (!host.empty()) {
    lookup = Resolver::Instance().Lookup(host);
    if (lookup) return true;
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to start the lookup of %s", host.c_str());
  }
  LookupFailed(host);
  return false;
}

bool BaseDestiantion::AddressKnown() {
  if (!lookup) return true;
  if (!lookup->done.load(std::memory_order_acquire)) return false;
  // Moving out clears lookup, so after a failure the next StepUninitialized parses the URI again
  // instead of waiting on this lookup.
  const std::shared_ptr<HostLookup> finished = std::move(lookup);
  if (finished->address.empty()) {
    LookupFailed(finished->host);
    return false;
  }
  // uri.ip() then serves StepStartConnect and StepInitForAccept.
  uri["ip"] = finished->address;
  return true;
}

void BaseDestiantion::LookupFailed(const std::string& host) {
  const std::string text = streamInfo.uri();
  ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to resolve host: %s", host.c_str());
  ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid URI detected: %s", text.c_str());
  // The retry restarts the whole round: parse, then look up again.
  Transition(UNINITIALIZED, retryInterval, __LINE__);
}

bool BaseDestiantion::StepWait() {
  // Checked only when Write is called, so a wait lasts until the first call after the deadline.
  if (kavo::utils::nowMs() < waitDeadline) return false;
  Transition(nextState, 0, __LINE__);
  return true;
}

bool BaseDestiantion::StepOpenFile() {
  CloseFD();
  const std::string file = kavo::os::path(uri.fullDocumentPath());
  // A new recording starts the file over; after a write error the file keeps what it holds and
  // the stream goes on after it.
  // Never through a link, and never a FIFO or a device, whose writes could hold the loop for good.
  fd = kavo::os::openFileForWriting(file, resumeAt != 0 ? kavo::os::Write::kKeep : kavo::os::Write::kTruncate);
  if (fd < 0) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to open file %s", file.c_str());
    Transition(OPEN_FILE, retryInterval, __LINE__);
    return false;
  }
  resuming = false;
  if (resumeAt != 0) {
    // Only the file as it was left (someone may have removed or cut it meanwhile).
    struct stat st {};
    // Resuming needs a regular file at least resumeAt bytes long, cut to exactly resumeAt with the
    // offset placed there; if any of these steps fails, the file starts over.
    resuming = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= resumeAt &&
               ftruncate(fd, static_cast<off_t>(resumeAt)) == 0 &&
               lseek(fd, static_cast<off_t>(resumeAt), SEEK_SET) == static_cast<off_t>(resumeAt);
    // Starting over empties the file, and StepConnected then writes a fresh start through
    // SignalConnected.
    if (!resuming && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0))
      ENC_LOG(LOG_LEVEL_WARNING, errno, "Unable to start %s over", file.c_str());
  }
  // From here fileWhole counts the bytes of whole tags in the file.
  fileWhole = resuming ? resumeAt : 0;
  resumeAt = 0;
  // A file has no connection step and goes straight to CONNECTED.
  Transition(CONNECTED, 0, __LINE__);
  return true;
}

void BaseDestiantion::KeepWholeTags() {
  // A socket cannot be cut back, and with no descriptor there is nothing to cut.
  if (isSocket || fd < 0) return;
  // What the failed write put into the file ends in a part of a tag: cut it off now, so that the
  // file is whole even if the program stops before it can write again.
  if (ftruncate(fd, static_cast<off_t>(fileWhole)) != 0) {
    const std::string original = uri.originalUri();
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to cut %s back to its last whole tag", original.c_str());
  }
  // A non-zero resumeAt makes the next StepOpenFile keep the file; if no whole tag was ever
  // written, fileWhole is 0 and the file starts over.
  resumeAt = fileWhole;
}

bool BaseDestiantion::StepStartConnect() {
  CloseFD();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) isSocket = true;
  if (fd < 0 || !kavo::utils::SetFdOptions(fd, kavo::utils::FD_OPTIONS_TCP)) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to open socket and set non-blocking mode");
    CloseFD();
    Transition(START_CONNECT, retryInterval, __LINE__);
    return false;
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr(uri.ip().c_str());
  address.sin_port = htons(uri.port());
  // connect can finish at once; otherwise it is still in progress on the socket.
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
    Transition(CONNECTED, 0, __LINE__);
    return true;
  }
  // An attempt in progress is checked again after at least a second through WAIT; connectStart
  // lets StepInspectConnection apply connectTimeout.
  if (errno == EAGAIN || errno == EINPROGRESS) {
    connectStart = kavo::utils::nowMs();
    Transition(INSPECT_CONNECTION, 1, __LINE__);
    return false;
  }
  const std::string original = uri.originalUri();
  ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to connect to %s", original.c_str());
  Transition(START_CONNECT, retryInterval, __LINE__);
  return false;
}

bool BaseDestiantion::StepInspectConnection() {
  // poll, unlike select, takes descriptors of any number.
  struct pollfd item = {fd, POLLOUT, 0};
  // A timeout of 0 makes this a check that does not wait. The socket becomes writable when the
  // attempt ends, and SO_ERROR then tells whether it succeeded.
  const int ready = poll(&item, 1, 0);
  if (ready < 0 && errno != EINTR) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "select() call failed");
    Transition(START_CONNECT, retryInterval, __LINE__);
    return false;
  }
  bool pending = ready == 0;
  if (!pending) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      ENC_LOG(LOG_LEVEL_ERROR, errno, "getsockopt() call failed");
      Transition(START_CONNECT, retryInterval, __LINE__);
      return false;
    }
    if (error == EAGAIN || error == EINPROGRESS) {
      pending = true;
    } else if (error != 0) {
      const std::string original = uri.originalUri();
      ENC_LOG(LOG_LEVEL_ERROR, error, "Unable to connect to %s", original.c_str());
      Transition(START_CONNECT, retryInterval, __LINE__);
      return false;
    }
  }
  if (pending) {
    // Example: with connectTimeout 10, the attempt is abandoned once more than 10000 ms have
    // passed since connect began; checks come about once a second.
    if (kavo::utils::nowMs() - connectStart > static_cast<uint64_t>(connectTimeout) * 1000u) {
      const std::string original = uri.originalUri();
      ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to connect to %s. Connecting took too much time", original.c_str());
      Transition(START_CONNECT, retryInterval, __LINE__);
    } else {
      Transition(INSPECT_CONNECTION, 1, __LINE__);
    }
    return false;
  }
  Transition(CONNECTED, 0, __LINE__);
  return true;
}

bool BaseDestiantion::StepInitForAccept() {
  CloseFD();
  const std::string target = streamInfo.uri();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) isSocket = true;
  if (fd < 0 || !kavo::utils::SetFdNonBlock(fd)) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to open socket and set non-blocking mode");
    CloseFD();
    Transition(INIT_FOR_ACCEPT, retryInterval, __LINE__);
    return false;
  }
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  // Listens only on the address from the URI: the one given or the one resolved.
  address.sin_addr.s_addr = inet_addr(uri.ip().c_str());
  // With randomPort, sin_port stays 0 from the zeroing above, so the kernel picks a free port.
  if (!randomPort) {
    address.sin_port = htons(uri.port());
    if (!kavo::utils::SetFdReuseIpPort(fd)) {
      ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to re-use ip/port");
      CloseFD();
      Transition(INIT_FOR_ACCEPT, retryInterval, __LINE__);
      return false;
    }
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to bind of %s", target.c_str());
    CloseFD();
    Transition(INIT_FOR_ACCEPT, retryInterval, __LINE__);
    return false;
  }
  if (listen(fd, 10) != 0) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to listen on %s", target.c_str());
    CloseFD();
    Transition(INIT_FOR_ACCEPT, retryInterval, __LINE__);
    return false;
  }
  if (randomPort) {
    struct sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
      ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to bind on IP/port");
      CloseFD();
      Transition(INIT_FOR_ACCEPT, retryInterval, __LINE__);
      return false;
    }
    // The port the kernel chose, in host order.
    acceptorPort = ntohs(bound.sin_port);
  }
  Transition(ACCEPT, 0, __LINE__);
  return true;
}

bool BaseDestiantion::StepAccept() {
  // The listener does not block: with no peer waiting, the machine stays in ACCEPT until a later
  // Write.
  const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;  // nobody yet
    const std::string target = streamInfo.uri();
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to accept socket on %s", target.c_str());
    // Any other failure rebuilds the listener at once, without a delay.
    Transition(INIT_FOR_ACCEPT, 0, __LINE__);
    return false;
  }
  if (!kavo::utils::SetFdOptions(peer, kavo::utils::FD_OPTIONS_TCP)) {
    const std::string target = streamInfo.uri();
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to set socket in blocking mode: %s", target.c_str());
    close(peer);
    Transition(INIT_FOR_ACCEPT, 0, __LINE__);
    return false;
  }
  CloseFD();  // the listening socket: a second viewer is refused while this one is served
  fd = peer;
  isSocket = true;
  Transition(CONNECTED, 0, __LINE__);
  return true;
}

bool BaseDestiantion::StepConnected() {
  // Anything left unsent for the previous connection or file is discarded; the new one begins with
  // SignalConnected, or with SignalResumed for a file picked up again.
  backlog.IgnoreAll();
  const bool started = resuming ? SignalResumed() : SignalConnected();
  // Resuming holds for a single start only.
  resuming = false;
  if (!started) {
    const std::string original = uri.originalUri();
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to write metadata to %s", original.c_str());
    StartOver(__LINE__);
    return false;
  }
  Transition(SEND_DATA, 0, __LINE__);
  return true;
}

ssize_t BaseDestiantion::WriteVectors(const struct iovec* iov, int count) {
  ssize_t written;
  do {
    // Retried when a signal interrupts it before anything is written.
    written = writev(fd, iov, count);
  } while (written < 0 && errno == EINTR);
  return written;
}

bool BaseDestiantion::WriteToFD(const struct iovec* iov, int count, int size) {
  lastWriteDropped = false;
  // The backlog drains first, pass by pass, until it is empty or a pass writes nothing (the socket
  // is full).
  if (backlog.GetAvailableBytesCount() != 0) {
    uint32_t written = 0;
    do {
      if (!backlog.WriteToFd(fd, 0xFFFFFFFFu, written)) {
        lastWriteDropped = count > 0;
        return false;
      }
    } while (written != 0 && backlog.GetAvailableBytesCount() != 0);
  }
  if (backlog.GetAvailableBytesCount() != 0) {
    // New data must not overtake the backlog.
    if (count == 0) return true;
    // Below kMaxBacklog the new frames join the backlog whole; above it they are dropped whole, so
    // the stream loses whole frames, never parts of one.
    if (backlog.GetAvailableBytesCount() < kMaxBacklog) {
      backlog.MoveData();
      if (!backlog.ReadFromBuffer(iov, count, 0)) {
        lastWriteDropped = true;
        return false;  // the stream would have a hole: start over
      }
      return true;
    }
    lastWriteDropped = true;
    if (!isAcceptor) ENC_LOG(LOG_LEVEL_WARNING, 0, "Frames are skipped! The current bandwidth is not enough!");
    return true;
  }
  // With no data and an empty backlog there is nothing to do.
  if (count == 0) return true;

  ssize_t written = WriteVectors(iov, count);
  // A file takes everything unless it cannot (full disk, size limit): the next call says why.
  if (!isSocket && written >= 0 && written < size) written = WriteFileRest(iov, count, size, written);
  if (written < 0) {
    // A full socket (EAGAIN) counts as nothing written, and the whole frame goes to the backlog
    // below.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      lastWriteDropped = true;
      ENC_LOG(LOG_LEVEL_ERROR, error, "writev failed");
      // On a hard error the arguments and data are dumped to a file named by process and time,
      // then renamed to a name per channel and errno, so repeats of one error replace a single
      // file.
      const unsigned pid = static_cast<unsigned>(getpid());
      const std::string dump = kavo::os::path(kavo::utils::format(
          "/tmp/writev_diag_%u_%llu", pid, static_cast<unsigned long long>(kavo::utils::nowMs())));
      const std::string kept = kavo::os::path(kavo::utils::format("/tmp/writev_diag_%u_%d",
                                                                  streamInfo.channelId(), error));
      if (DumpWritevDiag(dump, error, iov, count, size)) kavo::os::renameFile(dump, kept);
      return false;
    }
    written = 0;
  }
  if (written < size) {
    // The unwritten tail, from byte `written` of the vectors on, goes to the backlog and is sent
    // before any new data.
    if (!backlog.ReadFromBuffer(iov, count, static_cast<size_t>(written))) {
      lastWriteDropped = true;
      return false;
    }
  } else if (!isSocket) {
    fileWhole += static_cast<uint64_t>(written);  // every write carries whole tags
  }
  return true;
}

// Completes a short file write until `size` bytes are out, starting in the middle of a vector
// where needed. Example: vectors of 100 and 50 bytes with 120 written: skip 100, then 20 into the
// second, write its last 30 bytes, and done reaches 150.
ssize_t BaseDestiantion::WriteFileRest(const struct iovec* iov, int count, int size, ssize_t done) {
  while (done < size) {
    int i = 0;
    size_t skip = static_cast<size_t>(done);
    while (i < count && skip >= iov[i].iov_len) skip -= iov[i++].iov_len;
    ssize_t n;
    if (skip != 0) {
      do {
        n = ::write(fd, static_cast<const uint8_t*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
      } while (n < 0 && errno == EINTR);
    } else {
      n = WriteVectors(iov + i, count - i);
    }
    if (n < 0) return -1;
    // A write of nothing would loop for good; it is reported as EIO, so the caller treats it as a
    // hard error.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += n;
  }
  return done;
}

bool BaseDestiantion::WriteToFD(const struct iovec* iov, int count, int size, unsigned char& congestion) {
  if (!WriteToFD(iov, count, size)) return false;
  // Acceptors always report 0; others report the backlog's level from 0 to 100.
  congestion = isAcceptor ? 0 : CongestionOf(backlog.GetAvailableBytesCount());
  return true;
}

bool BaseDestiantion::DumpWritevDiag(const std::string& path, int error, const struct iovec* iov, int count,
                                     int size) {
  kavo::utils::File file;
  // A name in "/tmp" that anyone can foresee: made anew, never written through a planted link.
  if (!file.Initialize(path, kavo::utils::FILE_OPEN_MODE_CREATE_NEW)) {
    ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to open file %s for writing", path.c_str());
    return false;
  }
  // Each piece is flushed as it is written, so whatever was written is in the file even if the
  // dump stops part way.
  auto put = [&file](const std::string& text) { return file.WriteString(text) && file.Flush(); };
  bool ok = put(kavo::utils::format("                writev fd: %d\n", fd) +
                kavo::utils::format("             writev errno: %d\n", error));
  if (ok) {
    const int flags = fcntl(fd, F_GETFD);
    // errno is taken right after fcntl, before later calls can change it.
    const int flagsError = errno;
    ok = put(kavo::utils::format("      fcntl(_fd, F_GETFD): 0x%08x\n", static_cast<unsigned>(flags)) +
             kavo::utils::format("fcntl(_fd, F_GETFD) errno: %d\n", flagsError));
  }
  if (ok) {
    ok = put(kavo::utils::format("                   iovcnt: %d\n", count) +
             kavo::utils::format("                    pIovs: %p\n", static_cast<const void*>(iov)) +
             kavo::utils::format("        wanted total size: 0x%016llx\n",
                                 static_cast<unsigned long long>(static_cast<long long>(size))));
  }
  if (ok) {
    unsigned long long total = 0;
    for (int i = 0; i < count; i++) total += iov[i].iov_len;
    ok = put(kavo::utils::format("      computed total size: 0x%016llx\n", total));
  }
  for (int i = 0; ok && i < count; i++)
    ok = put(kavo::utils::format("%4d: %10p 0x%016llx\n", i, iov[i].iov_base,
                                 static_cast<unsigned long long>(iov[i].iov_len)));
  // Then the raw bytes of each vector, as they were given to writev.
  for (int i = 0; ok && i < count; i++) ok = file.WriteBuffer(iov[i].iov_base, iov[i].iov_len) && file.Flush();
  if (ok) ok = put("dumpComplete\n");
  if (!ok) ENC_LOG(LOG_LEVEL_ERROR, errno, "Unable to write to file %s", path.c_str());
  file.Close();
  return true;
}

}  // namespace encoder
}  // namespace kavo
