// VideoEncoder: programming the video DSP (input, limits, buffers, streams, preview, start and
// stop, key frames) and reading frames with the corrupt-frame recovery.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kavo/encoder/basecontainer.h"
#include "kavo/encoder/videoencoder.h"
#include "kavo/ipc/ipc.h"
#include "kavo/ipc/messages/analyticsinterrupt.h"
#include "kavo/ipc/messages/baserequestmessage.h"
#include "kavo/os/device.h"
#include "kavo/utils/clock.h"
#include "videoencoder_internal.h"

namespace kavo {
namespace encoder {

using detail::StreamState;
using kavo::os::devIoctl;
using kavo::variant::Variant;
using kavo::variant::VariantType;

// Runs one driver request through devIoctl and, on a negative result, logs the request's own name
// with errno and returns false from the enclosing function. It can only be used in functions that
// return bool, and each failing request ends that function at once. The do/while(0) wrapper lets
// the macro stand as a single statement after an if.
#define IAV_REQUEST(request, arg)                                \
  do {                                                           \
    if (devIoctl(iavFd, request, arg) < 0) {                     \
      ENC_LOG(LOG_LEVEL_ERROR, errno, #request " failed");       \
      return false;                                              \
    }                                                            \
  } while (0)

namespace {

// Index i here names the node that streamNode returns for the same i, so the two must stay in the
// same order. Indexes 0 to 2 are the H.264 nodes and index 3 is the MJPEG node.
const char* const kStreamNodes[] = {"video1", "video2", "video3", "mjpg"};

// Indexes 0, 1 and 2 select video1, video2 and video3; any other index, 3 included, falls through
// to mjpg.
Variant& streamNode(EncoderSettings& settings, unsigned index) {
  auto video = settings.video();
  switch (index) {
    case 0: return video.video1();
    case 1: return video.video2();
    case 2: return video.video3();
    default: return video.mjpg();
  }
}

// Holds a source's info together with the result of checking its default mode, so that the widest
// source can be chosen once every source has been read.
struct kept_source_t {
  iav_vin_source_info_t info;
  amba_vin_source_mode_info mode;
};

}  // namespace

// Walks every VIN source and checks its default mode, keeping only sources that are supported and
// have a frame period. It then keeps the widest of them, maps the bitstream ring and reads the
// chip's capacity, all of which ValidateSettings, SetVIN and GetFrame rely on later.
bool VideoEncoder::GetMaxCapabilities() {
  int32_t count = 0;
  IAV_REQUEST(IAV_IOC_VIN_GET_SOURCE_NUM, &count);
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "VIN count: %d:", count);
  std::map<int32_t, kept_source_t> kept;
  // Each pass makes source i the current one, so after the loop the last source is current; SetVIN
  // must select vinSource.sourceId again before programming the mode.
  for (int32_t i = 0; i < count; ++i) {
    int32_t source = i;
    IAV_REQUEST(IAV_IOC_VIN_SET_CURRENT_SRC, &source);
    kept_source_t entry{};
    IAV_REQUEST(IAV_IOC_VIN_SRC_GET_INFO, &entry.info);
    // The fps table is a stack buffer of 256 entries, and fps_table_size is set to match it so the
    // driver writes no further than the buffer.
    uint32_t fpsTable[256] = {};
    entry.mode.mode = entry.info.default_mode;
    entry.mode.fps_table = fpsTable;
    entry.mode.fps_table_size = 256;
    IAV_REQUEST(IAV_IOC_VIN_SRC_CHECK_VIDEO_MODE, &entry.mode);
    entry.mode.fps_table = nullptr;  // the table lives only for the request
    entry.mode.fps_table_size = 0;
    // A mode without a frame period has no frame rate to run at.
    if (entry.mode.is_supported == 0 || entry.mode.frame_rate == 0) continue;
    // The name is cut at its last byte so that the %s in the log below always finds a terminator.
    entry.info.name[sizeof(entry.info.name) - 1] = '\0';
    kept[i] = entry;
    ENC_LOG(LOG_LEVEL_DEBUG, 0,
            "\t%d. name: %s; id: %d; adapterId: %d; devType: %u; sensorId: %d; defaultMode: 0x%04x; channelsCount: %u; "
            "curentChannel: %u; res: %ux%u",
            i + 1, entry.info.name, entry.info.id, entry.info.adapter_id, entry.info.dev_type, entry.info.sensor_id,
            entry.info.default_mode & 0xFFFFu, entry.info.total_channel_num, entry.info.active_channel_id,
            entry.mode.width, entry.mode.height);
  }
  // When no source passes the checks, the function returns before vinSource or chipCapacity is
  // touched.
  if (kept.empty()) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "No supported modes detected for VIN");
    return false;
  }
  // The choice starts from zero width, and the strict > keeps the lowest source index among equal
  // widths. For example, sources 1280, 1920 and 1920 wide leave source 1 chosen.
  vinSource = vin_source_t{};
  chipCapacity = 0;
  for (const auto& source : kept) {
    if (source.second.mode.width > vinSource.mode.width) {
      vinSource.sourceId = source.first;
      vinSource.mode = source.second.mode;
      // frame_rate is a period, so dividing the clock by it gives frames per second. The result is
      // truncated to 8 bits and later serves as the denominator in SetFrameRate.
      vinSource.fps = static_cast<uint8_t>(IAV_FRAME_RATE_CLOCK / source.second.mode.frame_rate);
    }
  }
  // GetFrame checks every frame's size against this ring length before it reads any bytes of the
  // frame.
  iav_mmap_info_t ring{};
  IAV_REQUEST(IAV_IOC_MAP_BSB, &ring);
  frame.ringBase = ring.addr;
  frame.ringSize = ring.length;
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "DMA on circular buffer of %d bytes at address %p", static_cast<int>(ring.length),
          static_cast<void*>(ring.addr));
  int32_t chipId = 0;
  IAV_REQUEST(IAV_IOC_GET_CHIP_ID_EX, &chipId);
  // The chip id is turned into a row of the chips table by detail::chipRow, and that row supplies
  // both the name and the capacity that ValidateSettings compares against.
  const chip_info_t& row = chips[detail::chipRow(chipId)];
  chipCapacity = row.capability;
  ENC_LOG(LOG_LEVEL_INFO, 0, "%s chip detected capable of %uMbps", row.name, row.capability);
  return true;
}

