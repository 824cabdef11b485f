// Answers of the channel endpoint (set, get, list), decoded by the engine's channel client exactly as
// a device meets them: any status, any body, or a transport error carrying a body. Whatever comes,
// the result must reach the page (it serialises), a failure must leave the chosen channel and the
// stored override as they were, and a listed channel always has the four fields of its shape.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "LumorelPlugin/channels/channel_client.h"
#include "fuzz_support.h"
#include "platform/linux/local_file_system.h"
#include "platform/linux/system_clock.h"

namespace {

using namespace lumorel;

constexpr const char* kKey = "Lumorel.defaultChannel";

// Answers every request with the fuzzed answer; nothing goes over the network.
class AnswerClient final : public HttpClient {
 public:
  explicit AnswerClient(HttpResponse answer) : answer_(std::move(answer)) {}
  HttpResponse perform(const HttpRequest&, const CancelFlagPtr&) override { return answer_; }
  HttpResponse download(const HttpRequest&, const std::string&, int64_t, const DownloadProgress&, const CancelFlagPtr&,
                        const DownloadObserver&) override {
    return answer_;
  }

 private:
  HttpResponse answer_;
};

// A 429 queues a statistic for the service; the fuzzer drops it.
class DroppingQueue final : public Queue {
 public:
  void async(Task) override {}
  WorkItemPtr asyncAfter(Millis, Task) override { return nullptr; }
  bool isCurrent() const override { return false; }
};
class DroppingDispatcher final : public Dispatcher {
 public:
  Queue& main() override { return queue_; }
  Queue& global(QoS) override { return queue_; }
  QueuePtr makeSerialQueue(const std::string&, QoS) override { return nullptr; }
  OperationQueuePtr makeOperationQueue(const std::string&, int, QoS) override { return nullptr; }
  RepeatingTimerPtr scheduleRepeating(Millis, Task) override { return nullptr; }
  StoppableThreadPtr startThread(std::function<void(std::stop_token)>) override { return nullptr; }

 private:
  DroppingQueue queue_;
};

class Settings final : public ChannelSettings {
 public:
  std::string channelUrl() const override { return "http://service.test/channel_self?app=1"; }
  std::string defaultChannel() const override { return channel; }
  void setDefaultChannel(std::string value) override { channel = std::move(value); }
  std::string channel;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int call = input.ConsumeIntegralInRange<int>(0, 2);  // set, get, list
  const bool transportError = input.ConsumeBool();
  const bool hadChannel = input.ConsumeBool();
  HttpResponse answer;
  answer.status = input.ConsumeIntegralInRange<int>(100, 599);
  answer.body = input.ConsumeRemainingBytesAsString();
  if (transportError) answer.error = HttpError{"fuzz", 1, "connection reset"};

  AnswerClient http(answer);
  SystemClock clock;
  DroppingDispatcher dispatcher;
  RemoteBlock block;
  LocalFileSystem files;
  ServiceSession::Dependencies deps;
  deps.http = &http;
  deps.clock = &clock;
  deps.dispatcher = &dispatcher;
  deps.remoteBlock = &block;
  deps.files = &files;
  deps.fields = [] {
    EngineFields f;
    f.deviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    f.appId = "com.example.app";
    f.versionBuild = "1.2.0";
    return f;
  };
  deps.log = [](LogLevel, const std::string&) {};
  ServiceSession session(deps);
  fuzz::MapDefaultsStore defaults;
  Settings settings;
  if (hadChannel) {
    settings.channel = "production";
    defaults.setString(kKey, "production");
  }
  const std::string channelBefore = settings.channel;
  const auto storedBefore = defaults.string(kKey);
  ChannelClient client(session, defaults, settings);

  std::string error;
  switch (call) {
    case 0: {
      const SetChannel r = client.setChannel("beta", kKey, true, "config");
      (void)r.toJson().dump();
      error = r.error;
      if (error.empty()) {
        // Set: the requested channel, or (the public one asked for) the configured default.
        FUZZ_CHECK(settings.channel == "beta" || settings.channel == "config");
      }
      break;
    }
    case 1: {
      const GetChannel r = client.getChannel(kKey);
      (void)r.toJson().dump();
      error = r.error;
      // A channel the service reports is taken trimmed, never blank and never "builtin".
      if (error.empty() && settings.channel != channelBefore) {
        FUZZ_CHECK(!settings.channel.empty() && settings.channel != "builtin");
        FUZZ_CHECK(r.channel.find(settings.channel) != std::string::npos);
      }
      break;
    }
    default: {
      const ListChannels r = client.listChannels();
      error = r.error;
      for (const Json& channel : r.channels) {
        FUZZ_CHECK(channel.is_object() && channel.size() == 4);
        FUZZ_CHECK(channel["id"].is_number_integer());
        FUZZ_CHECK(channel["name"].is_string());
        FUZZ_CHECK(channel["public"].is_boolean() && channel["allow_self_set"].is_boolean());
      }
      (void)Json{{"channels", r.channels}}.dump();
      FUZZ_CHECK(error.empty() || r.channels.empty());
      break;
    }
  }
  if (!error.empty()) {
    // A failed call changes nothing the device keeps.
    FUZZ_CHECK(settings.channel == channelBefore);
    FUZZ_CHECK(defaults.string(kKey) == storedBefore);
  }
  return 0;
}
