// The sound sources on Windows: WASAPI in shared mode. "default" is the
// default capture endpoint, "desktop" the default render endpoint in loopback
// (what the output plays), and any other name an active endpoint by its
// friendly name or id (a render endpoint again in loopback).
//
// Each source runs one thread of its own, in the multithreaded apartment,
// which makes, uses and releases every COM object of the source, so that the
// host's threads and apartments never matter. The endpoint's buffer holds two
// seconds, so a sink that blocks while a frame compresses loses nothing; a
// block's age comes from the capture client's performance-counter position.
#include <windows.h>
// clang-format off
#include <mmdeviceapi.h>
#include <audioclient.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/SoundSource.h"

namespace Vartel::Multimedia::Video {
namespace {

// Large enough to ride out a sink that blocks: Capture reads nothing while the sink runs, and the
// endpoint's buffer has to hold all that arrives meanwhile.
constexpr REFERENCE_TIME kBufferDuration = 20'000'000;  // 2 s in 100 ns units
// Applied in two ways: a wanted rate outside these limits is refused by OpenEndpoint, while a
// device's own rate is clamped into them by MixFormat.
constexpr DWORD kMinRate = 8000, kMaxRate = 96000;
constexpr WORD kMaxChannels = 2;
// PKEY_Device_FriendlyName, as documented.
constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

// One reference to a COM object, released with the holder.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { Reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // Moving takes the pointer without AddRef and empties the other holder, so the one reference is
  // still released exactly once.
  Com(Com&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      m_p = other.m_p;
      other.m_p = nullptr;
    }
    return *this;
  }
  void Reset() {
    if (m_p != nullptr) m_p->Release();
    m_p = nullptr;
  }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }
  // For calls that hand back a new reference through a pointer. What was held is released first,
  // since the callee overwrites the pointer and that reference would otherwise leak.
  T** Out() {
    Reset();
    return &m_p;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

 private:
  T* m_p = nullptr;
};

// The calling thread in the multithreaded apartment for a scope.
class Apartment {
 public:
  Apartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~Apartment() {
    // Only a successful CoInitializeEx is balanced. S_FALSE, for a thread already initialized,
    // counts as success and needs its CoUninitialize too.
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  HRESULT result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// Always eight digits, so E_FAIL reads 0x80004005. With the prefix and the terminator that takes
// 11 of the 16 characters.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return "";
  // With a length of -1 the count includes the terminating null: "Mic" gives 4, so four bytes are
  // filled and the last is cut off below. A failed conversion gives 0 and ends as an empty string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string DeviceId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) return "";
  std::string out = Utf8(id);
  // GetId allocates the string with COM's allocator and leaves it to the caller to free, hence the
  // copy into out before this.
  CoTaskMemFree(id);
  return out;
}

std::string FriendlyName(IMMDevice* device) {
  Com<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.Out()))) return "";
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string out;
  // The text belongs to value and is freed by PropVariantClear, so it is converted first. A
  // property of another type counts as no name.
  if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR) out = Utf8(value.pwszVal);
  PropVariantClear(&value);
  return out;
}

bool IsRender(IMMDevice* device) {
  Com<IMMEndpoint> endpoint;
  // Starts as capture, so a device whose direction cannot be read is treated as an input and not
  // opened in loopback.
  EDataFlow flow = eCapture;
  return SUCCEEDED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.OutVoid())) &&
         SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow == eRender;
}

// The endpoint's own format, held to the ranges delivered.
bool MixFormat(IAudioClient* client, SoundFormat* format) {
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(client->GetMixFormat(&mix)) || mix == nullptr) return false;
  // A device mixing 8 channels at 192000 Hz is reported as 2 channels at 96000 Hz; the audio
  // engine converts down to that. When the mix format cannot be read, *format keeps what the
  // caller put there.
  format->nSamplesPerSec = std::clamp<DWORD>(mix->nSamplesPerSec, kMinRate, kMaxRate);
  format->nChannels = std::clamp<WORD>(mix->nChannels, 1, kMaxChannels);
  CoTaskMemFree(mix);
  return true;
}

struct Endpoint {
  Com<IMMDevice> device;
  bool loopback = false;
};