// Copies each enabled node into streams in the fixed order video1, video2, video3, mjpg, and
// clamps their sizes and rates. It sums their cost and fails once the sum passes capacity, then
// normalises the H.264 GOP settings and writes each entry back into the video settings. An entry
// written back before a later stream fails stays written.
bool VideoEncoder::ValidateSettings(EncoderSettings& settings, Variant& streams, unsigned int maxWidth,
                                    unsigned int maxHeight, unsigned int maxFps, unsigned int capacity) {
  auto video = settings.video();
  // When audio is enabled, its sample rate is copied into the video settings; this happens before
  // any stream is checked.
  if (settings.audio().enabled()) video.audioSampleRate(settings.audio().sampleRate());
  const bool lowDelay = video.lowDelay();
  streams = Variant(VariantType::Array);
  for (unsigned i = 0; i < 4; ++i) {
    Variant& node = streamNode(settings, i);
    if (!BaseEncoderSettingsRef(node).enabled()) continue;
    // Each enabled node gets a new entry in streams that starts as a copy of the node and carries
    // its name from kStreamNodes.
    Variant& entry = streams[-1];
    entry = node;
    entry["name"] = kStreamNodes[i];
    // A node read without normalisation still gets its class's type.
    if (i < 3) {
      H264VideoEncoderSettingsRef(entry).type();
    } else {
      MJPGVideoEncoderSettingsRef(entry).type();
    }
  }
  // If no stream is enabled, validation fails.
  if (streams.NumericKeysCount() == 0) return false;

  uint32_t total = 0;
  unsigned position = 0;
  for (auto it = streams.num_begin(); it != streams.num_end(); ++it, ++position) {
    Variant& entry = it->second;
    // Width is bounded from 160 and height from 120, each up to the VIN's size; fps is bounded
    // from 1 up to maxFps, with maxFps / 2 given as its fallback.
    entry.ValidateNumeric("width", 160, maxWidth, maxWidth, true)
        .ValidateNumeric("height", 120, maxHeight, maxHeight, true)
        .ValidateNumeric("fps", 1, maxFps, maxFps / 2, true);
    const StreamState state(entry);
    const uint32_t w = state.width();
    const uint32_t h = state.height();
    uint32_t fps = state.fps();
    // The cost is fps times the number of 16x16 macroblocks, with each side rounded up to 16. For
    // example, 1920x1080@30 becomes 1920x1088, which is 120 x 68 = 8160 blocks, times 30 = 244800.
    // Because the total grows in stream order, a later stream is the one that fails when capacity
    // runs out.
    const uint32_t need = fps * ((((w + 15) & ~15u) * ((h + 15) & ~15u)) >> 8);
    total += need;
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "Encoding %ux%u@%u requires %uMbps out of %u", w, h, fps, need, capacity);
    if (capacity < total) {
      ENC_LOG(LOG_LEVEL_ERROR, 0, "Mbps exceeded: wanted: %u; max: %u", total, capacity);
      return false;
    }
    if (state.type() == "h264") {
      // Only the first stream, and only when low delay is off, may use B frames (M up to 3) and
      // GOP models other than 0. This matches the per-stream stream_max_GOP_M limits set in
      // SetResourceLimits.
      const bool restricted = lowDelay || position > 0;
      uint32_t maxM;
      if (restricted) {
        entry.ValidateNumeric("gopModel", 0, 0, 0, true);
        maxM = 1;
      } else {
        entry.ValidateNumeric("gopModel", 0, 4, 0, true);
        maxM = 3;
      }
      // N must be at least 3, and maxFps / 2 is given as its fallback.
      entry.ValidateNumeric("N", 3, 4294967295LL, maxFps / 2, false);
      const uint32_t gopModel = state.gopModel();
      uint32_t M = state.M();
      // Models 0, 6 and 7 keep a given M when it lies in 1..maxM and otherwise take maxM; every
      // other model gets M = 2 when B frames are allowed and M = 1 when they are not. For example,
      // model 0 with M = 5 on an unrestricted stream gives 3.
      if (gopModel == 0 || gopModel == 6 || gopModel == 7) {
        if (M < 1 || M > maxM) M = maxM;
      } else {
        M = maxM == 3 ? 2 : 1;
      }
      uint32_t N = state.N();
      // An N of 3 or less, including the minimum that the check above allows, becomes 30.
      if (N <= 3) N = 30;
      // N is rounded down to a multiple of M, so that N = 31 with M = 3 becomes 30, while N = 32
      // with M = 2 stays 32.
      N = (N / M) * M;
      // The frame rate is recomputed from the final N and stored back as 8 bits.
      fps = ComputeFPS(fps, N, fps);
      entry["fps"] = static_cast<uint8_t>(fps);
      // Divisors in ascending order, found in O(sqrt(N)) steps: N may be any 32-bit value.
      std::vector<uint32_t> small;
      // d is 64-bit so that d * d cannot overflow when N is near 2^32.
      for (uint64_t d = 1; d * d <= N; ++d)
        if (N % d == 0) small.push_back(static_cast<uint32_t>(d));
      Variant& valid = entry["validFpsValues"];
      valid = Variant(VariantType::Array);
      for (uint32_t d : small) valid[-1] = d;
      // The pass in reverse adds each small divisor's partner, giving an ascending list and
      // skipping an exact square root. For example, N = 30 collects 1, 2, 3, 5 and then adds 6,
      // 10, 15, 30; N = 16 collects 1, 2, 4 and then adds only 8 and 16.
      for (size_t k = small.size(); k-- > 0;)
        if (N / small[k] != small[k]) valid[-1] = N / small[k];
      entry["M"] = static_cast<uint16_t>(M);
      entry["N"] = static_cast<uint16_t>(N);
      entry["idrInterval"] = entry["idrInterval"].AsUInt8();
      entry["gopModel"] = static_cast<uint8_t>(gopModel);
      // The VBR minimum is fixed at 16384 whatever was configured, the same value SetBitRate
      // sends.
      entry["bitRateVbrMin"] = static_cast<uint32_t>(16384);
    }
    // maxFps is stored for MJPEG too, where it is simply the validated fps.
    entry["maxFps"] = fps;
    // The normalised entry replaces the setting of the same name, so the settings now hold the
    // validated values.
    video[state.name()] = entry;
  }
  ENC_LOG(LOG_LEVEL_INFO, 0, "Setup is using %uMbps out of %uMbps", total, capacity);
  return true;
}

