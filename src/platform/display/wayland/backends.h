// The module's two backends: the screen-cast portal with PipeWire
// (portal/), and wlroots screencopy (wlr/).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/display/wayland/source.h"

namespace Vartel::Platform::Cast {

Result StartPortal(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail);
Result ProbePortal(Kind kind);

Result StartWlr(const StartOptions& options, std::shared_ptr<Source>* source, std::string* detail);
Result ProbeWlr();
Result ListWlrOutputs(std::vector<std::string>* names);

}  // namespace Vartel::Platform::Cast
