// The A/V and analytics message classes: not-set marks, clamps, enumerations and views.
#include <gtest/gtest.h>

#include "document_cases.h"
#include "kavo/ipc/messages/analyticsinterrupt.h"
#include "kavo/ipc/messages/audiosettings.h"
#include "kavo/ipc/messages/avserializer.h"
#include "kavo/ipc/messages/baserequestmessage.h"
#include "kavo/ipc/messages/baseresponsemessage.h"
#include "kavo/ipc/messages/changeanalyticssettings.h"
#include "kavo/ipc/messages/changeispsettings.h"
#include "kavo/ipc/messages/changevideosettings.h"
#include "kavo/ipc/messages/eventstreamingstatus.h"
#include "kavo/ipc/messages/videosettings.h"

using namespace kavo::ipc::messages;
using kavo::test::FieldCase;
using kavo::test::json;
using kavo::test::normaliseAs;
using kavo::test::text;
using kavo::variant::Variant;

namespace {

// Builds the message class T from the document by wrapping it in BaseMessage first, then
// normalises it. The cast keeps only the object's Variant content, so the returned copy is the
// normalised document itself. The settings classes in classes() use normaliseAs instead.
template <class T>
Variant normaliseMessage(const Variant& doc) {
  // Message classes are built from a BaseMessage, not from a bare Variant, so the raw document is
  // wrapped here.
  T object{BaseMessage(doc)};
  // Normalisation is the step under test: it fills defaults, clamps values and forces the
  // envelope.
  object.NormalizeFields();
  // The returned copy is detached from object, so the caller can compare or normalise it again
  // without touching this local.
  return Variant(static_cast<const Variant&>(object));
}

// Maps each class name used in FieldCase and in the idempotence run to its normaliser. The
// function-local static builds the table once, on first call. FieldRules and
// NormalisingTwiceEqualsOnce share it.
const kavo::test::Normalisers& classes() {
  // Plain settings and envelope classes take the document directly through normaliseAs. The five
  // message classes go through normaliseMessage.
  static const kavo::test::Normalisers all = {
      {"BaseMessage", normaliseAs<BaseMessage>},
      {"BaseRequestMessage", normaliseAs<BaseRequestMessage>},
      {"BaseResponseMessage", normaliseAs<BaseResponseMessage>},
      {"AVSerializer", normaliseAs<AVSerializer>},
      {"AudioSettings", normaliseAs<AudioSettings>},
      {"VideoSettingsElement", normaliseAs<VideoSettingsElement>},
      {"VideoSettings", normaliseAs<VideoSettings>},
      {"EventStreamingStatus", normaliseMessage<EventStreamingStatus>},
      {"ChangeVideoSettings", normaliseMessage<ChangeVideoSettings>},
      {"AnalyticsInterrupt", normaliseMessage<AnalyticsInterrupt>},
      {"ChangeIspSettings", normaliseMessage<ChangeIspSettings>},
      {"ChangeAnalyticsSettings", normaliseMessage<ChangeAnalyticsSettings>},
  };
  return all;
}

// The "not set" element of a change request.
const char* kUnsetElement =
    R"({"fps":0,"bitRateVbrMin":16383,"bitRateVbrMax":16383,"bitRateCbrAvg":16383,"isCbr":false,)"
    R"("avSerializer":{"destinations":null,"type":"unknown","streamName":""}})";

}  // namespace

// An empty request gets one entry each for audio, video, functionName and responseExpected, plus
// id, timeStamp, from and to: 8 keys in all. Every video slot holds the not-set element, where fps
// 0 and each bit rate 16383 mean "not set".
TEST(ChangeVideoSettings, EmptyRequestNormalisesToNotSetMarks) {
  ChangeVideoSettings change;
  change.NormalizeFields();
  EXPECT_EQ(change["audio"], json(R"({"volume":-1})"));
  const std::string element = kUnsetElement;
  // All four slots (video1, video2, video3 and mjpg) get the same kUnsetElement. On failure, the
  // streamed text shows the whole video map.
  EXPECT_EQ(change["video"], json(R"({"video1":)" + element + R"(,"video2":)" + element + R"(,"video3":)" +
                                  element + R"(,"mjpg":)" + element + "}"))
      << text(change["video"]);
  EXPECT_EQ(change["functionName"], "ChangeVideoSettings");
  EXPECT_FALSE(change.responseExpected());
  // Normalisation adds the envelope keys even though nothing set them.
  for (const char* key : {"id", "timeStamp", "from", "to"}) EXPECT_NE(change.Find(key), nullptr) << key;
  EXPECT_EQ(change.Size(), 8u);
  // The field descriptors' isSet reports the mark values as unset: fps 0 and bitRateVbrMax 16383
  // both give false.
  EXPECT_FALSE(VideoSettingsElementFields::fps.isSet(change.video().mjpg().fps()));
  EXPECT_FALSE(VideoSettingsElementFields::bitRateVbrMax.isSet(change.video().video2().bitRateVbrMax()));
  EXPECT_EQ(change.audio().volume(), AudioSettings::kVolumeNotSet);
}

