/*
 * Keeps bitmaps and device contexts in one process-wide table of slots and turns handles into
 * shared references to them. Add fills a free or new slot and packs its position into a handle,
 * Resolve checks a handle against its slot, and RemoveLocked empties the slot for reuse. One mutex
 * guards it all: the functions ending in Locked expect the caller to hold it, while AddObject and
 * the plain lookups take it themselves. Row size and pixel format helpers need no lock.
 */
#include "platform/gdi/objects.h"

#include <variant>
#include <vector>

namespace Vartel::Platform::Gdi {
namespace {

constexpr uint32_t kMaxSlots = 1u << 24;

// At most one of the two pointers is set, matching kind; both are null while the slot is free. The
// generation outlives the objects, telling successive users of a slot apart.
struct Slot {
  uint32_t generation = 1;
  Kind kind = Kind::Bitmap;
  std::shared_ptr<Bitmap> bitmap;
  std::shared_ptr<DeviceContext> dc;
  bool used() const { return bitmap != nullptr || dc != nullptr; }
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;     // guarded by mutex
  std::vector<uint32_t> free;  // guarded by mutex
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may be used during exit
  return *table;
}

// Generation in the upper 32 bits, kind from bit 24, index plus one below, so no handle is null.
// The first bitmap, in slot 0 with generation 1, gets 0x101000001.
HGDIOBJ MakeHandle(uint32_t index, Kind kind, uint32_t generation) {
  uint64_t value = (static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(kind) << 24) | (index + 1);
  return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(value));
}

// The slot a handle names, if the handle is current and of the kind asked for.
Slot* Resolve(Table& t, HGDIOBJ h, Kind kind) {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  uint32_t index = static_cast<uint32_t>(value & 0xFFFFFF);
  if (index == 0) return nullptr;
  --index;
  if (static_cast<Kind>((value >> 24) & 0xFF) != kind) return nullptr;
  if (index >= t.slots.size()) return nullptr;
  Slot& slot = t.slots[index];
  // After a removal the generation differs, so an old handle fails here even when its slot holds a
  // new object of the same kind.
  if (!slot.used() || slot.kind != kind || slot.generation != static_cast<uint32_t>(value >> 32)) return nullptr;
  return &slot;
}

HGDIOBJ Add(Kind kind, std::shared_ptr<Bitmap> bitmap, std::shared_ptr<DeviceContext> dc) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxSlots) return nullptr;
    t.slots.emplace_back();
    index = static_cast<uint32_t>(t.slots.size() - 1);
  }
  Slot& slot = t.slots[index];
  slot.kind = kind;
  slot.bitmap = std::move(bitmap);
  slot.dc = std::move(dc);
  return MakeHandle(index, kind, slot.generation);
}

}  // namespace

HGDIOBJ AddObject(std::shared_ptr<Bitmap> bitmap) { return Add(Kind::Bitmap, std::move(bitmap), nullptr); }
HGDIOBJ AddObject(std::shared_ptr<DeviceContext> dc) { return Add(Kind::DeviceContext, nullptr, std::move(dc)); }

std::mutex& TableMutex() { return TheTable().mutex; }

std::shared_ptr<Bitmap> FindBitmapLocked(HGDIOBJ h) {
  Slot* slot = Resolve(TheTable(), h, Kind::Bitmap);
  return slot != nullptr ? slot->bitmap : nullptr;
}

std::shared_ptr<DeviceContext> FindDeviceContextLocked(HGDIOBJ h) {
  Slot* slot = Resolve(TheTable(), h, Kind::DeviceContext);
  return slot != nullptr ? slot->dc : nullptr;
}

std::shared_ptr<Bitmap> FindBitmap(HGDIOBJ h) {
  std::lock_guard lock(TableMutex());
  return FindBitmapLocked(h);
}

std::shared_ptr<DeviceContext> FindDeviceContext(HGDIOBJ h) {
  std::lock_guard lock(TableMutex());
  return FindDeviceContextLocked(h);
}

bool RemoveLocked(HGDIOBJ h, Kind kind) {
  Table& t = TheTable();
  Slot* slot = Resolve(t, h, kind);
  if (slot == nullptr) return false;
  // Drops the table's reference only; a caller still holding one decides when the object is
  // destroyed.
  slot->bitmap.reset();
  slot->dc.reset();
  // A generation of 0 is never handed out, so a wrapped counter skips it.
  if (++slot->generation == 0) slot->generation = 1;
  // The slot's distance from the start of the vector is its index.
  t.free.push_back(static_cast<uint32_t>(slot - t.slots.data()));
  return true;
}

uint32_t DibStride(int width, int bitCount) {
  if (width <= 0 || bitCount <= 0) return 0;
  uint64_t bits = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount);
  // Rounds up to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3, so 12
  // bytes.
  uint64_t stride = ((bits + 31) / 32) * 4;
  return stride > 0x7FFFFFFF ? 0 : static_cast<uint32_t>(stride);
}

PixelFormat FormatOf(const Bitmap& bitmap) {
  switch (bitmap.bitCount) {
    case 16:
      if (bitmap.isDibSection) return PixelFormat{16, bitmap.masks[0], bitmap.masks[1], bitmap.masks[2]};
      return PixelFormat{16, 0x7C00, 0x03E0, 0x001F};
    // The masks needn't be read here, as CreateDIBSection accepts only this layout for 24 bits.
    case 24:
      return PixelFormat{24, 0xFF0000, 0x00FF00, 0x0000FF};
    case 32:
      if (bitmap.isDibSection) return PixelFormat{32, bitmap.masks[0], bitmap.masks[1], bitmap.masks[2]};
      return PixelFormat{32, 0xFF0000, 0x00FF00, 0x0000FF};
    default:
      return PixelFormat{};
  }
}

}  // namespace Vartel::Platform::Gdi