// The two reserved names are tested first, so a device that happens to be called "default" or
// "desktop" can be reached only by its id. On success endpoint holds the device and whether it
// needs loopback; on failure *error has the reason.
bool FindEndpoint(IMMDeviceEnumerator* devices, const std::string& name, Endpoint* endpoint, std::string* error) {
  if (name == "default" || name == "desktop") {
    const bool desktop = name == "desktop";
    const HRESULT hr = devices->GetDefaultAudioEndpoint(desktop ? eRender : eCapture, eConsole, endpoint->device.Out());
    if (FAILED(hr)) {
      *error = std::string(desktop ? "Windows has no default sound output to record"
                                   : "Windows has no default sound input to record") +
               " (" + Hex(hr) + ")";
      return false;
    }
    endpoint->loopback = desktop;
    return true;
  }
  Com<IMMDeviceCollection> all;
  UINT count = 0;
  if (SUCCEEDED(devices->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.Out())) &&
      SUCCEEDED(all->GetCount(&count))) {
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> device;
      if (FAILED(all->Item(i, device.Out()))) continue;
      // The first match in enumeration order wins. Where two devices share a friendly name, the id
      // is what tells them apart.
      if (FriendlyName(device.get()) == name || DeviceId(device.get()) == name) {
        endpoint->loopback = IsRender(device.get());
        endpoint->device = std::move(device);
        return true;
      }
    }
  }
  *error = "no sound device named \"" + name + "\"";
  return false;
}

// A source driven by one worker thread and a phase shared with its callers. Open and Start each
// wait on m_changed until the worker has moved the phase on, so COM failures on the worker come
// back as their return values. Stop sets m_quit and joins.
class WasapiSource final : public SoundSource {
 public:
  // The worker uses this object's members, so it has to be finished before they go; destroying a
  // std::thread that is still joinable would also end the process.
  ~WasapiSource() override { Stop(); }

  // Makes the source's thread and waits until it has opened the endpoint.
  bool Open(const std::string& name, const SoundFormat& wanted, std::string* pError) {
    // name and wanted are captured by value, so the worker does not depend on the caller's
    // arguments staying alive.
    m_thread = std::thread([this, name, wanted] { Run(name, wanted); });
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping, so a worker that finished opening before this wait
    // began is not missed.
    m_changed.wait(lock, [&] { return m_phase != Phase::Opening; });
    if (m_phase == Phase::Open) return true;
    *pError = m_error;
    return false;
  }

  SoundFormat Format() const override { return m_format; }

