// Sound in avirec: `record --audio SOURCE` (with --audio-rate and
// --audio-channels), the `audio` command that lists the sources, and the
// sound's part of the status line.
#pragma once

#include <string>

#include <vartel/multimedia/video/Avi.h>
#include <CLI/CLI.hpp>

namespace Avirec {

// What --audio and its format options ask for: the source ("" for no sound)
// and the format, 0 for the source's own.
struct AudioRequest {
  std::string source;
  int rate = 0;
  int channels = 0;
};

// Adds --audio, --audio-rate and --audio-channels to the record command.
void AddAudioOptions(CLI::App* record, AudioRequest* request);

// Has the recorder capture the asked-for source from now on (its format then
// holds for the files InitAvi opens). Returns 0, or kExitFailure after one
// line saying why the source cannot be opened: before anything is recorded.
int StartAudio(const AudioRequest& request, Vartel::Multimedia::Video::Avi* recorder);

// `avirec audio`: the sources --audio takes, with their formats. Returns the
// exit code.
int RunAudio();

// The sound's part of the status line ("sound -18 dB peak -12 dB, +3/-0
// samples"), or "" when the recording has no sound.
std::string SoundStatusText(Vartel::Multimedia::Video::Avi* recorder);

}  // namespace Avirec