// Selects the chosen source again, because GetMaxCapabilities left the last one enumerated as
// current, then sets its mode and frame rate. It then numbers at most four streams in order,
// giving each a streamId bit (1, 2, 4, 8), a source buffer equal to its ordinal, and an entry in
// sourceSizes.
bool VideoEncoder::SetVIN() {
  int32_t source = vinSource.sourceId;
  IAV_REQUEST(IAV_IOC_VIN_SET_CURRENT_SRC, &source);
  IAV_REQUEST(IAV_IOC_VIN_SRC_SET_VIDEO_MODE, uintptr_t{vinSource.mode.mode});
  IAV_REQUEST(IAV_IOC_VIN_SRC_SET_FRAME_RATE, uintptr_t{vinSource.mode.frame_rate});
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "VIN is now configured in mode 0x%04x as %ux%u@%u with id %d",
          vinSource.mode.mode & 0xFFFFu, vinSource.mode.width, vinSource.mode.height, vinSource.fps,
          vinSource.sourceId);
  int ordinal = 0;
  for (auto it = streams.num_begin(); it != streams.num_end() && ordinal < 4; ++it, ++ordinal) {
    Variant& entry = it->second;
    const StreamState state(entry);
    entry["streamOrdinal"] = ordinal;
    entry["streamId"] = static_cast<uint8_t>(1u << ordinal);
    entry["sourceId"] = ordinal;
    sourceSizes[ordinal] = source_size_t{static_cast<uint16_t>(state.width()), static_cast<uint16_t>(state.height())};
  }
  return true;
}

