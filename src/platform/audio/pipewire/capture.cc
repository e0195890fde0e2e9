// Sound capture through PipeWire: a connection of its own per capture (a
// thread loop, its context and core), the registry's nodes to find the one
// asked for, and an input stream that PipeWire converts to 16-bit PCM at the
// wanted rate and channel count.
#include "platform/audio/pipewire/capture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio/sound_queue.h"
#include "platform/pipewire/connection.h"

namespace Vartel::Platform::Sound {
namespace {

// How long a call waits for PipeWire's answers, and Start for the stream to run.
constexpr int64_t kAnswerTimeoutNs = 5 * SPA_NSEC_PER_SEC;
constexpr int64_t kStreamingTimeoutNs = 3 * SPA_NSEC_PER_SEC;
// The queue between PipeWire's thread and the sink holds this much sound.
constexpr uint32_t kQueueSeconds = 2;

std::string Text(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

uint32_t Number(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

// The channels an "audio.position" list names ("[FL FR]", "FL,FR").
uint16_t PositionCount(const std::string& positions) {
  uint16_t count = 0;
  bool inName = false;
  for (char c : positions) {
    const bool name = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    if (name && !inName) ++count;
    inName = name;
  }
  return count;
}

struct Node {
  uint32_t id = 0;
  std::string name;
  std::string description;
  std::string mediaClass;
  uint32_t rate = 0;
  uint16_t channels = 0;

  bool IsSink() const { return mediaClass == "Audio/Sink"; }
  bool IsSource() const { return mediaClass.rfind("Audio/Source", 0) == 0 || mediaClass == "Audio/Duplex"; }
};

// A PipeWire thread loop connected to the daemon, with the nodes its registry
// announced by the first round trip.
class Connection {
 public:
  ~Connection() { Close(); }

  bool Open(std::string* error) {
    if (const char* failed = m_pw.Start("vartel-sound"); failed != nullptr) return Fail(error, failed);
    Lock lock(m_pw.loop);
    m_pw.core = pw_context_connect(m_pw.context, nullptr, 0);
    if (m_pw.core == nullptr) {
      const int e = errno;
      return Fail(error, std::string("cannot reach PipeWire (") + std::strerror(e) + "): is it running?");
    }
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.info = [](void* data, const pw_core_info* info) {
        auto* self = static_cast<Connection*>(data);
        const uint32_t rate = Number(Text(info->props, "default.clock.rate"));
        if (rate != 0) self->m_clockRate = rate;
      };
      e.done = [](void* data, uint32_t id, int seq) {
        auto* self = static_cast<Connection*>(data);
        if (id == PW_ID_CORE && seq == self->m_pendingSeq) {
          self->m_synced = true;
          pw_thread_loop_signal(self->m_pw.loop, false);
        }
      };
      e.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Connection*>(data);
        if (id != PW_ID_CORE) return;
        self->m_lost = true;
        self->m_lostReason = std::string(message != nullptr ? message : "") + " (" + spa_strerror(res) + ")";
        pw_thread_loop_signal(self->m_pw.loop, false);
      };
      return e;
    }();
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        Node node;
        node.id = id;
        node.name = Text(props, PW_KEY_NODE_NAME);
        node.description = Text(props, PW_KEY_NODE_DESCRIPTION);
        if (node.description.empty()) node.description = Text(props, PW_KEY_NODE_NICK);
        node.mediaClass = Text(props, PW_KEY_MEDIA_CLASS);
        node.rate = Number(Text(props, PW_KEY_AUDIO_RATE));
        node.channels = static_cast<uint16_t>(std::min<uint32_t>(Number(Text(props, PW_KEY_AUDIO_CHANNELS)), 64));
        if (node.channels == 0) node.channels = PositionCount(Text(props, SPA_KEY_AUDIO_POSITION));
        if (node.IsSink() || node.IsSource()) static_cast<Connection*>(data)->m_nodes.push_back(node);
      };
      e.global_remove = [](void* data, uint32_t id) {
        auto& nodes = static_cast<Connection*>(data)->m_nodes;
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; }), nodes.end());
      };
      return e;
    }();
    m_pw.Listen(&coreEvents, &registryEvents, this);
    return Sync(error);
  }

  // Waits until PipeWire has answered everything asked so far (the registry's
  // nodes included). REQUIRES: the loop's lock held.
  bool Sync(std::string* error) {
    m_synced = false;
    m_pendingSeq = pw_core_sync(m_pw.core, PW_ID_CORE, m_pendingSeq);
    timespec until{};
    pw_thread_loop_get_time(m_pw.loop, &until, kAnswerTimeoutNs);
    while (!m_synced && !m_lost) {
      if (pw_thread_loop_timed_wait_full(m_pw.loop, &until) == -ETIMEDOUT)
        return Fail(error, "PipeWire does not answer");
    }
    if (m_lost) return Fail(error, "PipeWire closed the connection: " + m_lostReason);
    return true;
  }

  // REQUIRES (for everything below but Close): the loop's lock held.
  const std::vector<Node>& nodes() const { return m_nodes; }
  uint32_t clockRate() const { return m_clockRate; }
  bool lost() const { return m_lost; }
  const std::string& lostReason() const { return m_lostReason; }
  pw_thread_loop* loop() const { return m_pw.loop; }
  pw_core* core() const { return m_pw.core; }

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(pw_thread_loop* loop) : m_loop(loop) { pw_thread_loop_lock(m_loop); }
    ~Lock() { pw_thread_loop_unlock(m_loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* m_loop;
  };

  // Ends the connection and the loop's thread. REQUIRES: every stream on the
  // core destroyed first.
  void Close() {
    if (m_pw.loop == nullptr) return;
    pw_thread_loop_lock(m_pw.loop);
    m_pw.End();
  }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
  }

  PipeWire::Connection m_pw;
  // Guarded by the loop's lock, as everything below.
  std::vector<Node> m_nodes;
  uint32_t m_clockRate = 48000;
  int m_pendingSeq = 0;
  bool m_synced = false;
  bool m_lost = false;
  std::string m_lostReason;
};

