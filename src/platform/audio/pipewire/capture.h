// The sound module's PipeWire capture (see platform/audio/sound.h for the
// contracts: OpenCapture and ListCaptureNodes there call these through the
// module's entry).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/sound.h"

namespace Vartel::Platform::Sound {

std::unique_ptr<Capture> OpenPipeWireCapture(const std::string& name, const Format& wanted, std::string* error);
bool ListPipeWireNodes(std::vector<NodeInfo>* nodes, std::string* error);

}  // namespace Vartel::Platform::Sound
