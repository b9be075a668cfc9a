#pragma once
// AudioEncoder: the microphone through ALSA ("default", capture, mmap interleaved, S16_LE), its
// "Capture Volume" control, and the program's AAC encoder writing one ADTS frame per block.
//
//   AudioEncoder audio(settings);          // settings: the facade's document, "audio" node
//   if (audio.Open() && audio.StartEncode())
//     while (audio_frame_t* frame = audio.GetFrame()) ...;   // once per loop turn
//
// A block is 1024 sample frames (2048 in the SBR modes, where the AAC encoder takes twice as many
// per call). A block is encoded in place from the device's mmap area; only when the area wraps
// inside a block are its two parts copied into a staging buffer. GetFrame never waits and
// allocates nothing.
//
// Time: each frame carries the time base (CLOCK_MONOTONIC ms at which the sample counter starts)
// and its first sample's number; StartEncode and an overrun restart both; once a frame's counter
// passes 11 s the time base is taken from the clock again, less the frames still waiting in the
// device, so the drift between the microphone's clock and the system clock stays bounded. A new
// time base never stamps a frame at or before the one handed out last: where the clock's place
// lies earlier (a fast microphone), the frame goes 1 ms after it and the next frames are taken
// from the clock again until they reach its place. A frame also carries the coder's delay as a
// decoder gives it (per mode), so that its stamp is that of the sound a player plays from it.
//
// An overrun restarts the capture; a restart that fails (the recovery or the start) is tried again
// once a second until the sound comes back. A failure that repeats is logged when it starts and
// when it ends, with the count.
//
// The ALSA and AAC functions are bound from the program that loads the library; without them (or
// without the capture device, or its "Capture Volume" control) Open fails and the facade goes on
// without audio.
#include <time.h>

#include <cstdint>
#include <memory>

#include "kavo/encoder/encodersettings.h"
#include "kavo/encoder/frames.h"
#include "kavo/variant/variant.h"

// The ALSA handles, as the ALSA headers declare them.
typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_pcm_hw_params snd_pcm_hw_params_t;
typedef struct _snd_ctl snd_ctl_t;

namespace kavo {
namespace encoder {

class AudioEncoder {
 public:
  static constexpr uint32_t kBlockFrames = 1024;      // sample frames per AAC frame (AAC-LC)
  static constexpr uint32_t kSbrBlockFrames = 2048;   // per call in the SBR modes
  static constexpr uint32_t kMaxChannels = 2;
  static constexpr int64_t kReanchorSeconds = 11;
  static constexpr int64_t kRestartPaceMs = 1000;

  explicit AudioEncoder(EncoderSettings& settings);
  virtual ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  bool Open();
  bool StartEncode();
  bool StopEncode();
  // One encoded frame when a whole block is ready, else null (also after an overrun, whose
  // recovery restarts the capture).
  audio_frame_t* GetFrame();
  // Capture volume in percent; negative: not set (nothing happens, true). 0 mutes the input.
  bool UpdateVolume(int8_t percent);
  bool SaveDefaults();
  bool ResetToDefaults();
  uint32_t GetBandwidth();
  void ResetTimebase();
  void CloseMixer();
  void Close();
  bool SetupPCM();
  bool SetupAAC();

  // For tests and the facade's checks.
  const audio_frame_t& Frame() const { return frame; }
  bool IsMuted() const { return muted; }
  uint32_t BlockFrames() const { return blockFrames; }

 private:
  bool bound() const;
  // Hands the next block to the encoder: in place, or staged when the area wraps. False when a
  // mapping call failed (logged).
  bool EncodeBlock();
  // Recovery and start of the capture after an overrun or a failed restart; false when either failed.
  bool Restart();
  // The time base of the frame just read: never at or before the last frame handed out.
  void KeepStampsRising();
  // A failure of `call`: logged when it starts an episode or differs from the episode's last one.
  void Failed(const char* call, int rc);
  // The end of a failure episode: logged with its count.
  void WorksAgain();
  static int64_t MonotonicMs();

  EncoderSettings* settings;
  snd_ctl_t* mixer = nullptr;
  snd_pcm_t* pcm = nullptr;
  snd_pcm_hw_params_t* hwParams = nullptr;
  audio_frame_t frame{};
  uint32_t channels = 0;
  std::unique_ptr<uint8_t[]> memoryBlock;
  kavo::variant::Variant savedDefaults;
  bool muted = false;
  uint32_t blockFrames = kBlockFrames;
  // The silent input and the block that wrapped: room for 2048 frames of two channels each.
  int16_t silence[kSbrBlockFrames * kMaxChannels] = {};
  int16_t staging[kSbrBlockFrames * kMaxChannels] = {};
  // The capture stopped after a failed recovery or start: retried once lastRestartAttempt is a
  // second old.
  bool restartPending = false;
  struct timespec lastRestartAttempt = {};
  // The failure episode: its last call and code, and how many failures it has seen.
  const char* failingCall = nullptr;
  int failingCode = 0;
  uint32_t failures = 0;
  // The stamp (ms) of the last frame handed out, when there was one since Open.
  bool stamped = false;
  int64_t lastStampMs = 0;
  // The frames are stamped ahead of the clock: take each from the clock again until it is reached.
  bool reanchorPending = false;
};

}  // namespace encoder
}  // namespace kavo