// Reads the driver's limits and changes only the per-stream sizes, the GOP limits and a few global
// values before writing them back. Any field not set here keeps the driver's value.
bool VideoEncoder::SetResourceLimits() {
  const bool lowDelay = settings.video().lowDelay();
  iav_system_resource_setup_ex_s limits{};
  IAV_REQUEST(IAV_IOC_GET_SYSTEM_RESOURCE_LIMIT_EX, &limits);
  // The eight max fields starting at main_source_buffer_max_width are treated as four width/height
  // pairs, main first and fourth last, which is the order that DumpResourcesLimits lists them in.
  uint16_t* maxSizes = &limits.main_source_buffer_max_width;
  for (unsigned k = 0; k < 4; ++k) {
    maxSizes[2 * k] = sourceSizes[k].width;
    maxSizes[2 * k + 1] = sourceSizes[k].height;
    limits.stream_max_encode_size[k] = iav_encode_size_t{sourceSizes[k].width, sourceSizes[k].height};
    // Only stream 0 may reach M = 3, and only without low delay, matching the maxM chosen in
    // ValidateSettings.
    limits.stream_max_GOP_M[k] = k == 0 ? (lowDelay ? 1 : 3) : 1;
    limits.stream_max_GOP_N[k] = 255;
  }
  limits.MCTF_possible = 1;
  limits.max_num_encode_streams = 4;
  limits.max_num_cap_sources = 4;
  limits.cavlc_max_bitrate = 2000000;
  IAV_REQUEST(IAV_IOC_SET_SYSTEM_RESOURCE_LIMIT_EX, &limits);
  iav_system_setup_info_ex_t setup{};
  // The setup is read first so that the fields not assigned below keep the driver's values.
  IAV_REQUEST(IAV_IOC_GET_SYSTEM_SETUP_INFO_EX, &setup);
  setup.field0 = 1;
  setup.field2 = 1;
  setup.field4 = 1;
  setup.byte6 = 1;
  setup.field8 = 0;
  IAV_REQUEST(IAV_IOC_SET_SYSTEM_SETUP_INFO_EX, &setup);
  return true;
}

// The main buffer is always on, and the second, third and fourth buffers are turned on only when
// that many streams exist; for example, two streams give {1, 1, 0, 0}. Each sub-buffer used gets
// its stream's size and takes the main buffer's size as its input.
bool VideoEncoder::SetSourceBuffers() {
  const size_t n = streams.NumericKeysCount();
  iav_source_buffer_type_all_ex_t types{1, n >= 2 ? 1u : 0u, n >= 3 ? 1u : 0u, n >= 4 ? 1u : 0u};
  IAV_REQUEST(IAV_IOC_SET_SOURCE_BUFFER_TYPE_ALL_EX, &types);
  iav_source_buffer_format_all_ex_t formats{};
  formats.main_width = sourceSizes[0].width;
  formats.main_height = sourceSizes[0].height;
  iav_sub_buffer_format_t* subs[3] = {&formats.second, &formats.third, &formats.fourth};
  for (size_t k = 1; k < n && k < 4; ++k) {
    subs[k - 1]->width = sourceSizes[k].width;
    subs[k - 1]->height = sourceSizes[k].height;
    subs[k - 1]->input_width = sourceSizes[0].width;
    subs[k - 1]->input_height = sourceSizes[0].height;
  }
  IAV_REQUEST(IAV_IOC_SET_SOURCE_BUFFER_FORMAT_ALL_EX, &formats);
  return true;
}

// Sets the stream's frame rate first, which also tells its container that the codecs changed, and
// then sets its encode format. MJPEG stops there. H.264 goes on to set the bitrate and then the
// GOP, flip and AU settings, as a read-modify-write of the driver's config.
bool VideoEncoder::SetEncoding(Variant& stream) {
  H264VideoEncoderSettingsRef node(stream);
  const StreamState state(stream);
  const unsigned int streamId = state.streamId();
  const uint8_t fps = node.fps();
  if (!SetFrameRate(streamId, fps)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to setup framerate");
    return false;
  }
  const std::string type = state.type();
  const bool h264 = type == "h264";
  const uint32_t width = state.width();
  const uint32_t height = state.height();
  iav_encode_format_ex_t format{};
  format.id = streamId;
  format.encode_type = h264 ? IAV_ENCODE_H264 : IAV_ENCODE_MJPEG;
  format.source = static_cast<uint8_t>(state.sourceId());
  format.encode_width = static_cast<uint16_t>(width);
  format.encode_height = static_cast<uint16_t>(height);
  IAV_REQUEST(IAV_IOC_SET_ENCODE_FORMAT_EX, &format);
  if (!h264) {
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "%s %ux%u@%u encoding configured", type.c_str(), width, height, fps);
    return true;
  }
  if (!SetBitRate(streamId, node.isCbr() ? IAV_CBR : IAV_VBR, node.bitRateVbrMin(), node.bitRateCbrAvg(),
                  node.bitRateVbrMax())) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Unable to setup bitrate");
    return false;
  }
  iav_h264_config_ex_s config{};
  config.id = streamId;
  // The config is read first so that every field not assigned below keeps the driver's value.
  IAV_REQUEST(IAV_IOC_GET_H264_CONFIG_EX, &config);
  config.M = static_cast<uint16_t>(state.M());
  config.N = static_cast<uint16_t>(state.N());
  config.idr_interval = static_cast<uint8_t>(state.idrInterval());
  config.gop_model = static_cast<uint8_t>(state.gopModel());
  config.vflip = node.verticalFlip() ? 1 : 0;
  config.hflip = node.horizontalFlip() ? 1 : 0;
  config.au_type = 0;
  IAV_REQUEST(IAV_IOC_SET_H264_CONFIG_EX, &config);
  config = iav_h264_config_ex_s{};
  config.id = streamId;
  IAV_REQUEST(IAV_IOC_GET_H264_CONFIG_EX, &config);
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "%s %ux%u@%u encoding configured", type.c_str(), width, height, fps);
  return true;
}

