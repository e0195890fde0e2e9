// What GetObjectW reports for each kind of bitmap, and the rules for
// selecting and deleting bitmaps. No X server is needed.
#include <gtest/gtest.h>

#include <cstring>

#include <vartel/platform/gdi.h>

#include "support/DibTestModel.h"

namespace Vartel::Testing {
namespace {

// The GetObject tests query bitmaps with buffers of different sizes and check the returned count
// and the fields filled in; the SelectObject tests move bitmaps in and out of memory contexts and
// check which calls are refused. MakeSection supplies the DIB sections for both. Its caller owns
// the bitmap and has to delete it, while the pixel memory returned through bits belongs to the
// bitmap. In the selection tests each step relies on what the steps before it left selected, so
// their order cannot be changed freely.
HBITMAP MakeSection(const DibFormat& f, int width, int height, void** bits) {
  const DibInfo info = MakeDibInfo(f, width, height);
  return CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, bits, nullptr, 0);
}

TEST(GetObject, DibSectionsDescribeThemselvesFully) {
  for (const DibFormat& f : kDibFormats) {
    SCOPED_TRACE(f.name);
    void* bits = nullptr;
    // A width of 33 makes the stride differ from the plain row size at 16 and 24 bits: 66 bytes
    // become 68, and 99 become 100.
    HBITMAP bmp = MakeSection(f, 33, 7, &bits);
    ASSERT_NE(bmp, nullptr);
    const LONG stride = static_cast<LONG>(DibStride(33, f.bitCount));

    // With no buffer the call returns the size that a full description needs.
    EXPECT_EQ(GetObjectW(bmp, 0, nullptr), static_cast<int>(sizeof(DIBSECTION)));

    DIBSECTION ds;
    // Filling with a non-zero byte first means that a field the call leaves unset cannot pass as a
    // zero or null, which matters for dshSection below.
    std::memset(&ds, 0xCC, sizeof ds);
    ASSERT_EQ(GetObjectW(bmp, sizeof ds, &ds), static_cast<int>(sizeof(DIBSECTION)));
    EXPECT_EQ(ds.dsBm.bmWidth, 33);
    EXPECT_EQ(ds.dsBm.bmHeight, 7);  // positive whatever the row order
    EXPECT_EQ(ds.dsBm.bmWidthBytes, stride);
    EXPECT_EQ(ds.dsBm.bmPlanes, 1);
    EXPECT_EQ(ds.dsBm.bmBitsPixel, f.bitCount);
    EXPECT_EQ(ds.dsBm.bmBits, bits);
    EXPECT_EQ(ds.dsBmih.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(ds.dsBmih.biWidth, 33);
    EXPECT_EQ(ds.dsBmih.biHeight, f.topDown ? -7 : 7);  // as made
    EXPECT_EQ(ds.dsBmih.biBitCount, f.bitCount);
    EXPECT_EQ(ds.dsBmih.biSizeImage, static_cast<DWORD>(stride * 7));
    // The masks are checked only for formats that were created with explicit ones.
    if (f.bitfields) {
      EXPECT_EQ(ds.dsBitfields[0], f.masks.r);
      EXPECT_EQ(ds.dsBitfields[1], f.masks.g);
      EXPECT_EQ(ds.dsBitfields[2], f.masks.b);
    }
    EXPECT_EQ(ds.dshSection, nullptr);

    // A buffer for a BITMAP (or larger, but short of a DIBSECTION) gets a BITMAP.
    for (int size : {static_cast<int>(sizeof(BITMAP)), static_cast<int>(sizeof(DIBSECTION)) - 1}) {
      SCOPED_TRACE(size);
      // Full-sized even when a smaller size is passed, so the byte after the BITMAP exists and can
      // be checked for a stray write.
      unsigned char buffer[sizeof(DIBSECTION)];
      std::memset(buffer, 0xCC, sizeof buffer);
      ASSERT_EQ(GetObjectW(bmp, size, buffer), static_cast<int>(sizeof(BITMAP)));
      BITMAP bm;
      // Copied out because a plain byte array need not be aligned for a BITMAP.
      std::memcpy(&bm, buffer, sizeof bm);
      EXPECT_EQ(bm.bmWidth, 33);
      EXPECT_EQ(bm.bmBits, bits);
      EXPECT_EQ(buffer[sizeof(BITMAP)], 0xCC);  // nothing past the BITMAP
    }
    DeleteObject(bmp);
  }
}

// Even with room for a whole DIBSECTION, such a bitmap fills only the BITMAP part and reports no
// pixel pointer, which is how a caller can tell the two kinds apart.
TEST(GetObject, DeviceDependentBitmapsAreBitmapsOnly) {
  HBITMAP bmp = CreateBitmap(10, 4, 1, 32, nullptr);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(GetObjectW(bmp, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
  DIBSECTION ds{};
  ASSERT_EQ(GetObjectW(bmp, sizeof ds, &ds), static_cast<int>(sizeof(BITMAP)));
  EXPECT_EQ(ds.dsBm.bmWidth, 10);
  EXPECT_EQ(ds.dsBm.bmHeight, 4);
  EXPECT_EQ(ds.dsBm.bmBitsPixel, 32);
  EXPECT_EQ(ds.dsBm.bmBits, nullptr);
  DeleteObject(bmp);
}

TEST(GetObject, InvalidHandlesAndShortBuffersGiveZero) {
  void* bits = nullptr;
  // Deleted before the live bitmap is made, so the old handle must be refused even if the new
  // bitmap takes over its place.
  HBITMAP deleted = MakeSection(kDibFormats[4], 4, 4, &bits);
  ASSERT_TRUE(DeleteObject(deleted));
  HBITMAP live = MakeSection(kDibFormats[4], 4, 4, &bits);
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAP bm{};
  const struct {
    const char* description;
    HANDLE handle;
    int size;
  } cases[] = {
      {"a deleted bitmap", deleted, sizeof(BITMAP)},
      {"the null handle", nullptr, sizeof(BITMAP)},
      {"a device context", dc, sizeof(BITMAP)},
      {"a made-up handle", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xDEAD0001)), sizeof(BITMAP)},
      {"a buffer one byte short of a BITMAP", live, static_cast<int>(sizeof(BITMAP)) - 1},
      {"a negative size", live, -1},
  };
  // One buffer serves all rows, as no size passed here exceeds a BITMAP.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(GetObjectW(c.handle, c.size, &bm), 0);
  }
  // Asking for the size alone validates the handle too.
  EXPECT_EQ(GetObjectW(deleted, 0, nullptr), 0);
  DeleteObject(live);
  DeleteDC(dc);
}

TEST(SelectObject, ABitmapLivesInOneContextAtATime) {
  void* bits = nullptr;
  HBITMAP bmp = MakeSection(kDibFormats[2], 8, 8, &bits);
  ASSERT_NE(bmp, nullptr);
  HDC first = CreateCompatibleDC(nullptr);
  HDC second = CreateCompatibleDC(nullptr);

  // SelectObject returns the bitmap it replaces. Keeping it is what allows bmp to be released from
  // this context later.
  HGDIOBJ stock = SelectObject(first, bmp);
  ASSERT_NE(stock, nullptr);                 // the context's 1 x 1 bitmap
  EXPECT_EQ(SelectObject(first, bmp), bmp);  // selecting it again changes nothing
  EXPECT_EQ(SelectObject(second, bmp), nullptr);
  EXPECT_FALSE(DeleteObject(bmp));  // still selected: kept
  // Shows that the refused deletion left the bitmap usable.
  EXPECT_EQ(GetObjectW(bmp, 0, nullptr), static_cast<int>(sizeof(DIBSECTION)));

  // Putting the original bitmap back is the way to free bmp for another context without deleting
  // this one.
  EXPECT_EQ(SelectObject(first, stock), bmp);  // released from the first
  EXPECT_NE(SelectObject(second, bmp), nullptr);
  // The roles are now swapped: the second context holds the bitmap, so the first is refused.
  EXPECT_EQ(SelectObject(first, bmp), nullptr);

  // Deleted with bmp still selected on purpose; the DeleteObject that follows succeeds only if the
  // context let go of it.
  EXPECT_TRUE(DeleteDC(second));  // deleting the context releases the bitmap
  EXPECT_TRUE(DeleteObject(bmp));
  EXPECT_EQ(GetObjectW(bmp, 0, nullptr), 0);
  EXPECT_EQ(SelectObject(first, bmp), nullptr);  // a deleted bitmap is never selected
  EXPECT_FALSE(DeleteObject(bmp));
  DeleteDC(first);
}

// A handle of the wrong kind or a null one makes SelectObject return null and the delete calls
// return FALSE. The bitmap must stay unselected throughout, or the final DeleteObject would be
// refused.
TEST(SelectObject, WrongKindsOfHandleFail) {
  void* bits = nullptr;
  HBITMAP bmp = MakeSection(kDibFormats[4], 2, 2, &bits);
  HDC dc = CreateCompatibleDC(nullptr);
  HDC other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(dc, other), nullptr);                        // a context is not a bitmap
  EXPECT_EQ(SelectObject(reinterpret_cast<HDC>(bmp), bmp), nullptr);  // nor a bitmap a context
  EXPECT_EQ(SelectObject(nullptr, bmp), nullptr);
  EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
  EXPECT_FALSE(DeleteObject(nullptr));
  // The bitmap must survive being passed to the wrong delete call, since it is deleted properly
  // just below.
  EXPECT_FALSE(DeleteDC(reinterpret_cast<HDC>(bmp)));
  // Nothing above selected the bitmap anywhere.
  EXPECT_TRUE(DeleteObject(bmp));
  DeleteDC(dc);
  DeleteDC(other);
}

}  // namespace
}  // namespace Vartel::Testing