  bool Start(Sink sink, std::string* pError) override {
    std::unique_lock lock(m_mutex);
    // The phase never returns to Open, so a source can be started once; after Stop a new one has
    // to be opened.
    if (m_phase != Phase::Open) {
      *pError = m_phase == Phase::Failed ? m_error : "the sound source was started before";
      return false;
    }
    // Stored before the phase changes, under the same lock. The worker looks at m_sink only after
    // it has seen Starting, and so can call it later without holding m_mutex.
    m_sink = std::move(sink);
    m_phase = Phase::Starting;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_phase != Phase::Starting; });
    if (m_phase == Phase::Running) return true;
    *pError = m_error;
    return false;
  }

  void Stop() override {
    {
      std::lock_guard lock(m_mutex);
      // Set under the lock so that the worker cannot check m_quit, find it false and then sleep
      // through the notification.
      m_quit = true;
    }
    m_changed.notify_all();
    // Waits for a sink call in progress to return, which is what guarantees no call afterwards.
    // The sink must therefore not call Stop itself, as the worker would be joining itself. A
    // second Stop finds nothing to join.
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Opening becomes Open or Failed on the worker, Start turns Open into Starting, and the worker
  // turns that into Running or Failed. There are no ways back.
  enum class Phase { Opening, Open, Starting, Running, Failed };

  void Run(const std::string& name, const SoundFormat& wanted) {
    // First of the locals so that it is destroyed last, after capture, client and devices have
    // been released on this same thread.
    Apartment apartment;
    Com<IMMDeviceEnumerator> devices;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> capture;
    std::string error;
    // Runs without the lock, as opening a device can take a while; the result is published under
    // it just after.
    const bool opened = OpenEndpoint(apartment, name, wanted, &devices, &client, &capture, &error);
    {
      std::unique_lock lock(m_mutex);
      m_error = error;
      m_phase = opened ? Phase::Open : Phase::Failed;
      m_changed.notify_all();
      if (!opened) return;
      // An opened source idles here until Start or Stop. Stop wins if both have happened, and the
      // device is then never started.
      m_changed.wait(lock, [&] { return m_quit || m_phase == Phase::Starting; });
      if (m_quit) return;
    }
    // Also outside the lock. Start's caller stays blocked meanwhile, because the phase is still
    // Starting.
    const HRESULT hr = client->Start();
    {
      std::lock_guard lock(m_mutex);
      m_phase = SUCCEEDED(hr) ? Phase::Running : Phase::Failed;
      if (FAILED(hr)) m_error = "the sound device did not start (" + Hex(hr) + ")";
      m_changed.notify_all();
    }
    if (SUCCEEDED(hr)) {
      Capture(capture.get());
      client->Stop();
    }
  }

  bool OpenEndpoint(const Apartment& apartment, const std::string& name, const SoundFormat& wanted,
                    Com<IMMDeviceEnumerator>* devices, Com<IAudioClient>* client, Com<IAudioCaptureClient>* capture,
                    std::string* error) {
    // 0 passes, since it asks for the device's own rate; the same goes for the channel count
    // below. Both are checked before any COM call is made.
    if (wanted.nSamplesPerSec != 0 && (wanted.nSamplesPerSec < kMinRate || wanted.nSamplesPerSec > kMaxRate)) {
      *error = "a sound rate of " + std::to_string(wanted.nSamplesPerSec) + " Hz is not recorded (8000 to 96000)";
      return false;
    }
    if (wanted.nChannels > kMaxChannels) {
      *error = std::to_string(wanted.nChannels) + " sound channels are not recorded (1 or 2)";
      return false;
    }
    if (FAILED(apartment.result())) {
      *error = "COM does not start on the sound thread (" + Hex(apartment.result()) + ")";
      return false;
    }
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  devices->OutVoid());
    if (FAILED(hr)) {
      *error = "Windows' sound devices cannot be reached (" + Hex(hr) + ")";
      return false;
    }
    Endpoint endpoint;
    if (!FindEndpoint(devices->get(), name, &endpoint, error)) return false;
    hr = endpoint.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client->OutVoid());
    SoundFormat own;
    if (FAILED(hr) || !MixFormat(client->get(), &own)) {
      *error = "the sound device \"" + name + "\" cannot be opened (" + Hex(hr) + ")";
      return false;
    }
    // Each field falls back separately: 48000 Hz and 0 channels wanted from a 44100 Hz stereo
    // device gives 48000 Hz stereo. It is written before Run publishes the phase under m_mutex, so
    // Format can read it without locking once Open has returned.
    m_format = SoundFormat{wanted.nSamplesPerSec != 0 ? wanted.nSamplesPerSec : own.nSamplesPerSec,
                           wanted.nChannels != 0 ? wanted.nChannels : own.nChannels};
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = m_format.nChannels;
    pcm.nSamplesPerSec = m_format.nSamplesPerSec;
    pcm.wBitsPerSample = 16;
    // Bytes per frame, two for each 16-bit sample: stereo gives 4, and at 48000 Hz that makes
    // 192000 bytes per second. Initialize expects these derived fields to agree with the rest.
    pcm.nBlockAlign = static_cast<WORD>(m_format.nChannels * 2);
    pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
    // The audio engine converts to the format asked for.
    const DWORD flags = (endpoint.loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0) | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    // The period argument has to be 0 in shared mode. No event callback is asked for, which is why
    // Capture polls.
    hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &pcm, nullptr);
    if (FAILED(hr)) {
      *error = "the sound device \"" + name + "\" does not record " + std::to_string(m_format.nSamplesPerSec) +
               " Hz, " + std::to_string(m_format.nChannels) + " channels (" + Hex(hr) + ")";
      return false;
    }
    // Services exist only on an initialized client, so this cannot come before Initialize.
    hr = (*client)->GetService(__uuidof(IAudioCaptureClient), capture->OutVoid());
    if (FAILED(hr)) {
      *error = "the sound device \"" + name + "\" " +
               (endpoint.loopback ? "cannot be recorded in loopback" : "gives no capture client") + " (" + Hex(hr) +
               ")";
      return false;
    }
    return true;
  }

  // Hands every packet to the sink until Stop; polls every 10 ms (a tenth of
  // what the device buffers is far more than enough).
  void Capture(IAudioCaptureClient* capture) {
    LARGE_INTEGER frequency{};
    // The counter's frequency is fixed while the system runs, so one reading serves the whole
    // capture.
    QueryPerformanceFrequency(&frequency);
    std::vector<int16_t> silence;
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        // The pause between polls and the stop signal in one: it returns true as soon as m_quit is
        // set, without sitting out the 10 ms. The lock is dropped before packets are read, so Stop
        // is not held up on m_mutex by a slow sink.
        if (m_changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_quit; })) return;
      }
      UINT32 packet = 0;
      // Empties the endpoint before sleeping again; after a long sink call many packets may be
      // waiting. m_quit is looked at only between such rounds.
      while (SUCCEEDED(capture->GetNextPacketSize(&packet)) && packet > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0, qpcPosition = 0;
        if (FAILED(capture->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition))) return;
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        // The counter position is in 100 ns units.
        const auto now100ns = static_cast<uint64_t>(static_cast<double>(now.QuadPart) * 1e7 / frequency.QuadPart);
        // A packet 150000 units old gives 15000 microseconds. The comparison comes first because
        // the unsigned difference would wrap for a position ahead of now. A position the device
        // flags as unreliable gives age 0, and ages too large for a DWORD are capped.
        const DWORD ageUs = now100ns > qpcPosition && (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0
                                ? static_cast<DWORD>(std::min<uint64_t>((now100ns - qpcPosition) / 10, 0xFFFFFFFF))
                                : 0;
        const int16_t* samples = reinterpret_cast<const int16_t*>(data);
        // With the silent flag the buffer's contents are to be ignored. Zeros of the same length
        // are delivered instead of skipping the packet, so the sink still receives every frame of
        // time.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
          silence.assign(size_t{frames} * m_format.nChannels, 0);
          samples = silence.data();
        }
        // Called before ReleaseBuffer, because data is valid only until then. A sink that needs
        // the samples later has to copy them.
        if (frames > 0) m_sink(samples, frames, ageUs);
        capture->ReleaseBuffer(frames);
      }
    }
  }

  SoundFormat m_format;  // set on the source's thread before Open returns
  std::thread m_thread;
  Sink m_sink;  // set by Start before the thread reads it

  std::mutex m_mutex;
  std::condition_variable m_changed;
  Phase m_phase = Phase::Opening;  // guarded by m_mutex, as the two below
  bool m_quit = false;
  std::string m_error;
};

}  // namespace

