/*
 * Connects the command line's sound options to the recorder and turns the recorder's sound state
 * into text. Parsing fills an AudioRequest, StartAudio checks it and hands it to CaptureSound, and
 * SoundStatusText later asks the recorder for levels and corrections. The listing command works
 * alone, from ListSoundSources, and needs no recorder.
 */
#include "Audio.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "Options.h"
#include "Results.h"
#include "recorder/SoundSource.h"

namespace Avirec {
namespace {

using Vartel::Multimedia::Video::Avi;

std::string Decibels(double level) {
  // The logarithm has no finite value at 0, so that level gets a fixed text. Level 1 gives 0 dB,
  // 0.5 gives -6 dB.
  if (level <= 0) return "-inf dB";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f dB", 20 * std::log10(level));
  return text;
}

std::string FormatText(DWORD rate, WORD channels) {
  if (rate == 0) return "format unknown";
  return std::to_string(rate) + " Hz, " + (channels == 1 ? "mono" : std::to_string(channels) + " channels");
}

}  // namespace

// The options are bound to the request's fields, so the request must outlive the parsing. The
// range checks apply to values the user gives; an option left out keeps 0, the source's own.
void AddAudioOptions(CLI::App* record, AudioRequest* request) {
  record
      ->add_option("--audio", request->source,
                   "Record sound too: default (the default input), desktop (what the default output plays), or a "
                   "source by name (avirec audio lists them)")
      ->type_name("SOURCE")
      ->group("Sound");
  record->add_option("--audio-rate", request->rate, "Sound samples per second, 8000 to 96000 (default: the source's)")
      ->check(CLI::Range(8000, 96000))
      ->type_name("HZ")
      ->group("Sound");
  record->add_option("--audio-channels", request->channels, "Sound channels, 1 or 2 (default: the source's)")
      ->check(CLI::Range(1, 2))
      ->type_name("N")
      ->group("Sound");
}

int StartAudio(const AudioRequest& request, Avi* recorder) {
  if (request.source.empty()) {
    // A format without a source is refused, as the user would otherwise get a recording without
    // sound and no word of it.
    if (request.rate != 0 || request.channels != 0) {
      return Fail(kExitBadArguments, "--audio-rate and --audio-channels go with --audio SOURCE");
    }
    return 0;
  }
  std::wstring name, error;
  if (!Utf8ToWide(request.source, &name)) return Fail(kExitBadArguments, "the sound source's name is not UTF-8");
  const HRESULT hr =
      recorder->CaptureSound(name, static_cast<DWORD>(request.rate), static_cast<WORD>(request.channels), &error);
  if (hr != AVIERR_OK) {
    // The recorder's own text is preferred; the result code is described only when there is none.
    return Fail(kExitFailure, "cannot record sound from " + Quote(request.source) + ": " +
                                  (error.empty() ? DescribeResult(hr) : WideToUtf8(error)));
  }
  return 0;
}

int RunAudio() {
  std::vector<Vartel::Multimedia::Video::SoundSourceInfo> sources;
  std::string error;
  if (!Vartel::Multimedia::Video::ListSoundSources(&sources, &error)) {
    return Fail(kExitFailure, "cannot list the sound sources: " + error);
  }
  for (const auto& s : sources) {
    // An output's name records what it plays.
    std::printf("%-32s %-20s %-6s %s\n", s.strName.c_str(),
                FormatText(s.format.nSamplesPerSec, s.format.nChannels).c_str(), s.bMonitor ? "output" : "input",
                s.strDescription.c_str());
  }
  return kExitOk;
}

std::string SoundStatusText(Avi* recorder) {
  Avi::SoundStatus status;
  if (recorder->GetSoundStatus(&status) != AVIERR_OK || !status.bEnabled) return "";
  std::string text = "sound " + Decibels(status.dRms) + " (peak " + Decibels(status.dPeak) + ")";
  // Corrections appear only once there are some: RMS 0.125 and peak 0.25 with 3 samples inserted
  // read "sound -18 dB (peak -12 dB) corrected +3/-0 samples".
  if (status.nInserted > 0 || status.nDropped > 0) {
    text += " corrected +" + std::to_string(status.nInserted) + "/-" + std::to_string(status.nDropped) + " samples";
  }
  if (status.nSilence > 0) text += " silence " + std::to_string(status.nSilence);
  return text;
}

}  // namespace Avirec