// The stream runs at fps out of the VIN's rate; for example, 15 over 30 halves it. Afterwards the
// container at the stream's ordinal is told of the change. A stream with no container, or a
// streamId that matches no stream, still counts as success.
bool VideoEncoder::SetFrameRate(unsigned int streamId, unsigned char fps) {
  iav_change_framerate_factor_ex_t factor{};
  factor.id = streamId;
  factor.ratio_numerator = fps;
  factor.ratio_denominator = vinSource.fps;
  IAV_REQUEST(IAV_IOC_CHANGE_FRAMERATE_FACTOR_EX, &factor);
  iav_change_gop_ex_t gop{streamId, fps, 1};
  IAV_REQUEST(IAV_IOC_CHANGE_GOP_EX, &gop);
  for (auto it = streams.num_begin(); it != streams.num_end(); ++it) {
    const StreamState state(it->second);
    if (state.streamId() != streamId) continue;
    BaseContainer* container = containers[static_cast<int>(state.ordinal())];
    return container == nullptr || container->SignalCodecsChanged();
  }
  return true;
}

// The minimum argument is unused; the request carries the fixed value 16384 alongside the mode,
// the average and the maximum.
bool VideoEncoder::SetBitRate(unsigned int streamId, iav_rate_control_mode mode, unsigned int /*minimum*/,
                              unsigned int average, unsigned int maximum) {
  iav_bitrate_ex_t rate{streamId, mode, average, 16384, maximum};
  IAV_REQUEST(IAV_IOC_SET_BITRATE_EX, &rate);
  return true;
}

// Preview is enabled before the audio clock is set; the same order is repeated by RestartStreams.
bool VideoEncoder::EnterPreview() {
  IAV_REQUEST(IAV_IOC_ENABLE_PREVIEW, uintptr_t{0});
  IAV_REQUEST(IAV_IOC_SET_AUDIO_CLK_FREQ_EX, uintptr_t{audioClockHz});
  ENC_LOG(LOG_LEVEL_DEBUG, 0, "Audio sampling rate is %uHz for video synchronization", audioClockHz);
  return true;
}

// The request is chosen at run time, so IAV_REQUEST is not used; the log keeps the same text the
// macro would print. The first failure stops the loop, and any streams after it are left as they
// were.
bool VideoEncoder::StartStopEncoding(bool start) {
  for (auto it = streams.num_begin(); it != streams.num_end(); ++it) {
    const uintptr_t streamId = StreamState(it->second).streamId();
    if (devIoctl(iavFd, start ? IAV_IOC_START_ENCODE_EX : IAV_IOC_STOP_ENCODE_EX, streamId) < 0) {
      ENC_LOG(LOG_LEVEL_ERROR, errno, "start ? IAV_IOC_START_ENCODE_EX : IAV_IOC_STOP_ENCODE_EX failed");
      return false;
    }
  }
  return true;
}

// Each stream is asked for a key frame in order, and the first failure ends the call with false.
bool VideoEncoder::ForceIDR() {
  for (auto it = streams.num_begin(); it != streams.num_end(); ++it) {
    const uintptr_t streamId = StreamState(it->second).streamId();
    IAV_REQUEST(IAV_IOC_FORCE_IDR_EX, streamId);
  }
  return true;
}

// Values of several field types are widened to long long so that every format in the table can use
// %lld.
void VideoEncoder::DumpResourcesLimits(const iav_system_resource_setup_ex_s& r) {
  struct Field {
    const char* format;
    long long value;
  };
  const Field fields[] = {
      {"main_source_buffer_max_width: %lld", r.main_source_buffer_max_width},
      {"main_source_buffer_max_height: %lld", r.main_source_buffer_max_height},
      {"second_source_buffer_max_width: %lld", r.second_source_buffer_max_width},
      {"second_source_buffer_max_height: %lld", r.second_source_buffer_max_height},
      {"third_source_buffer_max_width: %lld", r.third_source_buffer_max_width},
      {"third_source_buffer_max_height: %lld", r.third_source_buffer_max_height},
      {"fourth_source_buffer_max_width: %lld", r.fourth_source_buffer_max_width},
      {"fourth_source_buffer_max_height: %lld", r.fourth_source_buffer_max_height},
      {"vout_max_width: %lld", r.vout_max_width},
      {"vout_max_height: %lld", r.vout_max_height},
      {"MCTF_possible: %lld", r.MCTF_possible},
      {"max_num_encode_streams: %lld", r.max_num_encode_streams},
      {"max_num_cap_sources: %lld", r.max_num_cap_sources},
      {"total_memory_size: %lld", r.total_memory_size},
      {"cavlc_max_bitrate: %lld", r.cavlc_max_bitrate},
      {"encode_mode: %lld", r.encode_mode},
      {"rotate_possible: %lld", r.rotate_possible},
      {"hdr_exposures_num: %lld", r.hdr_exposures_num},
      {"oversampling_disable: %lld", r.oversampling_disable},
      {"hd_sdi_mode: %lld", r.hd_sdi_mode},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The format strings come from the table rather than from literals, which is why the warning is
  // turned off for this line only.
  for (const Field& f : fields) ENC_LOG(LOG_LEVEL_DEBUG, 0, f.format, f.value);
#pragma GCC diagnostic pop
  // The per-stream arrays are printed for eight entries, although SetResourceLimits fills only the
  // first four.
  for (int k = 0; k < 8; ++k) {
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "stream_max_GOP_M[%d]: %llx", k,
            static_cast<unsigned long long>(r.stream_max_GOP_M[k]));
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "stream_max_GOP_N[%d]: %llx", k,
            static_cast<unsigned long long>(r.stream_max_GOP_N[k]));
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "stream_max_advanced_quality_model[%d]: %llx", k,
            static_cast<unsigned long long>(r.stream_max_advanced_quality_model[k]));
    ENC_LOG(LOG_LEVEL_DEBUG, 0, "stream_max_encode_size[%d]: %llux%llu", k,
            static_cast<unsigned long long>(r.stream_max_encode_size[k].width),
            static_cast<unsigned long long>(r.stream_max_encode_size[k].height));
  }
}

