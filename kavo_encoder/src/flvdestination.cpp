/*
 * Writes one stream as FLV. When a connection is signalled, a file header and an onMetaData tag go
 * out first. AVC video and AAC audio tags then follow, sent as iovec gathers over header buffers
 * and the frame's own bytes. Timestamps count from the first frame after each connection. Video
 * waits until both parameter sets have been sent as a sequence header on a key frame, and audio
 * until a config tag taken from the ADTS header has gone out. A prebuilt onClockSync tag is
 * patched and sent together with each key frame, and a dropped video write makes the stream wait
 * for the next key frame.
 */
#include "kavo/encoder/flvdestination.h"

#include <cstring>

#include "kavo/encoder/encoder.h"
#include "kavo/utils/clock.h"
#include "kavo/variant/variant.h"
#include "encoderlog.h"

namespace kavo {
namespace encoder {

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 0x12;
// Byte size of the serialized onClockSync tag including its 4-byte trailer; the three offsets
// below are where its doubles are patched, so they hold only for that exact layout.
constexpr size_t kClockSyncSize = 101;
constexpr size_t kStreamClockAt = 40;
constexpr size_t kStreamClockBaseAt = 66;
constexpr size_t kWallClockAt = 86;

// Big-endian, like all multi-byte FLV fields; only the low 24 bits of v are kept, e.g. 0x012345 is
// stored as 01 23 45.
inline void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Stores the double's bits big-endian, the AMF number order: the low byte goes into p[7] and the
// high byte into p[0].
inline void putDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<uint8_t>(bits);
    bits >>= 8;
  }
}

// The 11-byte tag header: type, DataSize, timestamp (low 24 bits, then bits 24-31), stream id 0.
inline void putTagHeader(uint8_t* p, uint8_t type, uint32_t dataSize, int64_t timestamp) {
  // Timestamps beyond 32 bits wrap; bits 24-31 go into the extended byte at p[7].
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  p[0] = type;
  put24(p + 1, dataSize);
  put24(p + 4, ts);
  p[7] = static_cast<uint8_t>(ts >> 24);
  p[8] = p[9] = p[10] = 0;
}

// Frame bytes [from, from + length) appended to `out`.
void copyFrameBytes(const video_frame_t* frame, uint32_t from, uint32_t length, std::vector<uint8_t>& out) {
  // The frame's bytes lie in up to two pieces, and a range that starts in the first piece and runs
  // past its end is split. For example, with a first piece of 100 bytes, from 90 with length 30
  // copies 10 bytes, then 20 bytes from the start of the second piece.
  const uint32_t first = frame->firstPieceSize();
  const uint8_t* a = frame->firstPiece();
  const uint8_t* b = frame->secondPiece();
  if (from < first) {
    const uint32_t n = length < first - from ? length : first - from;
    out.insert(out.end(), a + from, a + from + n);
    from += n;
    length -= n;
  }
  if (length != 0) out.insert(out.end(), b + (from - first), b + (from - first) + length);
}

// Compares byte by byte through frame->at, so a range that crosses the piece boundary works the
// same way.
bool sameFrameBytes(const video_frame_t* frame, uint32_t from, uint32_t length, const std::vector<uint8_t>& saved) {
  if (saved.size() != length) return false;
  for (uint32_t i = 0; i < length; i++)
    if (frame->at(from + i) != saved[i]) return false;
  return true;
}

// A parameter-set unit of the map that lies inside the frame: its bytes after the start code.
bool unitOf(const video_frame_t* frame, uint32_t offset, uint32_t length, uint32_t& from, uint32_t& size) {
  // The map's length includes a 4-byte start code, and at least one byte must follow it. The rest
  // is capped at 0xFFFF because the decoder record stores each size in 16 bits. The second check
  // never forms offset + length, which could wrap.
  if (length < 5 || length - 4 > 0xFFFF) return false;
  if (offset > frame->frameSize || length > frame->frameSize - offset) return false;
  from = offset + 4;
  size = length - 4;
  return true;
}

// The raw AAC data of an ADTS frame (after its 7- or 9-byte header); false for anything else.
bool adtsPayload(const audio_frame_t* frame, const uint8_t*& data, uint32_t& length, const uint8_t*& header) {
  const uint8_t* p = frame->config.output_buffer;
  // Bits are rounded up to whole bytes, e.g. 1001 bits give 126.
  const uint32_t bytes = (frame->config.output_bits + 7u) / 8u;
  if (p == nullptr || bytes < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
  const uint32_t headerSize = (p[1] & 1) ? 7 : 9;  // protection_absent, else a CRC follows
  // A header with no payload after it is refused too.
  if (bytes <= headerSize) return false;
  header = p;
  data = p + headerSize;
  length = bytes - headerSize;
  return true;
}

}  // namespace

