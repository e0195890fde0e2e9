#include "platform/codecs/av_library.h"

#include <dlfcn.h>

namespace Vartel::Platform::Codecs {
namespace {

#define VARTEL_STR2(x) #x
#define VARTEL_STR(x) VARTEL_STR2(x)

template <typename Fn>
bool Bind(void* library, const char* name, Fn* out) {
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  *out = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

}  // namespace

const char* AvutilSoname() { return "libavutil.so." VARTEL_STR(LIBAVUTIL_VERSION_MAJOR); }
const char* SwscaleSoname() { return "libswscale.so." VARTEL_STR(LIBSWSCALE_VERSION_MAJOR); }
const char* AvcodecSoname() { return "libavcodec.so." VARTEL_STR(LIBAVCODEC_VERSION_MAJOR); }

std::unique_ptr<const AvApi> LoadAv(const char* avutil, const char* swscale, const char* avcodec) {
  // RTLD_LOCAL: the symbols serve these pointers only and never stand in for a
  // host's own copy of the libraries.
  void* util = ::dlopen(avutil, RTLD_NOW | RTLD_LOCAL);
  void* scale = ::dlopen(swscale, RTLD_NOW | RTLD_LOCAL);
  void* codec = ::dlopen(avcodec, RTLD_NOW | RTLD_LOCAL);
  auto api = std::make_unique<AvApi>();
  bool ok = Bind(codec, "avcodec_find_encoder_by_name", &api->avcodec_find_encoder_by_name);
  ok &= Bind(codec, "avcodec_alloc_context3", &api->avcodec_alloc_context3);
  ok &= Bind(codec, "avcodec_open2", &api->avcodec_open2);
  ok &= Bind(codec, "avcodec_free_context", &api->avcodec_free_context);
  ok &= Bind(codec, "avcodec_send_frame", &api->avcodec_send_frame);
  ok &= Bind(codec, "avcodec_receive_packet", &api->avcodec_receive_packet);
  ok &= Bind(codec, "av_packet_alloc", &api->av_packet_alloc);
  ok &= Bind(codec, "av_packet_free", &api->av_packet_free);
  ok &= Bind(codec, "av_packet_unref", &api->av_packet_unref);
  ok &= Bind(util, "av_dict_set", &api->av_dict_set);
  ok &= Bind(util, "av_dict_free", &api->av_dict_free);
  ok &= Bind(util, "av_frame_alloc", &api->av_frame_alloc);
  ok &= Bind(util, "av_frame_free", &api->av_frame_free);
  ok &= Bind(util, "av_frame_get_buffer", &api->av_frame_get_buffer);
  ok &= Bind(util, "av_frame_make_writable", &api->av_frame_make_writable);
  ok &= Bind(util, "av_buffer_create", &api->av_buffer_create);
  ok &= Bind(util, "av_buffer_unref", &api->av_buffer_unref);
  ok &= Bind(util, "av_opt_set_int", &api->av_opt_set_int);
  ok &= Bind(scale, "sws_alloc_context", &api->sws_alloc_context);
  ok &= Bind(scale, "sws_init_context", &api->sws_init_context);
  ok &= Bind(scale, "sws_scale_frame", &api->sws_scale_frame);
  ok &= Bind(scale, "sws_freeContext", &api->sws_freeContext);
  // A library opened for nothing stays open too: libraries of this family
  // allocate in their constructors and may not be unloaded cleanly.
  if (!ok) return nullptr;
  return api;
}

const AvApi* Av() {
  // Never freed: compressors held by static objects may still call it while
  // the process exits.
  static const AvApi* const api = LoadAv(AvutilSoname(), SwscaleSoname(), AvcodecSoname()).release();
  return api;
}

}  // namespace Vartel::Platform::Codecs