// Copies the H.264 config into a map keyed by field name, with nested arrays for qp_delta and
// reserved; the narrow fields are cast to uint8_t before they are stored.
Variant VideoEncoder::DumpH264Config(const iav_h264_config_ex_s& c) {
  Variant m(VariantType::Map);
  m["id"] = c.id;
  m["average_bitrate"] = c.average_bitrate;
  m["pic_info.ar_x"] = c.pic_info.ar_x;
  m["pic_info.ar_y"] = c.pic_info.ar_y;
  m["pic_info.frame_mode"] = c.pic_info.frame_mode;
  m["pic_info.rate"] = c.pic_info.rate;
  m["pic_info.scale"] = c.pic_info.scale;
  m["pic_info.width"] = c.pic_info.width;
  m["pic_info.height"] = c.pic_info.height;
  m["M"] = c.M;
  m["N"] = c.N;
  m["idr_interval"] = c.idr_interval;
  m["gop_model"] = c.gop_model;
  m["bitrate_control"] = c.bitrate_control;
  m["slice_alpha_c0_offset_div2"] = c.slice_alpha_c0_offset_div2;
  m["slice_beta_offset_div2"] = c.slice_beta_offset_div2;
  m["deblocking_filter_enable"] = c.deblocking_filter_enable;
  m["entropy_codec"] = c.entropy_codec;
  m["force_intlc_tb_iframe"] = c.force_intlc_tb_iframe;
  m["allow_i_adv"] = c.allow_i_adv;
  m["cpb_buf_idc"] = c.cpb_buf_idc;
  m["en_panic_rc"] = static_cast<uint8_t>(c.en_panic_rc);
  m["cpb_cmp_idc"] = static_cast<uint8_t>(c.cpb_cmp_idc);
  m["fast_rc_idc"] = static_cast<uint8_t>(c.fast_rc_idc);
  m["hflip"] = static_cast<uint8_t>(c.hflip);
  m["vflip"] = static_cast<uint8_t>(c.vflip);
  m["rotate_clockwise"] = static_cast<uint8_t>(c.rotate_clockwise);
  m["chroma_format"] = static_cast<uint8_t>(c.chroma_format);
  m["high_profile"] = static_cast<uint8_t>(c.high_profile);
  m["reserved2"] = static_cast<uint8_t>(c.reserved2);
  m["qp_min_on_I"] = c.qp_min_on_I;
  m["qp_max_on_I"] = c.qp_max_on_I;
  m["qp_min_on_P"] = c.qp_min_on_P;
  m["qp_max_on_P"] = c.qp_max_on_P;
  m["qp_min_on_B"] = c.qp_min_on_B;
  m["qp_max_on_B"] = c.qp_max_on_B;
  m["i_qp_reduce"] = c.i_qp_reduce;
  m["p_qp_reduce"] = c.p_qp_reduce;
  m["adapt_qp"] = c.adapt_qp;
  m["skip_flag"] = c.skip_flag;
  m["intra_refresh_mb_rows"] = c.intra_refresh_mb_rows;
  m["au_type"] = c.au_type;
  m["cpb_user_size"] = c.cpb_user_size;
  Variant& delta = m["qp_delta"];
  delta = Variant(VariantType::Array);
  for (const auto& row : c.qp_delta) {
    Variant& r = delta[-1];
    r = Variant(VariantType::Array);
    for (int8_t v : row) r[-1] = v;
  }
  m["qp_roi_enable"] = c.qp_roi_enable;
  m["panic_div"] = c.panic_div;
  Variant& reserved = m["reserved"];
  reserved = Variant(VariantType::Array);
  for (uint8_t v : c.reserved) reserved[-1] = v;
  m["pic_size_control"] = c.pic_size_control;
  m["intrabias_P"] = c.intrabias_P;
  m["intrabias_B"] = c.intrabias_B;
  m["enable_scene_detect"] = c.enable_scene_detect;
  m["intra16x16_bias"] = c.intra16x16_bias;
  m["intra4x4_bias"] = c.intra4x4_bias;
  m["inter16x16_bias"] = c.inter16x16_bias;
  m["inter8x8_bias"] = c.inter8x8_bias;
  m["direct16x16_bias"] = c.direct16x16_bias;
  m["direct8x8_bias"] = c.direct8x8_bias;
  m["me_lambda_qp_offset"] = c.me_lambda_qp_offset;
  return m;
}