// The same raw document ends with a different responseExpected depending on whether it was read
// before NormalizeFields. Reading it first fixes the class default of true in place.
TEST(ChangeVideoSettings, ResponseExpectedDefaultsToFalseOnlyThroughNormalisation) {
  const Variant raw = json(R"({"functionName":"ChangeVideoSettings","video":{"video1":{"fps":25}}})");
  ChangeVideoSettings normalised{BaseMessage(raw)};
  normalised.NormalizeFields();
  EXPECT_FALSE(normalised.responseExpected());

  ChangeVideoSettings read{BaseMessage(raw)};
  EXPECT_TRUE(read.responseExpected());  // the class's own default, read before normalising
  read.NormalizeFields();
  EXPECT_TRUE(read.responseExpected());

  // An explicit true in the document survives normalisation.
  ChangeVideoSettings asked{BaseMessage(json(R"({"responseExpected":true})"))};
  asked.NormalizeFields();
  EXPECT_TRUE(asked.responseExpected());
}

// The view accessors return references into the request's own document, so their setters change
// the stored JSON directly. Non-map or wrong-kind nodes are rebuilt only when a view reads them.
TEST(ChangeVideoSettings, ViewsReadAndWriteTheRequestInPlace) {
  ChangeVideoSettings change{BaseMessage(json(R"({"video":{"video2":{"fps":60,"avSerializer":"flv"}},"audio":[]})"))};
  // Without normalising, fps 60 reads back as stored, although FieldRules shows normalisation
  // would clamp it to 30.
  EXPECT_EQ(change.video().video2().fps(), 60);  // read as stored until normalised
  change.video().video2().fps(12);
  EXPECT_EQ(change["video"]["video2"]["fps"].AsInt32(), 12);
  change.video().video2().avSerializer().type("FLV");
  EXPECT_EQ(change["video"]["video2"]["avSerializer"], json(R"({"type":"flv"})"));
  // The array under audio is left alone until volume() reads it. That read replaces it with
  // {"volume":-1}.
  EXPECT_TRUE(change["audio"].IsArray());  // untouched until read
  EXPECT_EQ(change.audio().volume(), -1);
  EXPECT_EQ(change["audio"], json(R"({"volume":-1})"));

  // A typed copy of a node, and a node handed on as a plain value.
  VideoSettingsElement copy(change.video().video2());
  // A VideoSettingsElement built from a view is a separate copy: setting its fps to 1 leaves
  // video2 at 12.
  copy.fps(1);
  EXPECT_EQ(change.video().video2().fps(), 12);
  // The view is the document's own node: its address matches the node found by the key chain
  // "video/video2".
  Variant& node = change.video().video2();
  EXPECT_EQ(&node, change.GetKeyChain(kavo::variant::VariantType::Map, "video/video2"));
  // Assigning the copy through a view writes its content into video3, so video3's fps becomes 1.
  change.video().video3() = copy;
  EXPECT_EQ(change["video"]["video3"]["fps"].AsInt32(), 1);
}

// Before normalising, functionName() returns whatever the document held, including a wrong case,
// another class's name or an empty string. Normalisation always overwrites it with the class's own
// name.
TEST(ChangeVideoSettings, FunctionNameIsForced) {
  for (const char* name : {"changevideosettings", "GetVideoSettings", ""}) {
    ChangeVideoSettings change{BaseMessage(json(std::string(R"({"functionName":")") + name + "\"}"))};
    EXPECT_EQ(change.functionName(), name);
    change.NormalizeFields();
    EXPECT_EQ(change.functionName(), "ChangeVideoSettings");
  }
}

