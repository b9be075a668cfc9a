/*
 * Fans encoded frames out to the FLV destinations named by the URI list in an AVSerializer. Open
 * rebuilds that list, and UpdateSettings simply calls it. Destination objects whose URI is named
 * again are carried over, and the others are deleted. ActivateAcceptor adds a live-view listener
 * to the same array. Frame writes convert the timestamp once and hand it to every filled slot
 * below destinationCount. The active flag gates all writing; Close clears it, and the destructor
 * runs Close.
 */
#include "kavo/encoder/flvcontainer.h"

#include "kavo/utils/strings.h"
#include "kavo/variant_utils/camerainfo.h"
#include "kavo/variant_utils/uri.h"
#include "encoderlog.h"

namespace kavo {
namespace encoder {

using kavo::variant::Variant;

namespace {

const char kDevNull[] = "file:///dev/null";

// The destinations node as an array (a map keeps its numeric keys, anything else is empty).
Variant destinationList(kavo::ipc::messages::AVSerializer& serializer) {
  Variant list = serializer.destinations();
  list.IsArray(true);
  return list;
}

// True only for a list of exactly one element equal to kDevNull; Open then returns success with no
// destination opened and active left false.
bool onlyDevNull(const Variant& list) {
  return list.Size() == 1 && list.num_begin()->second == kDevNull;
}

// Text for the error log, so that an element which is not a string can still be shown.
std::string elementText(const Variant& element) { return element.IsString() ? element.AsString() : element.ToString(); }

// The destinations in force while a new list is opened: those it names again are taken from
// here, the others are deleted (their deletion reported) when it is clear they are not named.
struct Previous {
  // Indexed like FLVContainer::destinations at the moment Open started; any pointer still here
  // when this goes out of scope is deleted, so a destination survives only by being handed out
  // through Take.
  FLVDestiantion* slots[FLVContainer::kMaxDestinations] = {nullptr, nullptr, nullptr};
  ~Previous() {
    for (FLVDestiantion* left : slots) delete left;
  }
  // Matching is by exact string against each destination's own URI; list elements that are not
  // strings never keep anything.
  void KeepNamed(const Variant& list) {
    for (FLVDestiantion*& slot : slots) {
      if (slot == nullptr) continue;
      const std::string uri = slot->GetUri();
      bool named = false;
      for (auto it = list.num_begin(); it != list.num_end() && !named; ++it)
        named = it->second.IsString() && it->second.AsString() == uri;
      if (!named) {
        delete slot;
        slot = nullptr;
      }
    }
  }
  // Hands out at most one destination per URI and clears its slot, so a URI listed twice reuses
  // the old destination once and gets a new one the second time.
  FLVDestiantion* Take(const std::string& uri) {
    for (FLVDestiantion*& slot : slots) {
      if (slot == nullptr || slot->GetUri() != uri) continue;
      FLVDestiantion* taken = slot;
      slot = nullptr;
      return taken;
    }
    return nullptr;
  }
};

}  // namespace

FLVContainer::FLVContainer(Encoder* owner) : BaseContainer(CONTAINER_FLV, owner) {}

// Close also deletes the acceptor, because it is stored in the same array as the other
// destinations.
FLVContainer::~FLVContainer() { Close(); }

// Example: 1,499,999 gives 1 + 0 = 1, and 1,500,000 gives 1 + 1 = 2.
int64_t FLVContainer::VideoTimestamp(uint64_t pts) {
  // Rounded to the nearest millisecond without forming pts + 500000, which could wrap.
  return static_cast<int64_t>(pts / 1000000u + (pts % 1000000u >= 500000u ? 1u : 0u));
}

int64_t FLVContainer::AudioTimestamp(const audio_frame_t& frame) { return frame.presentationMs(); }

// Returns to the state after construction: every slot deleted and nulled, the count at zero, a
// default serializer in place and writing off.
void FLVContainer::Close() {
  for (auto& slot : destinations) {
    delete slot;
    slot = nullptr;
  }
  acceptor = nullptr;
  destinationCount = 0;
  avSerializer = kavo::ipc::messages::AVSerializer();
  active = false;
}

bool FLVContainer::Open(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info) {
  // A destination that the new list names again goes on with its file or connection, so that a
  // change repeating it does not start its recording over; everything else goes with Close(),
  // the live-view acceptor included.
  Previous previous;
  // The acceptor stays in its slot so that the Close below deletes it; every other slot moves into
  // previous before Close can delete it.
  for (uint32_t i = 0; i < kMaxDestinations; i++) {
    if (destinations[i] == acceptor) continue;
    previous.slots[i] = destinations[i];
    destinations[i] = nullptr;
  }
  Close();
  avSerializer = serializer;
  avSerializer.NormalizeFields();
  streamInfo = info;
  const Variant list = destinationList(avSerializer);
  // Runs before the /dev/null check, so destinations no longer named are released even when
  // nothing new is opened.
  previous.KeepNamed(list);
  if (onlyDevNull(list)) return true;
  active = true;
  std::string name;
  // The name is settled before any destination is made, since each one receives a copy of
  // streamInfo.
  if (!StreamName(avSerializer, info, name)) return false;
  streamInfo.streamName(name);
  bool full = false;
  // The whole list fails at the first element that is not a string URI with a tcp or file scheme;
  // destinations made for earlier elements stay in the array, and unclaimed previous ones are
  // deleted when previous goes out of scope.
  for (auto it = list.num_begin(); it != list.num_end(); ++it) {
    const Variant& element = it->second;
    kavo::variant::URI uri;
    std::string schema;
    if (element.IsString() && kavo::variant::URI::FromString(element.AsString(), false, uri)) schema = uri.schema();
    if (schema != "tcp" && schema != "file") {
      const std::string text = elementText(element);
      ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid destination: %s", text.c_str());
      return false;
    }
    if (element == kDevNull) {
      ENC_LOG(LOG_LEVEL_WARNING, 0, "destination node containing /dev/null and other entries as well");
      continue;
    }
    // Elements past the limit are skipped rather than failing the list; the flag limits the error
    // to one log line.
    if (destinationCount == kMaxDestinations) {
      if (!full) ENC_LOG(LOG_LEVEL_ERROR, 0, "Too many destinations");  // once per list
      full = true;
      continue;
    }
    // Each destination gets streamInfo carrying its own URI; a reused one keeps its connection and
    // only receives the new info.
    streamInfo.uri(element.AsString());
    FLVDestiantion* destination = previous.Take(element.AsString());
    if (destination != nullptr) {
      destination->UpdateStreamInfo(streamInfo);
    } else {
      destination = new FLVDestiantion(streamInfo, encoder);
    }
    destinations[destinationCount++] = destination;
  }
  // A list made only of kDevNull entries mixed with nothing else opens no destination and yields
  // false, although active is already set.
  return destinationCount != 0;
}

// Takes the serializer's trimmed stream name. When it is blank, builds one from the camera's
// hardware address and the channel, so address X on channel 3 gives "X_3". The result is stored
// back in the serializer.
bool FLVContainer::StreamName(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info,
                              std::string& name) {
  name = serializer.streamName();
  kavo::utils::trim(name);
  if (!name.empty()) return true;
  kavo::variant::CameraInfo camera;
  if (!camera.Init()) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to initialize camera information");
    return false;
  }
  name = kavo::utils::format("%s_%u", camera.hwaddr().c_str(), info.channelId());
  serializer.streamName(name);
  return true;
}

bool FLVContainer::UpdateSettings(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info) {
  return Open(serializer, info);
}

bool FLVContainer::WriteVideoFrame(const video_frame_t* frame, unsigned char& congestion) {
  congestion = 0;
  // An inactive container or a null frame counts as success, with no congestion reported.
  if (!active || frame == nullptr) return true;
  const int64_t timestamp = VideoTimestamp(frame->desc.pts);
  // Every filled slot gets the same millisecond timestamp and the same congestion byte.
  for (uint32_t i = 0; i < destinationCount; i++) {
    if (destinations[i] == nullptr) continue;
    destinations[i]->WriteVideoFrame(frame, timestamp, congestion);
  }
  return true;
}

bool FLVContainer::WriteAudioFrame(const audio_frame_t* frame, unsigned char& congestion) {
  congestion = 0;
  if (!active || frame == nullptr) return true;
  // A refused frame still returns true, so the caller carries on.
  if (frame->sampleRate == 0) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Audio frame without a sample rate refused");
    return true;
  }
  const int64_t timestamp = AudioTimestamp(*frame);
  for (uint32_t i = 0; i < destinationCount; i++) {
    if (destinations[i] == nullptr) continue;
    destinations[i]->WriteAudioFrame(frame, timestamp, congestion);
  }
  return true;
}