Format Held(uint32_t rate, uint16_t channels) {
  return Format{std::clamp(rate, kMinRate, kMaxRate), std::clamp<uint16_t>(channels, 1, kMaxChannels)};
}

// What a name asks for: a target (empty for the default), and whether the
// target is a sink whose monitor is recorded.
struct Target {
  std::string name;
  bool sink = false;
  Format own;
};

bool Resolve(const Connection& connection, const std::string& asked, Target* target, std::string* error) {
  const auto& nodes = connection.nodes();
  const uint32_t clockRate = connection.clockRate();
  auto find = [&](const std::string& name) {
    return std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == name; });
  };
  if (asked == "default" || asked == "desktop") {
    const bool desktop = asked == "desktop";
    // WirePlumber makes a sink's monitor the default input where there is no
    // input of its own, so any sink will do for "default" too.
    const bool any = std::any_of(nodes.begin(), nodes.end(),
                                 [&](const Node& n) { return n.IsSink() || (!desktop && n.IsSource()); });
    if (!any) {
      *error = desktop ? "PipeWire has no sound output to record" : "PipeWire has no sound input to record";
      return false;
    }
    *target = Target{"", desktop, Held(clockRate, 2)};
    return true;
  }
  auto it = find(asked);
  std::string name = asked;
  const std::string suffix = ".monitor";
  if (it == nodes.end() && asked.size() > suffix.size() &&
      asked.compare(asked.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name = asked.substr(0, asked.size() - suffix.size());
    it = find(name);
    if (it != nodes.end() && !it->IsSink()) it = nodes.end();
  }
  if (it == nodes.end()) {
    *error = "no sound source or output named \"" + asked + "\"";
    return false;
  }
  *target =
      Target{name, it->IsSink(), Held(it->rate != 0 ? it->rate : clockRate, it->channels != 0 ? it->channels : 2)};
  return true;
}

class PipeWireCapture final : public Capture {
 public:
  ~PipeWireCapture() override { Stop(); }