// Each case names a class, an input document, a key path and the expected JSON text after
// normalising. Audio volume clamps above 100 and truncates 42.9 to 42; negatives and strings
// become -1. Video fps above 30 clamps to 30 and -3 becomes 0. A bit rate below 16384 becomes the
// mark 16383, and anything above 16000000 clamps to 16000000. A non-bool isCbr becomes false.
TEST(Messages, FieldRules) {
  // AVSerializer keeps destinations only when they are an array or a map. Its type is lower-cased
  // and must then match exactly, so "flv " and "h264" become "unknown". channelId 7, or a missing
  // one, becomes 3. Statuses are upper-cased, and "(unknown)" becomes "UNINITIALIZED". Timeouts
  // above 10000 clamp to 10000. Out-of-range ISP values become the mark (101, or 256 for
  // irLedLevel) rather than clamping. A wdr of 9 becomes 4.
  kavo::test::runFieldCases(classes(), {
      // AudioSettings: negative -> not set, above 100 -> 100 (also beyond 8 bits)
      {"AudioSettings", R"({"volume":-5})", "volume", "-1"},
      {"AudioSettings", R"({"volume":150})", "volume", "100"},
      {"AudioSettings", R"({"volume":300})", "volume", "100"},
      {"AudioSettings", R"({"volume":0})", "volume", "0"},
      {"AudioSettings", R"({"volume":100})", "volume", "100"},
      {"AudioSettings", R"({"volume":"50"})", "volume", "-1"},
      {"AudioSettings", R"({"volume":42.9})", "volume", "42"},
      // VideoSettingsElement
      {"VideoSettingsElement", R"({"fps":60})", "fps", "30"},
      {"VideoSettingsElement", R"({"fps":30})", "fps", "30"},
      {"VideoSettingsElement", R"({"fps":-3})", "fps", "0"},
      {"VideoSettingsElement", R"({"bitRateVbrMax":10})", "bitRateVbrMax", "16383"},
      {"VideoSettingsElement", R"({"bitRateVbrMax":20000000})", "bitRateVbrMax", "16000000"},
      {"VideoSettingsElement", R"({"bitRateVbrMin":16384})", "bitRateVbrMin", "16384"},
      {"VideoSettingsElement", R"({"bitRateCbrAvg":16000000})", "bitRateCbrAvg", "16000000"},
      {"VideoSettingsElement", R"({"bitRateCbrAvg":4294967296})", "bitRateCbrAvg", "16000000"},
      {"VideoSettingsElement", R"({"isCbr":1})", "isCbr", "false"},
      {"VideoSettingsElement", R"({"isCbr":true})", "isCbr", "true"},
      {"VideoSettingsElement", R"({"avSerializer":[1]})", "avSerializer/type", "\"unknown\""},
      // AVSerializer
      {"AVSerializer", R"({"destinations":"tcp://a:1"})", "destinations", "null"},
      {"AVSerializer", R"({"destinations":5})", "destinations", "null"},
      {"AVSerializer", R"({"destinations":["file:///a.flv","tcp://b:2"]})", "destinations",
       R"(["file:///a.flv","tcp://b:2"])"},
      {"AVSerializer", R"({"destinations":{"0":"file:///a.flv"}})", "destinations", R"({"0":"file:///a.flv"})"},
      {"AVSerializer", R"({"type":"FLV"})", "type", "\"flv\""},
      {"AVSerializer", R"({"type":"Mjpg"})", "type", "\"mjpg\""},
      {"AVSerializer", R"({"type":"rtmp"})", "type", "\"rtmp\""},
      {"AVSerializer", R"({"type":"flv "})", "type", "\"unknown\""},
      {"AVSerializer", R"({"type":"h264"})", "type", "\"unknown\""},
      {"AVSerializer", R"({"type":1})", "type", "\"unknown\""},
      {"AVSerializer", R"({"streamName":" cam "})", "streamName", "\" cam \""},
      // EventStreamingStatus
      {"EventStreamingStatus", R"({"channelId":7})", "channelId", "3"},
      {"EventStreamingStatus", R"({"channelId":2})", "channelId", "2"},
      {"EventStreamingStatus", R"({})", "channelId", "3"},
      {"EventStreamingStatus", R"j({"previousStatus":"(unknown)"})j", "previousStatus", "\"UNINITIALIZED\""},
      {"EventStreamingStatus", R"({"currentStatus":"send_data"})", "currentStatus", "\"SEND_DATA\""},
      {"EventStreamingStatus", R"({"currentStatus":"IGNORE_DESTINATION"})", "currentStatus",
       "\"IGNORE_DESTINATION\""},
      {"EventStreamingStatus", R"({"functionName":"Other"})", "functionName", "\"EventStreamingStatus\""},
      {"EventStreamingStatus", R"({})", "responseExpected", "false"},
      {"EventStreamingStatus", R"({"uri":"tcp://h:1"})", "uri", "\"tcp://h:1\""},
      // AnalyticsInterrupt
      {"AnalyticsInterrupt", R"({"interruptTimeoutMs":20000})", "interruptTimeoutMs", "10000"},
      {"AnalyticsInterrupt", R"({"interruptTimeoutMs":10000})", "interruptTimeoutMs", "10000"},
      {"AnalyticsInterrupt", R"({"interruptTimeoutMs":70000})", "interruptTimeoutMs", "10000"},
      {"AnalyticsInterrupt", R"({"interruptTimeoutMs":0})", "interruptTimeoutMs", "0"},
      {"AnalyticsInterrupt", R"({"sendClosure":"no"})", "sendClosure", "true"},
      {"AnalyticsInterrupt", R"({"reason":7})", "reason", "\"unknown\""},
      {"AnalyticsInterrupt", R"({"functionName":"analyticsinterrupt"})", "functionName",
       "\"AnalyticsInterrupt\""},
      // ChangeIspSettings: above or below the range is not set, wrong kinds are not set, not parsed
      {"ChangeIspSettings", R"({"brightness":150})", "brightness", "101"},
      {"ChangeIspSettings", R"({"brightness":100})", "brightness", "100"},
      {"ChangeIspSettings", R"({"brightness":-4})", "brightness", "101"},
      {"ChangeIspSettings", R"({"irLedLevel":-1})", "irLedLevel", "256"},
      {"ChangeIspSettings", R"({"contrast":"50"})", "contrast", "101"},
      {"ChangeIspSettings", R"({"irLedLevel":300})", "irLedLevel", "256"},
      {"ChangeIspSettings", R"({"irLedLevel":255})", "irLedLevel", "255"},
      {"ChangeIspSettings", R"({"irLedLevel":4294967296})", "irLedLevel", "256"},
      {"ChangeIspSettings", R"({"wdr":3})", "wdr", "3"},
      {"ChangeIspSettings", R"({"wdr":9})", "wdr", "4"},
      {"ChangeIspSettings", R"({"mirror":1})", "mirror", "1"},
      {"ChangeIspSettings", R"({"irOnStsHue":true})", "irOnStsHue", "2"},
      {"ChangeIspSettings", R"({"focusPosition":100.7})", "focusPosition", "100"},
      {"ChangeIspSettings", R"({"aeMode":"FLICK50"})", "aeMode", "\"flick50\""},
      {"ChangeIspSettings", R"({"aeMode":"day"})", "aeMode", "\"none\""},
      {"ChangeIspSettings", R"({"irLedMode":"Manual"})", "irLedMode", "\"manual\""},
      {"ChangeIspSettings", R"({"focusMode":"ztrig "})", "focusMode", "\"none\""},
      {"ChangeIspSettings", R"({"focusMode":"ZTRIG"})", "focusMode", "\"ztrig\""},
      {"ChangeIspSettings", R"({"functionName":"changeispsettings"})", "functionName", "\"ChangeIspSettings\""},
      {"ChangeIspSettings", R"({"functionName":"ReInitIsp"})", "functionName", "\"ChangeIspSettings\""},
      // ChangeAnalyticsSettings
      {"ChangeAnalyticsSettings", R"({"ispMirror":7})", "ispMirror", "2"},
      {"ChangeAnalyticsSettings", R"({"ispFlip":0})", "ispFlip", "0"},
      {"ChangeAnalyticsSettings", R"({"interruptTimeoutMs":20000})", "interruptTimeoutMs", "10000"},
      {"ChangeAnalyticsSettings", R"({"zones":5})", "zones", "null"},
      {"ChangeAnalyticsSettings", R"({"zones":"all"})", "zones", "null"},
      {"ChangeAnalyticsSettings", R"({"zones":{"a":[1,2]}})", "zones", R"({"a":[1,2]})"},
      {"ChangeAnalyticsSettings", R"({"zones":[]})", "zones", "[]"},
      {"ChangeAnalyticsSettings", R"({"respondFullSettings":0})", "respondFullSettings", "true"},
  });
}

// There are 10 keys: the six envelope keys (id, timeStamp, from, to, functionName,
// responseExpected) plus previousStatus, currentStatus, channelId and uri. The status strings are
// kept exactly as set.
TEST(EventStreamingStatus, CarriesTheTwoStateNames) {
  EventStreamingStatus event;
  event.to("kavo_avclient");
  event.previousStatus("INIT_FOR_ACCEPT");
  event.currentStatus("ACCEPT");
  event.channelId(static_cast<uint8_t>(7));
  event.uri("tcp://0.0.0.0:1?acceptor&randomPort");
  event.NormalizeFields();
  EXPECT_EQ(event["previousStatus"], "INIT_FOR_ACCEPT");
  EXPECT_EQ(event["currentStatus"], "ACCEPT");
  EXPECT_EQ(event.channelId(), 3);
  EXPECT_EQ(event.functionName(), "EventStreamingStatus");
  // from was never set and reads as an empty string after normalising.
  EXPECT_EQ(event.from(), "");
  EXPECT_EQ(event.to(), "kavo_avclient");
  EXPECT_FALSE(event.responseExpected());
  EXPECT_EQ(event.Size(), 10u);
}

// An empty interrupt normalises to sendClosure true, a 5000 ms timeout and reason "unknown".
TEST(AnalyticsInterrupt, DefaultsAndTheRecoveryRequest) {
  AnalyticsInterrupt plain;
  plain.NormalizeFields();
  EXPECT_EQ(plain.functionName(), "AnalyticsInterrupt");
  EXPECT_FALSE(plain.responseExpected());
  EXPECT_TRUE(plain.sendClosure());
  EXPECT_EQ(plain.interruptTimeoutMs(), 5000);
  EXPECT_EQ(plain.reason(), "unknown");

  AnalyticsInterrupt recovery;
  recovery.from("kavo_streamer");
  recovery.to("kavo_analytics");
  recovery.interruptTimeoutMs(20000);
  EXPECT_EQ(recovery["interruptTimeoutMs"].AsInt32(), 10000);
  recovery.reason("Corrupt video frame");
  recovery.responseExpected(false);
  recovery.NormalizeFields();
  EXPECT_EQ(recovery["reason"], "Corrupt video frame");
  EXPECT_FALSE(recovery.responseExpected());

  AnalyticsInterrupt isp;
  isp.responseExpected(true);
  isp.reason("ISP change");
  isp.NormalizeFields();
  EXPECT_TRUE(isp.responseExpected());
}

// The 27 settings are the 14 fields at mark 101, the 8 flags at mark 2, wdr at 4, irLedLevel at
// 256 and the three modes at "none": 14 + 8 + 1 + 1 + 3.
TEST(ChangeIspSettings, EmptyRequestNormalisesToNotSetMarks) {
  ChangeIspSettings change;
  change.NormalizeFields();
  EXPECT_EQ(change.functionName(), "ChangeIspSettings");
  EXPECT_FALSE(change.responseExpected());
  // The envelope, then the 27 settings, each at its mark.
  EXPECT_EQ(change.Size(), 6u + 27u) << text(change);
  using F = ChangeIspSettingsFields;
  for (const auto* f : {&F::brightness, &F::contrast, &F::denoise, &F::hue, &F::saturation, &F::sharpness,
                        &F::zoomPosition, &F::focusPosition, &F::irOnValBrightness, &F::irOnValContrast,
                        &F::irOnValDenoise, &F::irOnValHue, &F::irOnValSaturation, &F::irOnValSharpness})
    EXPECT_EQ(change[f->key], Variant(uint8_t(101))) << f->key;
  for (const auto* f : {&F::mirror, &F::flip, &F::irOnStsBrightness, &F::irOnStsContrast, &F::irOnStsDenoise,
                        &F::irOnStsHue, &F::irOnStsSaturation, &F::irOnStsSharpness})
    EXPECT_EQ(change[f->key], Variant(uint8_t(2))) << f->key;
  EXPECT_EQ(change.wdr(), 4);
  // irLedLevel's mark is 256, one above the largest accepted level of 255, so the field needs more
  // than 8 bits.
  EXPECT_EQ(change.irLedLevel(), 256u);
  EXPECT_FALSE(F::irLedLevel.isSet(change.irLedLevel()));
  for (const char* key : {"aeMode", "irLedMode", "focusMode"}) EXPECT_EQ(change[key], "none") << key;

  // A request that asks for an answer keeps asking; the class default shows only before normalising.
  ChangeIspSettings asked{BaseMessage(json(R"({"responseExpected":true,"brightness":20})"))};
  // The explicit true and the in-range brightness of 20 are both kept.
  asked.NormalizeFields();
  EXPECT_TRUE(asked.responseExpected());
  EXPECT_EQ(asked.brightness(), 20);
  // A fresh object that was never normalised reports the class default of true.
  EXPECT_TRUE(ChangeIspSettings().responseExpected());
}

// The defaults are full-settings replies, incremental changes, and sendEvents, ispFlip and
// ispMirror all at the not-set value 2. The timeout is 5000 ms and zones is null.
TEST(ChangeAnalyticsSettings, DefaultsAndTheMirrorAnnouncement) {
  ChangeAnalyticsSettings plain;
  plain.NormalizeFields();
  EXPECT_EQ(plain.functionName(), "ChangeAnalyticsSettings");
  EXPECT_FALSE(plain.responseExpected());
  EXPECT_TRUE(plain.respondFullSettings());
  EXPECT_TRUE(plain.incremental());
  EXPECT_EQ(plain.sendEvents(), 2);
  EXPECT_EQ(plain.ispFlip(), 2);
  EXPECT_EQ(plain.ispMirror(), 2);
  EXPECT_EQ(plain.interruptTimeoutMs(), 5000);
  EXPECT_TRUE(plain.zones().IsNull());

  ChangeAnalyticsSettings mirror;
  mirror.responseExpected(true);
  mirror.respondFullSettings(false);
  // Only the mirror is set, so ispFlip stays at its not-set mark of 2 after normalising.
  mirror.ispMirror(1);
  mirror.NormalizeFields();
  // Comparing the JSON text checks the stored number without depending on its Variant type.
  EXPECT_EQ(text(mirror["ispMirror"]), "1");
  EXPECT_EQ(text(mirror["ispFlip"]), "2");
  EXPECT_EQ(mirror["respondFullSettings"], false);
  EXPECT_EQ(mirror["responseExpected"], true);
}

// Random documents exercise every class in classes() through checkIdempotent.
TEST(Messages, NormalisingTwiceEqualsOnce) {
  // The key names mix envelope, response and per-class fields, so the generated documents hit real
  // fields at several depths.
  std::vector<std::string> keys = {"id", "timeStamp", "from", "to", "functionName", "responseExpected",
                                   "requestId", "statusCode", "payload", "destinations", "type", "streamName",
                                   "volume", "fps", "bitRateVbrMin", "bitRateVbrMax", "bitRateCbrAvg", "isCbr",
                                   "avSerializer", "video1", "video2", "video3", "mjpg", "previousStatus",
                                   "currentStatus", "channelId", "uri", "audio", "video", "sendClosure",
                                   "interruptTimeoutMs", "reason", "brightness", "wdr", "mirror", "irLedLevel",
                                   "aeMode", "focusMode", "irOnStsHue", "ispMirror", "zones", "sendEvents",
                                   "respondFullSettings"};
  // The words include the enumeration spellings, the class names and an empty string, so string
  // fields see both accepted and rejected values.
  std::vector<std::string> words = {"flv", "mjpg", "rtmp", "unknown", "accept", "SEND_DATA", "__response__",
                                    "ChangeVideoSettings", "EventStreamingStatus", "AnalyticsInterrupt", "auto", "none", "manual",
                                    "flick60", "ztrig", "ChangeIspSettings", ""};
  // A fixed seed makes the generated documents the same on every run, so a failure can be
  // reproduced.
  kavo::test::RandomDocuments gen(keys, words, 20240601u);
  // The generator and a count of 300 are handed to checkIdempotent together with the whole class
  // table.
  kavo::test::checkIdempotent(classes(), gen, 300);
}