FLVDestiantion::FLVDestiantion(const StreamInfo& info, Encoder* owner) : BaseDestiantion(info, owner) {
  audioHeader[11] = 0xAF;
}

FLVDestiantion::~FLVDestiantion() = default;

bool FLVDestiantion::SignalCodecsChanged() {
  // The next kCodecChecks key frames compare their parameter sets against the saved ones; see
  // CheckCodecs.
  codecCheckCount = kCodecChecks;
  return true;
}

bool FLVDestiantion::SignalConnected() {
  using kavo::variant::Variant;
  // The 13 fixed leading bytes of the file, followed by an 11-byte script tag header whose
  // DataSize is filled in once the AMF body is known.
  std::vector<uint8_t> start = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
  start.insert(start.end(), {kTagScript, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Stream info plus the encoder's audio bandwidth (0 without an encoder) and the start time.
  Variant metadata(static_cast<const Variant&>(streamInfo));
  metadata["audioBandwidth"] = encoder != nullptr ? encoder->GetAudioBandwidth() : 0u;
  metadata["feedStartTime"] = kavo::utils::now();
  if (!Variant("onMetaData").ToAMF(start) || !metadata.ToAMF(start)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to serialize onMetaData");
    return false;
  }
  // DataSize counts everything after the 13 file bytes and the 11-byte tag header, and the trailer
  // is that plus 11. For example, a 124-byte buffer gives DataSize 100 and a trailer of 111.
  put24(start.data() + 14, static_cast<uint32_t>(start.size() - 24));
  const uint32_t previous = static_cast<uint32_t>(start.size() - 13);
  start.resize(start.size() + 4);
  put32(start.data() + start.size() - 4, previous);

  std::vector<uint8_t> sync(11, 0);
  sync[0] = kTagScript;
  Variant clocks(kavo::variant::VariantType::Map);
  clocks["streamClockBase"] = 0.0;
  clocks["streamClock"] = 0.0;
  clocks["wallClock"] = 0.0;
  // The fixed patch offsets only hold if the tag serializes to exactly kClockSyncSize bytes with
  // its trailer; otherwise no clock sync goes out on this connection.
  const bool syncMade = Variant("onClockSync").ToAMF(sync) && clocks.ToAMF(sync) && sync.size() + 4 == kClockSyncSize;

  struct iovec iov = {start.data(), start.size()};
  const bool sent = WriteToFD(&iov, 1, static_cast<int>(start.size()), scratchLevel);

  // Reset whether or not the header was sent: times restart from the next frame, and both sequence
  // headers are owed again.
  firstTimestamp = -1;
  lastVideoTimestamp = -1;
  audioConfigPending = true;
  videoConfigPending = true;
  awaitKeyFrame = false;
  badFrameLogged = false;

  // The reset above has already happened, so the stream goes on, but key frames carry no
  // clock-sync tag.
  if (!syncMade) {
    clockSyncTag.clear();
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to serialize onClockSync");
    return false;
  }
  // The trailer equals the whole tag length, which is the 11 header bytes plus the data.
  put24(sync.data() + 1, static_cast<uint32_t>(sync.size() - 11));
  const uint32_t length = static_cast<uint32_t>(sync.size());
  sync.resize(sync.size() + 4);
  put32(sync.data() + length, length);
  clockSyncTag.swap(sync);
  return sent;
}

bool FLVDestiantion::SignalResumed() {
  // The file keeps its header and its tags: the stream goes on on the same clock, from the next
  // key frame, after both sequence headers again.
  audioConfigPending = true;
  videoConfigPending = true;
  awaitKeyFrame = false;
  badFrameLogged = false;
  return true;
}

// An empty write gives the base destination a chance to connect; a frame that arrives while still
// unconnected is discarded as success. The first frame after SignalConnected fixes time zero, and
// earlier times clamp to 0.
bool FLVDestiantion::EnsureConnected(int64_t timestamp, int64_t& relative) {
  if (!IsConnected()) {
    Write(nullptr, 0, 0, scratchLevel);
    if (!IsConnected()) return false;
  }
  if (firstTimestamp == -1) firstTimestamp = timestamp;
  relative = timestamp >= firstTimestamp ? timestamp - firstTimestamp : 0;
  return true;
}

// The frame is discarded, but an empty write still goes through with the caller's congestion byte;
// the result is true, so the drop counts as handled.
bool FLVDestiantion::DropFrame(unsigned char& congestion) {
  Write(nullptr, 0, 0, congestion);
  return true;
}

void FLVDestiantion::CheckCodecs(const video_frame_t* frame) {
  const nal_map_t* map = frame->nalMap;
  // No check is made without both parameter sets in the map, or once the count has run out.
  if (map == nullptr || map->spsLength < 5 || map->ppsLength < 5 || codecCheckCount == 0) return;
  uint32_t spsFrom, spsSize, ppsFrom, ppsSize;
  // Any mismatch, a unit outside the frame, or nothing saved yet marks the sequence header as owed
  // and ends checking until the next SignalCodecsChanged.
  if (!savedSps.empty() && !savedPps.empty()) {
    codecCheckCount--;
    if (unitOf(frame, map->spsOffset, map->spsLength, spsFrom, spsSize) &&
        unitOf(frame, map->ppsOffset, map->ppsLength, ppsFrom, ppsSize) &&
        sameFrameBytes(frame, spsFrom, spsSize, savedSps) && sameFrameBytes(frame, ppsFrom, ppsSize, savedPps))
      return;
  }
  videoConfigPending = true;
  codecCheckCount = 0;
}

bool FLVDestiantion::WriteVideoCodecBytes(const video_frame_t* frame, int64_t timestamp) {
  const nal_map_t* map = frame->nalMap;
  uint32_t spsFrom, spsSize, ppsFrom, ppsSize;
  if (map == nullptr || !unitOf(frame, map->spsOffset, map->spsLength, spsFrom, spsSize) ||
      !unitOf(frame, map->ppsOffset, map->ppsLength, ppsFrom, ppsSize) || spsSize < 4)
    return false;

  // These copies are what CheckCodecs compares against and what the record below is built from.
  savedSps.clear();
  copyFrameBytes(frame, spsFrom, spsSize, savedSps);
  savedPps.clear();
  copyFrameBytes(frame, ppsFrom, ppsSize, savedPps);

  // AVCDecoderConfigurationRecord: version 1, profile, constraints and level from the SPS,
  // 4-byte NAL unit lengths, one SPS, one PPS.
  codecRecord.clear();
  codecRecord.push_back(0x01);
  codecRecord.push_back(savedSps[1]);
  codecRecord.push_back(savedSps[2]);
  codecRecord.push_back(savedSps[3]);
  codecRecord.push_back(0xFF);
  codecRecord.push_back(0xE1);
  codecRecord.push_back(static_cast<uint8_t>(spsSize >> 8));
  codecRecord.push_back(static_cast<uint8_t>(spsSize));
  codecRecord.insert(codecRecord.end(), savedSps.begin(), savedSps.end());
  codecRecord.push_back(0x01);
  codecRecord.push_back(static_cast<uint8_t>(ppsSize >> 8));
  codecRecord.push_back(static_cast<uint8_t>(ppsSize));
  codecRecord.insert(codecRecord.end(), savedPps.begin(), savedPps.end());

  // For example, an SPS of 20 bytes and a PPS of 4 bytes give a 35-byte record, a DataSize of 40
  // (5 bytes of AVC packet header), a trailer of 51 and a 55-byte write.
  const uint32_t recordSize = static_cast<uint32_t>(codecRecord.size());
  uint8_t header[16];
  putTagHeader(header, kTagVideo, recordSize + 5, timestamp);
  header[11] = 0x17;
  header[12] = 0x00;  // AVC sequence header
  header[13] = header[14] = header[15] = 0;
  uint8_t trailer[4];
  put32(trailer, recordSize + 16);
  struct iovec iov[3] = {{header, sizeof(header)}, {codecRecord.data(), recordSize}, {trailer, sizeof(trailer)}};
  return Write(iov, 3, static_cast<int>(recordSize + 20), scratchLevel);
}

void FLVDestiantion::AddFramePiece(const video_frame_t* frame, uint32_t from, uint32_t length) {
  // Same split as copyFrameBytes, but each call adds one or two iovec entries that point into the
  // frame instead of copying it.
  const uint32_t first = frame->firstPieceSize();
  if (from < first) {
    const uint32_t n = length < first - from ? length : first - from;
    videoIov[videoIovCount++] = {const_cast<uint8_t*>(frame->firstPiece()) + from, n};
    from += n;
    length -= n;
  }
  if (length != 0) videoIov[videoIovCount++] = {const_cast<uint8_t*>(frame->secondPiece()) + (from - first), length};
}

bool FLVDestiantion::WriteVideoFrame(const video_frame_t* frame, int64_t timestamp, unsigned char& congestion) {
  if (frame == nullptr) return true;
  int64_t relative = 0;
  if (!EnsureConnected(timestamp, relative)) return true;
  const uint32_t size = frame->frameSize;
  // The frame must lie in a non-empty ring that is at least as large as the frame; otherwise it is
  // dropped.
  if (frame->ringBase == nullptr || frame->ringSize == 0 || size > frame->ringSize) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid video frame: %u bytes in a ring of %u", size, frame->ringSize);
    return DropFrame(congestion);
  }
  const bool key = frame->isKeyFrame();
  // A picture time at or before the last one written (the driver may repeat one) would make the
  // stream's times go back: such a picture is written 1 ms after that one.
  if (lastVideoTimestamp >= 0 && relative <= lastVideoTimestamp) relative = lastVideoTimestamp + 1;

  // The NAL units from the first slice on, each without its start code (3 or 4 bytes) and
  // without trailing zero bytes.
  int units = 0;
  bool sliceSeen = false;
  bool tooMany = false;
  {
    // Each start code found ends the open unit at its first byte (s.code) and opens the next unit
    // just after it (s.unit); the last unit runs to the end of the frame.
    NalWalker walk(*frame);
    uint32_t unitStart = 0;
    bool open = false;
    auto closeUnit = [&](uint32_t end) {
      if (!open) return;
      open = false;
      while (end > unitStart && walk[end - 1] == 0) end--;
      if (end == unitStart) return;
      const uint8_t type = walk[unitStart] & 0x1F;
      if (!sliceSeen && type != 1 && type != 5) return;  // parameter sets, SEI, delimiter
      sliceSeen = true;
      // Beyond kMaxUnits the frame is refused whole rather than cut short.
      if (units == kMaxUnits) {
        tooMany = true;
        return;
      }
      unitOffsets[units] = unitStart;
      unitSizes[units] = end - unitStart;
      units++;
    };
    for (nal_start_t s; walk.next(s);) {
      closeUnit(s.code);
      unitStart = s.unit;
      open = true;
    }
    closeUnit(size);
  }
  // Logged once until a key frame is written again, after which the stream waits for a key frame.
  if (units == 0 || tooMany) {
    if (!badFrameLogged) {
      if (tooMany) {
        ENC_LOG(LOG_LEVEL_ERROR, 0, "Video frame with more than %d NAL units refused", kMaxUnits);
      } else {
        ENC_LOG(LOG_LEVEL_ERROR, 0, "Video frame without a slice refused (%u bytes)", size);
      }
      badFrameLogged = true;
    }
    awaitKeyFrame = true;
    return DropFrame(congestion);
  }

  if (key) {
    CheckCodecs(frame);
    if (videoConfigPending) {
      const nal_map_t* map = frame->nalMap;
      // A key frame without both sets cannot supply the sequence header; it is dropped with
      // scratchLevel in place of the caller's congestion.
      if (map == nullptr || map->spsLength < 5 || map->ppsLength < 5) return DropFrame(scratchLevel);
      if (!WriteVideoCodecBytes(frame, relative)) return DropFrame(congestion);
      if (LastWriteDropped()) return DropFrame(congestion);  // sent again with the next key frame
      videoConfigPending = false;
    }
  } else if (videoConfigPending) {
    // Inter frames cannot be decoded before the sequence header.
    return DropFrame(scratchLevel);
  } else if (awaitKeyFrame) {
    return DropFrame(congestion);
  }

  // For example, units of 1000 and 200 bytes give DataSize 5 + 1004 + 204 = 1213, a trailer of
  // 1224 and 1228 bytes written, plus the clock-sync tag on a key frame.
  uint32_t dataSize = 5;
  for (int i = 0; i < units; i++) dataSize += 4 + unitSizes[i];
  putTagHeader(videoHeader, kTagVideo, dataSize, relative);
  videoHeader[11] = key ? 0x17 : 0x27;
  videoHeader[12] = 0x01;  // AVC NAL units
  videoHeader[13] = videoHeader[14] = videoHeader[15] = 0;
  // The first unit's length sits at the end of videoHeader; each further unit uses its own
  // unitLengths entry, since all of them are read by the same gather write.
  put32(videoHeader + 16, unitSizes[0]);
  put32(videoTrailer, dataSize + 11);

  videoIovCount = 0;
  videoIov[videoIovCount++] = {videoHeader, sizeof(videoHeader)};
  AddFramePiece(frame, unitOffsets[0], unitSizes[0]);
  for (int i = 1; i < units; i++) {
    put32(unitLengths[i], unitSizes[i]);
    videoIov[videoIovCount++] = {unitLengths[i], 4};
    AddFramePiece(frame, unitOffsets[i], unitSizes[i]);
  }
  videoIov[videoIovCount++] = {videoTrailer, sizeof(videoTrailer)};
  uint32_t total = dataSize + 15;

  // The clock-sync tag rides in the same write as its key frame.
  if (key && clockSyncTag.size() == kClockSyncSize) {
    uint8_t* sync = clockSyncTag.data();
    const uint32_t ts = static_cast<uint32_t>(relative);
    put24(sync + 4, ts);
    sync[7] = static_cast<uint8_t>(ts >> 24);
    putDouble(sync + kStreamClockAt, static_cast<double>(relative));
    putDouble(sync + kStreamClockBaseAt, static_cast<double>(firstTimestamp));
    putDouble(sync + kWallClockAt, static_cast<double>(kavo::utils::nowWallMs()));
    videoIov[videoIovCount++] = {sync, kClockSyncSize};
    total += kClockSyncSize;
  }

  Write(videoIov, videoIovCount, static_cast<int>(total), congestion);
  if (LastWriteDropped()) {
    awaitKeyFrame = true;  // the next inter frames would refer to a picture the peer never got
    return true;
  }
  // Only frames actually written move the time floor that repeated picture times are pushed past.
  lastVideoTimestamp = relative;
  if (key) {
    awaitKeyFrame = false;
    badFrameLogged = false;
  }
  return true;
}

bool FLVDestiantion::WriteAudioTag(uint8_t packetType, int64_t timestamp, const uint8_t* data, uint32_t length,
                                   unsigned char& congestion) {
  // For example, a 300-byte payload gives DataSize 302, a trailer of 313 and a 317-byte write.
  putTagHeader(audioHeader, kTagAudio, length + 2, timestamp);
  audioHeader[11] = 0xAF;  // AAC; FLV wants the rate, size and type bits set for it
  audioHeader[12] = packetType;
  put32(audioTrailer, length + 13);
  struct iovec iov[3] = {{audioHeader, sizeof(audioHeader)},
                         {const_cast<uint8_t*>(data), length},
                         {audioTrailer, sizeof(audioTrailer)}};
  return Write(iov, 3, static_cast<int>(length + 17), congestion);
}

bool FLVDestiantion::WriteAudioCodecBytes(const audio_frame_t* frame, int64_t timestamp) {
  const uint8_t* data;
  const uint8_t* header;
  uint32_t length;
  if (!adtsPayload(frame, data, length, header)) return false;
  // For example, header[2] = 0x50 and header[3] = 0x80 give profile 1, index 4 and channels 2,
  // hence config bytes (2 << 3) | 2 = 0x12 and (0 << 7) | (2 << 3) = 0x10.
  const uint8_t profile = header[2] >> 6;
  const uint8_t index = (header[2] >> 2) & 0x0F;
  const uint8_t channels = static_cast<uint8_t>(((header[2] & 1) << 2) | (header[3] >> 6));
  const uint8_t config[2] = {static_cast<uint8_t>(((profile + 1) << 3) | (index >> 1)),
                             static_cast<uint8_t>(((index & 1) << 7) | (channels << 3))};
  // Packet type 0 with scratchLevel; the caller learns of a drop through LastWriteDropped.
  return WriteAudioTag(0, timestamp, config, sizeof(config), scratchLevel);
}

bool FLVDestiantion::WriteAudioFrame(const audio_frame_t* frame, int64_t timestamp, unsigned char& congestion) {
  if (frame == nullptr) return true;
  int64_t relative = 0;
  if (!EnsureConnected(timestamp, relative)) return true;
  // Sound from before the stream's time zero: FLV has no earlier time, and at 0 it would play late
  // by as much. The frames after it keep their spacing.
  if (timestamp < firstTimestamp) return DropFrame(congestion);
  const uint8_t* data;
  const uint8_t* header;
  uint32_t length;
  if (!adtsPayload(frame, data, length, header)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid ADTS frame refused (%u bits)", frame->config.output_bits);
    return DropFrame(congestion);
  }
  if (audioConfigPending) {
    // Its result is not used, since adtsPayload already passed this frame above; a dropped write
    // leaves the config owed and the frame is dropped.
    WriteAudioCodecBytes(frame, relative);
    if (LastWriteDropped()) return DropFrame(congestion);
    audioConfigPending = false;
  }
  // Packet type 1 carries the raw AAC data.
  return WriteAudioTag(1, relative, data, length, congestion);
}

}  // namespace encoder
}  // namespace kavo
