// The platform layer's public records, constants and operations.
#pragma once

#include <vartel/platform/codec_registry.h>
#include <vartel/platform/codec_settings.h>
#include <vartel/platform/dwm.h>
#include <vartel/platform/gdi.h>
#include <vartel/platform/repair.h>
#include <vartel/platform/system.h>
#include <vartel/platform/types.h>
#include <vartel/platform/user.h>
#include <vartel/platform/vfw.h>