std::unique_ptr<SoundSource> OpenSoundSource(const std::string& strName, const SoundFormat& wanted,
                                             std::string* pError) {
  try {
    auto source = std::make_unique<WasapiSource>();
    // On failure the source is destroyed here, which joins its already ending thread.
    if (!source->Open(strName, wanted, pError)) return nullptr;
    return source;
  } catch (...) {
    *pError = "the sound source cannot be opened (out of memory)";
    return nullptr;
  }
}

bool ListSoundSources(std::vector<SoundSourceInfo>* pSources, std::string* pError) {
  try {
    // On a thread of its own, in the multithreaded apartment whatever the
    // caller's is.
    bool ok = false;
    // Joined at once, so the references it captures to this function's locals and arguments
    // outlive it. Each early return inside leaves ok false.
    std::thread([&] {
      Apartment apartment;
      Com<IMMDeviceEnumerator> devices;
      HRESULT hr = apartment.result();
      if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              devices.OutVoid());
      }
      if (FAILED(hr)) {
        *pError = "Windows' sound devices cannot be reached (" + Hex(hr) + ")";
        return;
      }
      // Cleared only once the device enumerator exists; an earlier failure leaves the caller's
      // list as it was.
      pSources->clear();
      // The client is activated only to ask for its mix format and is never initialized, so no
      // stream is opened. Where either step fails the format stays 0 and 0.
      auto formatOf = [](IMMDevice* device) {
        SoundFormat format;
        Com<IAudioClient> client;
        if (SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.OutVoid()))) {
          MixFormat(client.get(), &format);
        }
        return format;
      };
      // The two reserved names come first and are listed even when Windows has no such default
      // device, then with a format of zeros. The devices behind them appear again below under
      // their own names.
      for (const bool desktop : {false, true}) {
        Com<IMMDevice> device;
        SoundFormat format;
        if (SUCCEEDED(devices->GetDefaultAudioEndpoint(desktop ? eRender : eCapture, eConsole, device.Out()))) {
          format = formatOf(device.get());
        }
        pSources->push_back(SoundSourceInfo{desktop ? "desktop" : "default",
                                            desktop ? "What the default output plays" : "The default input", format,
                                            desktop});
      }
      Com<IMMDeviceCollection> all;
      UINT count = 0;
      if (SUCCEEDED(devices->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.Out())) &&
          SUCCEEDED(all->GetCount(&count))) {
        for (UINT i = 0; i < count; ++i) {
          Com<IMMDevice> device;
          if (FAILED(all->Item(i, device.Out()))) continue;
          const std::string name = FriendlyName(device.get());
          const bool render = IsRender(device.get());
          // A device without a readable friendly name is listed by its id, which FindEndpoint
          // accepts as well.
          pSources->push_back(SoundSourceInfo{name.empty() ? DeviceId(device.get()) : name,
                                              render ? "Monitor of " + name : name, formatOf(device.get()), render});
        }
      }
      ok = true;
    }).join();
    return ok;
  } catch (...) {
    *pError = "the sound sources cannot be listed";
    return false;
  }
}

}  // namespace Vartel::Multimedia::Video
