#include "kavo/encoder/mjpgcontainer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kavo/os/file.h"
#include "kavo/os/path.h"
#include "kavo/variant_utils/uri.h"
#include "encoderlog.h"

namespace kavo {
namespace encoder {

using kavo::variant::Variant;

namespace {

// Compared against the whole destination text; a list holding only this entry means no output at
// all.
const char kDevNull[] = "file:///dev/null";

}  // namespace

MJPGContainer::MJPGContainer(Encoder* owner) : BaseContainer(CONTAINER_MJPG, owner) {}

MJPGContainer::~MJPGContainer() { Close(); }

void MJPGContainer::Close() {
  // Drops the serializer and both destination lists, so Open and UpdateSettings always start from
  // nothing.
  avSerializer = kavo::ipc::messages::AVSerializer();
  files.clear();
  realFiles.clear();
  active = false;
}

bool MJPGContainer::Open(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo&) {
  // Open is also the settings update path, so old destinations are discarded before the new list
  // is read.
  Close();
  avSerializer = serializer;
  avSerializer.NormalizeFields();
  Variant list = avSerializer.destinations();
  list.IsArray(true);
  if (list.Size() == 1 && list.num_begin()->second == kDevNull) {
    active = false;
    return true;
  }
  active = true;
  for (auto it = list.num_begin(); it != list.num_end(); ++it) {
    if (!AddDestination(it->second)) {
      const std::string text = it->second.IsString() ? it->second.AsString() : it->second.ToString();
      ENC_LOG(LOG_LEVEL_WARNING, 0, "Invalid destination detected: %s", text.c_str());
    }
  }
  return !files.empty();
}

bool MJPGContainer::AddDestination(const Variant& element) {
  if (!element.IsString()) {
    const std::string text = element.ToString();
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid destination: %s", text.c_str());
    return false;
  }
  const std::string& text = element.AsString();
  // Accepted but adds no file. A list such as two /dev/null entries therefore passes every entry
  // yet ends with Open returning false, because files stays empty.
  if (text == kDevNull) {
    ENC_LOG(LOG_LEVEL_WARNING, 0, "destination node containing /dev/null and other entries as well");
    return true;
  }
  kavo::variant::URI uri;
  // No lookup: only a file is taken, and a silent name server would hold the encode loop.
  if (!kavo::variant::URI::FromString(text, false, uri)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to parse URI: %s", text.c_str());
    return false;
  }
  const std::string schema = uri.schema();
  if (schema != "file") {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "FLV doesn't support schema %s://", schema.c_str());
    return false;
  }
  const std::string path = uri.fullDocumentPath();
  // files and realFiles grow together, so one index names the same target in both; files keeps the
  // plain text used in log messages.
  files.emplace_back(path, path + ".tmp");
  realFiles.emplace_back(kavo::os::path(path), kavo::os::path(path + ".tmp"));
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "MJPG scheduled to `%s` file", path.c_str());
  return true;
}

bool MJPGContainer::UpdateSettings(kavo::ipc::messages::AVSerializer& serializer, const StreamInfo& info) {
  return Open(serializer, info);
}

bool MJPGContainer::WriteAudioFrame(const audio_frame_t*, unsigned char& congestion) {
  congestion = 0;
  return true;
}

bool MJPGContainer::WriteVideoFrame(const video_frame_t* frame, unsigned char& congestion) {
  congestion = 0;
  // An inactive container or a null frame is not treated as an error.
  if (!active || frame == nullptr) return true;
  // A frame with no ring, or one claiming more bytes than its ring holds, is logged and dropped
  // instead of failing the encoder.
  if (frame->ringBase == nullptr || frame->frameSize > frame->ringSize) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid picture: %u bytes in a ring of %u", frame->frameSize, frame->ringSize);
    return true;
  }
  int count = 1;
  // Filled and written through one pointer: GCC 12 under ThreadSanitizer took the member array for
  // its first field alone and warned of an over-read.
  struct iovec* const pieces = iov;
  pieces[0] = {const_cast<uint8_t*>(frame->firstPiece()), frame->firstPieceSize()};
  if (frame->secondPieceSize() != 0) {
    pieces[1] = {const_cast<uint8_t*>(frame->secondPiece()), frame->secondPieceSize()};
    count = 2;
  }
  for (size_t i = 0; i < realFiles.size(); i++) {
    const std::string& target = realFiles[i].first;
    const std::string& temporary = realFiles[i].second;
    // The temporary lies beside the picture, often in "/tmp": made anew, never through a link. A
    // refusal shows in the warning below, once a picture like any other failure.
    const int fd = kavo::os::openFileForWritingQuietly(temporary.c_str(), kavo::os::Write::kCreateNew, 0666);
    // A short write counts as failure, because the byte count returned by writev must equal
    // frameSize.
    bool ok = fd >= 0 && writev(fd, pieces, count) == static_cast<ssize_t>(frame->frameSize);
    if (fd >= 0 && close(fd) != 0) ok = false;
    // The rename happens only after a complete write and close, so a partial picture never
    // replaces the target.
    if (ok) ok = kavo::os::renameFile(temporary, target);
    if (!ok)
      ENC_LOG(LOG_LEVEL_WARNING, errno, "Unable to produce mjpg: `%s` -> `%s`", files[i].second.c_str(),
              files[i].first.c_str());
  }
  // Write failures only log, so one unwritable destination stops neither the other destinations
  // nor the encode.
  return true;
}

bool MJPGContainer::SignalCodecsChanged() { return true; }

// Returning false makes AdjustBitrates count these streams only in its total, never in the active
// figure.
bool MJPGContainer::IsNetworkActive() { return false; }

}  // namespace encoder
}  // namespace kavo
