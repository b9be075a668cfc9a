// Asks the streamer for its video settings, as a program of the maker outside this system would:
// the hub as a client, a request message, a URI and the encoder's settings document. Prints the
// URI's parts, the queued request (no streamer runs in the check) and a default of the document.
#include <kavo/encoder/encodersettings.h>
#include <kavo/ipc/ipc.h>
#include <kavo/ipc/messages/baserequestmessage.h>
#include <kavo/variant_utils/uri.h>

#include <cstdio>

int main() {
  kavo::variant::URI uri;
  if (!kavo::variant::URI::FromString("tcp://10.0.0.5:9000?acceptor", false, uri)) return 1;
  kavo::ipc::Ipc* ipc = kavo::ipc::Ipc::GetInstance();
  if (!ipc->Init("kavo_outside_client", true)) return 2;
  kavo::ipc::messages::BaseRequestMessage request;
  request.functionName("GetVideoSettings");
  request.from("kavo_outside_client");
  request.to("kavo_streamer");
  request.responseExpected(true);
  if (!ipc->SendRequest(request) || !ipc->Service(0)) return 3;
  kavo::encoder::EncoderSettings settings;
  settings.NormalizeFields();
  std::printf("%s %s %u %d %zu %s\n", uri.schema().c_str(), uri.host().c_str(), uri.port(),
              uri.parameters().Find("acceptor") != nullptr, ipc->GetQueuedCount("kavo_streamer"),
              settings.firmwarePath().c_str());
  kavo::ipc::Ipc::FreeInstance();
  return 0;
}
