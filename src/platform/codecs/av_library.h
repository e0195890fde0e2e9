// libavcodec, libavutil and libswscale, loaded when a compressor first needs
// them rather than with the platform library.
//
// They bring close to a hundred shared libraries with them (x264, the other
// codecs' libraries, their dependencies); loading and relocating those would
// cost every process that links the platform library processor time at start
// and several megabytes (bench/results/figures.md, "libavcodec loaded when
// first needed"), although only the H.264 and ZMBV compressors use them. The
// libraries are opened by the sonames of the major versions whose
// headers this was built with, so the records' layouts agree, and stay loaded
// for the life of the process. Without them those two compressors are not
// installed; everything else works.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include "platform/codecs/registry.h"

namespace Vartel::Platform::Codecs {

// The functions the compressors call, by their own names.
struct AvApi {
  decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_send_frame) avcodec_send_frame;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_dict_set) av_dict_set;
  decltype(&::av_dict_free) av_dict_free;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer;
  decltype(&::av_frame_make_writable) av_frame_make_writable;
  decltype(&::av_buffer_create) av_buffer_create;
  decltype(&::av_buffer_unref) av_buffer_unref;
  decltype(&::av_opt_set_int) av_opt_set_int;
  decltype(&::sws_alloc_context) sws_alloc_context;
  decltype(&::sws_init_context) sws_init_context;
  decltype(&::sws_scale_frame) sws_scale_frame;
  decltype(&::sws_freeContext) sws_freeContext;
};

// The loaded functions, or null when a library or one of the functions is
// missing. The first call loads them (once, whichever thread calls first).
VARTEL_CODECS_API const AvApi* Av();

// Loads the functions from the libraries of the given file names, in the order
// libavutil, libswscale, libavcodec; null when one cannot be opened or lacks a
// function. What Av() does with the build's sonames; for tests.
VARTEL_CODECS_API std::unique_ptr<const AvApi> LoadAv(const char* avutil, const char* swscale, const char* avcodec);

// The file names Av() opens.
VARTEL_CODECS_API const char* AvutilSoname();
VARTEL_CODECS_API const char* SwscaleSoname();
VARTEL_CODECS_API const char* AvcodecSoname();

}  // namespace Vartel::Platform::Codecs