// ---- frames ---------------------------------------------------------------------------------------

bool VideoEncoder::StartsUnit(uint32_t offset, uint8_t type) const {
  // A unit starts with a start code at offset, and its type sits in the low 5 bits of byte offset
  // + 4; for example, 0x65 & 0x1F = 5, an IDR slice. The 64-bit sum stops offset + 5 from wrapping
  // near 2^32, and the < test keeps byte offset + 4 inside the frame.
  const FrameBytes bytes(frame);
  return static_cast<uint64_t>(offset) + 5 < frame.frameSize && bytes.startCode(offset) &&
         (bytes[offset + 4] & 0x1F) == type;
}

// A unit must be longer than its 4-byte start code and end before frameSize, besides starting with
// the expected type.
bool VideoEncoder::CheckUnit(uint32_t offset, uint32_t length, uint8_t type) const {
  return length > 4 && static_cast<uint64_t>(offset) + length < frame.frameSize && StartsUnit(offset, type);
}

// Tests whether a cached map still fits the current frame. An IDR frame needs SPS (7) and PPS (8);
// SEI (6) and AUD (9) are checked only when recorded. The slice must be type 5 for IDR frames and
// type 1 for other frames.
bool VideoEncoder::MapFitsFrame(const nal_map_t& map, bool idr) const {
  if (idr) {
    if (map.spsLength == 0 || map.ppsLength == 0) return false;
    if (!CheckUnit(map.spsOffset, map.spsLength, 7) || !CheckUnit(map.ppsOffset, map.ppsLength, 8)) return false;
  }
  if (map.seiLength != 0 && !CheckUnit(map.seiOffset, map.seiLength, 6)) return false;
  if (map.audLength != 0 && !CheckUnit(map.audOffset, map.audLength, 9)) return false;
  return StartsUnit(map.sliceOffset, idr ? 5 : 1);
}

// Refills the map from the current frame's bytes; GetFrame calls this only when the cached map no
// longer fits.
void VideoEncoder::ParseNALMap(nal_map_t& map) { parseNalMap(frame, map); }

// Reads the next frame from the driver, checks its size and stream index, passes it through the
// sequence check, and then finds its NAL units through the per-stream cached map. It returns
// nullptr whenever there is nothing to hand out.
video_frame_t* VideoEncoder::GetFrame() {
  iav_bitstream_desc_t& desc = frame.desc;
  for (;;) {
    if (devIoctl(iavFd, IAV_IOC_READ_BITSTREAM_EX, &desc) < 0) {
      // EAGAIN means no frame is ready yet, which is not an error.
      if (errno == EAGAIN) return nullptr;
      // Outside a pending restart, a read failure is logged and reported as no frame.
      if (!restartPending) {
        ENC_LOG(LOG_LEVEL_ERROR, errno, "IAV_IOC_READ_BITSTREAM_EX failed");
        return nullptr;
      }
      // Nothing encodes since a failed recovery: try again once a second, and meanwhile wait a
      // little as the driver's read would, so that the loop neither spins nor floods the log.
      if (kavo::utils::momentsDiffMs(lastRestartAttempt, kavo::utils::moment()) >= 1000) {
        RestartStreams();
      } else {
        usleep(10000);
      }
      return nullptr;
    }
    restartPending = false;  // frames come again: a failed check runs the recovery
    // A frame whose pts is not newer than the last one handed out is skipped by reading again.
    if (desc.pts > lastFrameTimestamp) break;
  }
  lastFrameTimestamp = desc.pts;
  // The frame size is frameInfo without its low 8 bits.
  frame.frameSize = desc.frameInfo >> 8;
  // The map is cleared first, so that a return below never leaves the previous frame's map
  // attached.
  frame.nalMap = nullptr;
  const uint32_t type = frame.pictureType();
  // Every reader of the frame indexes the ring and the per-stream tables with these; an empty
  // picture would replace the last one with an empty file.
  if (frame.frameSize > frame.ringSize || (frame.frameSize == 0 && type == IAV_PIC_TYPE_MJPEG)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid frame size %u in a ring of %u bytes", frame.frameSize, frame.ringSize);
    return nullptr;
  }
  // The index chooses one of the four per-stream NAL maps, so anything above 3 is refused.
  if (desc.streamIndex > 3) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Invalid stream index %u", desc.streamIndex);
    return nullptr;
  }
  // MJPEG frames have no NAL map and skip the sequence check.
  if (type == IAV_PIC_TYPE_MJPEG) return &frame;
  const bool idr = type == IAV_PIC_TYPE_IDR;
  // IDR and inter frames keep separate cached maps per stream, because their layouts differ (SPS
  // and PPS appear only on IDR frames).
  frame.nalMap = idr ? &idrNalMaps[desc.streamIndex] : &interNalMaps[desc.streamIndex];
  // A frame out of sequence or malformed restarts encoding and is dropped.
  if (!SkipInvalidFrame()) return nullptr;
  if (MapFitsFrame(*frame.nalMap, idr)) return &frame;
  ParseNALMap(*frame.nalMap);
  // A key frame is handed out only when the parse found its SPS.
  if (idr) return frame.nalMap->spsLength != 0 ? &frame : nullptr;
  // A frame between key frames is handed out when its new map finds its slice: dropping it
  // would break the picture of every frame up to the next key frame.
  return StartsUnit(frame.nalMap->sliceOffset, 1) ? &frame : nullptr;
}

