// The chunk and list ids and the main-header flags of the AVI files this
// layer writes and repairs.
#pragma once

#include <cstdint>

#include <vartel/platform/types.h>

namespace Vartel::Platform::AviFile {

inline constexpr uint32_t AVIF_HASINDEX = 0x00000010;
inline constexpr uint32_t AVIF_MUSTUSEINDEX = 0x00000020;
inline constexpr uint32_t AVIF_ISINTERLEAVED = 0x00000100;
inline constexpr uint32_t AVIF_TRUSTCKTYPE = 0x00000800;

inline constexpr FOURCC kRIFF = mmioFOURCC('R', 'I', 'F', 'F');
inline constexpr FOURCC kAVI = mmioFOURCC('A', 'V', 'I', ' ');
inline constexpr FOURCC kLIST = mmioFOURCC('L', 'I', 'S', 'T');
inline constexpr FOURCC kHdrl = mmioFOURCC('h', 'd', 'r', 'l');
inline constexpr FOURCC kAvih = mmioFOURCC('a', 'v', 'i', 'h');
inline constexpr FOURCC kStrl = mmioFOURCC('s', 't', 'r', 'l');
inline constexpr FOURCC kStrh = mmioFOURCC('s', 't', 'r', 'h');
inline constexpr FOURCC kStrf = mmioFOURCC('s', 't', 'r', 'f');
inline constexpr FOURCC kJUNK = mmioFOURCC('J', 'U', 'N', 'K');
inline constexpr FOURCC kMovi = mmioFOURCC('m', 'o', 'v', 'i');
inline constexpr FOURCC kIdx1 = mmioFOURCC('i', 'd', 'x', '1');
inline constexpr FOURCC k00db = mmioFOURCC('0', '0', 'd', 'b');  // an uncompressed frame
inline constexpr FOURCC k00dc = mmioFOURCC('0', '0', 'd', 'c');  // a compressed frame

}  // namespace Vartel::Platform::AviFile