bool FLVContainer::SignalCodecsChanged() {
  for (uint32_t i = 0; i < destinationCount; i++)
    if (destinations[i] != nullptr && !destinations[i]->SignalCodecsChanged()) return false;
  return true;
}

bool FLVContainer::IsNetworkActive() {
  if (!active) return false;
  // Scans every slot, not only those below destinationCount; a single connected destination is
  // enough.
  for (FLVDestiantion* destination : destinations)
    if (destination != nullptr && destination->IsConnected()) return true;
  return false;
}

bool FLVContainer::ActivateAcceptor(unsigned short& port) {
  port = 0;
  // A second call returns the existing listener's port instead of opening another.
  if (acceptor != nullptr) {
    port = acceptor->GetAcceptorPort();
    return port != 0;
  }
  if (destinationCount >= kMaxDestinations) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Too many destinations");
    return false;
  }
  // A copy of the current stream info with the listener URI, an empty stream name and channel 0,
  // so the state Open set up is left unchanged.
  StreamInfo info(streamInfo);
  info.uri("tcp://0.0.0.0:1?acceptor&randomPort");
  info.streamName("");
  info.channelId(0);
  acceptor = new FLVDestiantion(info, encoder);
  unsigned char level = 0;
  // An empty write is what brings the listener up so that its port can be read; a port of 0 means
  // it failed, and the object is then deleted.
  acceptor->Write(nullptr, 0, 0, level);
  port = acceptor->GetAcceptorPort();
  if (port != 0) {
    // Stored with the other destinations so that frames reach it; active is set even when Open
    // left it off.
    destinations[destinationCount++] = acceptor;
    active = true;
    return true;
  }
  ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to initialize FLV acceptor");
  delete acceptor;
  acceptor = nullptr;
  return false;
}

}  // namespace encoder
}  // namespace kavo
