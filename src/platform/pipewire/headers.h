// PipeWire's and SPA's headers, as every user of them here includes them:
// the headers themselves draw pedantic warnings, and their macros (the
// listeners, the pod builder, spa_strerror) use statement expressions and
// compound literals, which clang reports in C++ at every use, so clang's
// reports of those stay off in the file that includes this.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif
