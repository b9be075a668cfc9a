#pragma once
// FLVContainer: fans every frame of one stream out to at most three FLV destinations (files,
// TCP peers it connects to, TCP peers it accepts, the live-view acceptor included).
//
// Open() takes the serializer's "destinations" (URI strings of schema "tcp" or "file"), fills an
// empty "streamName" with "<hardware address>_<channelId>" and creates one FLVDestiantion per
// entry; nothing connects before the first frame. Entries beyond the three slots are logged ("Too
// many destinations") and left out. Opened again (UpdateSettings), it ends what was in force, the
// live-view acceptor included, except the destinations that the new list names again: they go on
// with their files and connections. A list is refused at its first entry that is no "tcp" or
// "file" URI, the destinations before it made; a list of which none is made (empty, or nothing
// but "file:///dev/null" among several) is refused as well.
//
// The congestion level of a frame is that of the last destination in slot order that wrote it,
// or 0.
#include <cstdint>
#include <string>

#include "kavo/encoder/basecontainer.h"
#include "kavo/encoder/flvdestination.h"

namespace kavo {
namespace encoder {

class FLVContainer : public BaseContainer {
 public:
  // Destinations of one container, the live-view acceptor included.
  static constexpr uint32_t kMaxDestinations = 3;

  explicit FLVContainer(Encoder* encoder);
  ~FLVContainer() override;

  bool Open(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info) override;
  void Close() override;
  bool UpdateSettings(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info) override;
  bool WriteAudioFrame(const audio_frame_t* frame, unsigned char& congestion) override;
  bool WriteVideoFrame(const video_frame_t* frame, unsigned char& congestion) override;
  bool SignalCodecsChanged() override;
  bool IsNetworkActive() override;

  // Adds the live-view acceptor (a TCP listener on a port the system picks) or reports the one
  // there is: true with its port while it waits for a viewer; false with port 0 while a viewer
  // is connected, when the slots are full or when it cannot listen.
  bool ActivateAcceptor(unsigned short& port);

  // ---- state, for tests ---------------------------------------------------------------------
  uint32_t GetDestinationCount() const { return destinationCount; }
  FLVDestiantion* GetDestination(uint32_t slot) const { return slot < kMaxDestinations ? destinations[slot] : nullptr; }
  FLVDestiantion* GetAcceptor() const { return acceptor; }
  const StreamInfo& GetStreamInfo() const { return streamInfo; }

  // Milliseconds of a video pts (ns) and of an audio frame's sample position.
  static int64_t VideoTimestamp(uint64_t pts);
  static int64_t AudioTimestamp(const audio_frame_t& frame);

 private:
  // The serializer's trimmed "streamName", or "<hardware address>_<channelId>", then also stored
  // in the serializer, when it has none.
  static bool StreamName(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info, std::string& name);

  kavo::ipc::messages::AVSerializer avSerializer;
  StreamInfo streamInfo;
  FLVDestiantion* destinations[kMaxDestinations] = {nullptr, nullptr, nullptr};
  FLVDestiantion* acceptor = nullptr;
  uint32_t destinationCount = 0;
};

}  // namespace encoder
}  // namespace kavo