  bool Open(const std::string& name, const Format& wanted, std::string* error) {
    if (wanted.rate != 0 && (wanted.rate < kMinRate || wanted.rate > kMaxRate)) {
      *error = "a sound rate of " + std::to_string(wanted.rate) + " Hz is not recorded (8000 to 96000)";
      return false;
    }
    if (wanted.channels > kMaxChannels) {
      *error = std::to_string(wanted.channels) + " sound channels are not recorded (1 or 2)";
      return false;
    }
    if (!m_connection.Open(error)) return false;
    Connection::Lock lock(m_connection.loop());
    if (!Resolve(m_connection, name, &m_target, error)) return false;
    m_format = Format{wanted.rate != 0 ? wanted.rate : m_target.own.rate,
                      wanted.channels != 0 ? wanted.channels : m_target.own.channels};
    m_frameBytes = m_format.channels * sizeof(int16_t);
    return true;
  }

  Format format() const override { return m_format; }

  bool Start(Sink sink, std::string* error) override {
    if (m_queue != nullptr) {
      *error = "the sound source was started before";
      return false;
    }
    m_queue = std::make_unique<SoundQueue>(size_t{m_format.rate} * kQueueSeconds, m_format.channels);
    {
      Connection::Lock lock(m_connection.loop());
      if (!Connect(error)) {
        DestroyStream();
        return false;
      }
    }
    // Blocks that came before this point were queued; the sink sees them now.
    m_queue->Start(std::move(sink));
    return true;
  }

  void Stop() override {
    if (m_connection.loop() != nullptr) {
      Connection::Lock lock(m_connection.loop());
      DestroyStream();
    }
    if (m_queue != nullptr) m_queue->Stop();
  }