namespace {

// Sends a request that names a function and a receiver and expects no answer; the caller does not
// wait for it.
void sendPlainRequest(const char* functionName, const char* to) {
  kavo::ipc::messages::BaseRequestMessage request;
  request.functionName(functionName);
  request.to(to);
  request.responseExpected(false);
  request.NormalizeFields();
  kavo::ipc::Ipc::GetInstance()->SendRequest(request);
}

}  // namespace

// Accepts a frame that follows the last one, whose queue counter is at most 150 ahead, and whose
// bytes start with a start code. Otherwise it restarts encoding on all streams. If that fails, it
// interrupts analytics and rebuilds the input through RestartStreams. Either way the frame is
// dropped.
bool VideoEncoder::SkipInvalidFrame() {
  const iav_bitstream_desc_t& desc = frame.desc;
  // A zero lastFrameNumber means counting starts over, so whatever number arrives next passes the
  // sequence test.
  if (lastFrameNumber == 0) lastFrameNumber = desc.frameNumber - 1;
  const bool sequence = desc.frameNumber == lastFrameNumber + 1;
  // The difference is taken as signed, so counters that wrap still compare correctly; a counter
  // behind the frame number gives a negative value, which passes.
  const bool queue = static_cast<int32_t>(desc.queueCounter - desc.frameNumber) <= 150;
  const FrameBytes bytes(frame);
  const bool valid = frame.frameSize >= 4 && bytes.startCode(0);
  if (sequence && queue && valid) {
    lastFrameNumber = desc.frameNumber;
    return true;
  }
  ENC_LOG(LOG_LEVEL_ERROR, 0, "Encoding issues detected: frame sequence: %s; queue size: %s; valid frame: %s",
          sequence ? "OK" : "FAIL", queue ? "OK" : "FAIL", valid ? "OK" : "FAIL");
  // The stop's result is ignored; only whether the start succeeds decides the path taken.
  StartStopEncoding(false);
  if (StartStopEncoding(true)) {
    AdjustBitrates(true);
    // Resetting the count lets the first frame after the restart pass the sequence test.
    lastFrameNumber = 0;
    return false;
  }
  ENC_LOG(LOG_LEVEL_ERROR, 0, "Start Encoding Failed!");
  kavo::ipc::Ipc* ipc = kavo::ipc::Ipc::GetInstance();
  {
    kavo::ipc::messages::AnalyticsInterrupt interrupt;
    interrupt.from("kavo_streamer");
    interrupt.to("kavo_analytics");
    interrupt.interruptTimeoutMs(10000);
    interrupt.reason("Corrupt video frame");
    interrupt.responseExpected(false);
    ipc->SendRequest(interrupt);
  }
  kavo::utils::sleepMs(1000);  // analytics lets go of the frames before the input goes
  RestartStreams();
  return false;
}

// Reprograms the VIN, enters preview and starts every stream, and on success tells the OSD and ISP
// services to reload. restartPending is set first, so any failure here leaves GetFrame retrying
// once a second.
void VideoEncoder::RestartStreams() {
  restartPending = true;
  lastRestartAttempt = kavo::utils::moment();
  if (!SetVIN() || !EnterPreview()) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Try to restart streamer Failed!!");
    return;
  }
  if (!StartStopEncoding(true)) {
    ENC_LOG(LOG_LEVEL_ERROR, 0, "Start Encoding still Failed!!");
    return;
  }
  restartPending = false;
  AdjustBitrates(true);
  // After a successful start, the OSD and then the four ISP requests are sent in this fixed order,
  // none waiting for an answer.
  sendPlainRequest("ReloadOsdSettings", "kavo_osd");
  sendPlainRequest("ReInitIsp", "kavo_ispserver");
  sendPlainRequest("ResetAllIspSettings", "kavo_ispserver");
  sendPlainRequest("ReloadIspSettings", "kavo_ispserver");
  sendPlainRequest("ChangeIspSettings", "kavo_ispserver");
  lastFrameNumber = 0;
}

}  // namespace encoder
}  // namespace kavo