 private:
  // REQUIRES: the loop's lock held.
  bool Connect(std::string* error) {
    if (m_connection.lost()) {
      *error = "PipeWire closed the connection: " + m_connection.lostReason();
      return false;
    }
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
                          PW_KEY_NODE_NAME, "vartel-sound", PW_KEY_APP_NAME, "vartel-avi", nullptr);
    if (m_target.sink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    if (!m_target.name.empty()) {
      pw_properties_set(props, PW_KEY_TARGET_OBJECT, m_target.name.c_str());
      // A node asked for by name is that node: when it goes, the stream ends
      // (the recording keeps silence) rather than moving to another.
      pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    }
    m_stream = pw_stream_new(m_connection.core(), "vartel-sound", props);  // takes props
    if (m_stream == nullptr) {
      *error = "PipeWire cannot make a capture stream";
      return false;
    }
    static const pw_stream_events streamEvents = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* why) {
        auto* self = static_cast<PipeWireCapture*>(data);
        self->m_state = state;
        if (state == PW_STREAM_STATE_ERROR) self->m_streamError = why != nullptr ? why : "stream error";
        pw_thread_loop_signal(self->m_connection.loop(), false);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format && param != nullptr) static_cast<PipeWireCapture*>(data)->OnFormat(param);
      };
      // On PipeWire's data thread (the stream is RT_PROCESS).
      e.process = [](void* data) { static_cast<PipeWireCapture*>(data)->OnProcess(); };
      return e;
    }();
    pw_stream_add_listener(m_stream, &m_streamListener, &streamEvents, this);

    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = m_format.rate;
    info.channels = m_format.channels;
    if (m_format.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.position[0] = SPA_AUDIO_CHANNEL_FL;
      info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
      *error = "PipeWire refused the capture stream";
      return false;
    }
    // Running, or at least linked and waiting for its source to run.
    timespec until{};
    pw_thread_loop_get_time(m_connection.loop(), &until, kStreamingTimeoutNs);
    while (m_state != PW_STREAM_STATE_STREAMING && m_state != PW_STREAM_STATE_ERROR && !m_connection.lost()) {
      if (pw_thread_loop_timed_wait_full(m_connection.loop(), &until) == -ETIMEDOUT) break;
    }
    if (m_state == PW_STREAM_STATE_ERROR) {
      *error = "PipeWire ended the capture stream: " + m_streamError;
      return false;
    }
    if (m_connection.lost()) {
      *error = "PipeWire closed the connection: " + m_connection.lostReason();
      return false;
    }
    if (m_state != PW_STREAM_STATE_STREAMING && m_state != PW_STREAM_STATE_PAUSED) {
      *error = "PipeWire did not connect the capture stream";
      return false;
    }
    return true;
  }

  // REQUIRES: the loop's lock held.
  void DestroyStream() {
    if (m_stream == nullptr) return;
    spa_hook_remove(&m_streamListener);
    pw_stream_destroy(m_stream);  // waits for the data thread to leave process
    m_stream = nullptr;
  }

  // The format PipeWire settled on: anything but the one asked for is refused.
  void OnFormat(const spa_pod* param) {
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.format != SPA_AUDIO_FORMAT_S16 ||
        info.rate != m_format.rate || info.channels != m_format.channels) {
      pw_stream_set_error(m_stream, -EINVAL, "PipeWire offered another sound format");
    }
  }

  void OnProcess() {
    pw_time time{};
    const bool timed = pw_stream_get_time_n(m_stream, &time, sizeof time) == 0 && time.now != 0 && time.rate.denom != 0;
    while (pw_buffer* b = pw_stream_dequeue_buffer(m_stream)) {
      const spa_buffer* buffer = b->buffer;
      if (buffer->n_datas > 0 && buffer->datas[0].data != nullptr && buffer->datas[0].chunk != nullptr) {
        const spa_data& d = buffer->datas[0];
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        const size_t frames = size / m_frameBytes;
        const auto* samples = reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(d.data) + offset);
        m_queue->Push(samples, frames, CaptureTime(timed ? &time : nullptr, frames));
      }
      pw_stream_queue_buffer(m_stream, b);
    }
  }

  // When the first of frames delivered in this cycle was captured: the
  // cycle's time less the delay from the device (in the stream's ticks) and,
  // for an input, less the block itself, which the device filled before the
  // cycle began. A sink's monitor gets each block in the cycle the sink
  // plays it.
  int64_t CaptureTime(const pw_time* time, size_t frames) const {
    if (time == nullptr) return MonotonicNs() - (m_target.sink ? 0 : Duration(frames));
    const int64_t delayNs = time->delay * static_cast<int64_t>(SPA_NSEC_PER_SEC) * time->rate.num / time->rate.denom;
    return time->now - delayNs - (m_target.sink ? 0 : Duration(frames));
  }

  int64_t Duration(size_t frames) const {
    return static_cast<int64_t>(frames) * static_cast<int64_t>(SPA_NSEC_PER_SEC) / m_format.rate;
  }

  Connection m_connection;
  Target m_target;
  Format m_format;
  size_t m_frameBytes = 2;
  std::unique_ptr<SoundQueue> m_queue;  // made by Start, before the stream
  pw_stream* m_stream = nullptr;        // guarded by the loop's lock
  spa_hook m_streamListener{};
  pw_stream_state m_state = PW_STREAM_STATE_UNCONNECTED;  // guarded by the loop's lock
  std::string m_streamError;
};

}  // namespace

std::unique_ptr<Capture> OpenPipeWireCapture(const std::string& name, const Format& wanted, std::string* error) {
  auto capture = std::make_unique<PipeWireCapture>();
  if (!capture->Open(name, wanted, error)) return nullptr;
  return capture;
}

bool ListPipeWireNodes(std::vector<NodeInfo>* nodes, std::string* error) {
  Connection connection;
  if (!connection.Open(error)) return false;
  Connection::Lock lock(connection.loop());
  const Format both = Held(connection.clockRate(), 2);
  nodes->clear();
  nodes->push_back(NodeInfo{"default", "The default input", both, false});
  nodes->push_back(NodeInfo{"desktop", "What the default output plays", both, true});
  for (const Node& n : connection.nodes()) {
    const Format own = Held(n.rate != 0 ? n.rate : connection.clockRate(), n.channels != 0 ? n.channels : 2);
    nodes->push_back(NodeInfo{n.name, n.IsSink() ? "Monitor of " + n.description : n.description, own, n.IsSink()});
  }
  return true;
}

}  // namespace Vartel::Platform::Sound
