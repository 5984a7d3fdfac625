// Painting: update regions fed by Expose and InvalidateRect, device
// contexts clipped to them, brushes, and the rectangle helpers.
#include <set>

#include "user_windows.h"

namespace winlayer::user {
namespace {

enum class GdiKind { Brush, Pen, Font, Palette };

struct GdiObject {
  GdiKind kind;
  COLORREF color;
  bool hollow;    // NULL_BRUSH, NULL_PEN: paints nothing
  bool dcColor;   // DC_BRUSH, DC_PEN: the device context's colour
};

// Stock objects by GetStockObject index; 9 is not a stock object.
GdiObject g_stock[] = {
    {GdiKind::Brush, RGB(255, 255, 255), false, false},  // WHITE_BRUSH
    {GdiKind::Brush, RGB(192, 192, 192), false, false},  // LTGRAY_BRUSH
    {GdiKind::Brush, RGB(128, 128, 128), false, false},  // GRAY_BRUSH
    {GdiKind::Brush, RGB(64, 64, 64), false, false},     // DKGRAY_BRUSH
    {GdiKind::Brush, RGB(0, 0, 0), false, false},        // BLACK_BRUSH
    {GdiKind::Brush, 0, true, false},                    // NULL_BRUSH
    {GdiKind::Pen, RGB(255, 255, 255), false, false},    // WHITE_PEN
    {GdiKind::Pen, RGB(0, 0, 0), false, false},          // BLACK_PEN
    {GdiKind::Pen, 0, true, false},                      // NULL_PEN
    {GdiKind::Pen, 0, true, false},                      // (none)
    {GdiKind::Font, 0, false, false},                    // OEM_FIXED_FONT
    {GdiKind::Font, 0, false, false},                    // ANSI_FIXED_FONT
    {GdiKind::Font, 0, false, false},                    // ANSI_VAR_FONT
    {GdiKind::Font, 0, false, false},                    // SYSTEM_FONT
    {GdiKind::Font, 0, false, false},                    // DEVICE_DEFAULT_FONT
    {GdiKind::Palette, 0, false, false},                 // DEFAULT_PALETTE
    {GdiKind::Font, 0, false, false},                    // SYSTEM_FIXED_FONT
    {GdiKind::Font, 0, false, false},                    // DEFAULT_GUI_FONT
    {GdiKind::Brush, 0, false, true},                    // DC_BRUSH
    {GdiKind::Pen, 0, false, true},                      // DC_PEN
};
constexpr int kStockCount = sizeof g_stock / sizeof g_stock[0];

// System colours as a current Windows desktop sets them by default.
const COLORREF kSystemColors[] = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(0, 120, 215),   RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),
};
constexpr int kSystemColorCount = sizeof kSystemColors / sizeof kSystemColors[0];
GdiObject g_systemBrushes[kSystemColorCount];

std::mutex g_gdiMutex;
std::set<GdiObject*> g_brushes;  // made by CreateSolidBrush

struct DeviceContext {
  Window xid;
  GC gc;
  COLORREF brushColor = RGB(255, 255, 255);  // the DC brush starts white
};
std::set<DeviceContext*> g_dcs;  // guarded by the user lock

bool IsStock(const void* object) {
  auto* p = static_cast<const GdiObject*>(object);
  return (p >= g_stock && p < g_stock + kStockCount) ||
         (p >= g_systemBrushes && p < g_systemBrushes + kSystemColorCount);
}

// The brush object behind a handle; null for a handle that is none.
GdiObject* BrushObject(HBRUSH brush) {
  auto* object = reinterpret_cast<GdiObject*>(brush);
  if (IsStock(object)) return object->kind == GdiKind::Brush ? object : nullptr;
  std::lock_guard<std::mutex> lock(g_gdiMutex);
  return g_brushes.count(object) ? object : nullptr;
}

// A device context of this process (under the user lock).
DeviceContext* FindDc(HDC hdc) {
  auto* dc = reinterpret_cast<DeviceContext*>(hdc);
  return g_dcs.count(dc) ? dc : nullptr;
}

// A device context on a window, clipped to `clip` (none: the whole window).
HDC MakeDc(Display* display, Window xid, Region clip) {
  XGCValues values = {};
  values.graphics_exposures = False;
  auto* dc = new DeviceContext{xid, XCreateGC(display, xid, GCGraphicsExposures, &values)};
  if (clip) XSetRegion(display, dc->gc, clip);
  g_dcs.insert(dc);
  return reinterpret_cast<HDC>(dc);
}

bool FreeDc(HDC hdc) {
  Display* display = CurrentDisplay();
  if (!display) return false;
  XLock lock;
  DeviceContext* dc = FindDc(hdc);
  if (!dc) return false;
  g_dcs.erase(dc);
  XFreeGC(display, dc->gc);
  delete dc;
  XFlush(display);
  return true;
}

// The first pixel of a Z-format image as a pixel value: its bytes in the
// server's image byte order, as many as the pixmap format of its depth
// gives a pixel (X protocol, connection setup). False for a format whose
// pixels are not whole bytes.
bool FirstPixel(const xcb_setup_t& setup, const xcb_get_image_reply_t& image, unsigned long* pixel) {
  int bitsPerPixel = 0;
  for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(&setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == image.depth) bitsPerPixel = it.data->bits_per_pixel;
  }
  int bytes = bitsPerPixel / 8;
  if (bitsPerPixel % 8 != 0 || bytes < 1 || bytes > 4 || xcb_get_image_data_length(&image) < bytes) return false;
  const uint8_t* data = xcb_get_image_data(&image);
  unsigned long value = 0;
  for (int i = 0; i < bytes; ++i) {
    int shift = setup.image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? 8 * i : 8 * (bytes - 1 - i);
    value |= static_cast<unsigned long>(data[i]) << shift;
  }
  if (image.depth < 32) value &= (1UL << image.depth) - 1;
  *pixel = value;
  return true;
}

// The client size, fresh from the server.
bool ClientSize(Window xid, int* width, int* height) {
  Geometry geometry;
  if (!QueryGeometry(xid, &geometry)) return false;
  *width = geometry.cx;
  *height = geometry.cy;
  return true;
}

// Adds a rectangle (or, for null, the whole client area) to the update
// region of a window of this process.
bool Invalidate(const std::shared_ptr<WindowRecord>& record, const RECT* rect, bool erase) {
  int width, height;
  if (!ClientSize(record->xid, &width, &height)) return false;
  RECT area = {0, 0, width, height};
  if (rect) {
    RECT given = *rect;
    if (!IntersectRect(&area, &area, &given)) return true;
  }
  XLock lock;
  AddUpdateRect(*record, area.left, area.top, area.right - area.left, area.bottom - area.top, erase);
  record->queue->Wake();
  return true;
}

}  // namespace

void AddUpdateRect(WindowRecord& record, int x, int y, int width, int height, bool erase) {
  if (width <= 0 || height <= 0) return;
  if (!record.update) record.update = XCreateRegion();
  XRectangle area = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                     static_cast<unsigned short>(height)};
  XUnionRectWithRegion(&area, record.update, record.update);
  if (erase) record.eraseNeeded = true;
}

bool HasUpdate(const WindowRecord& record) { return record.update && !XEmptyRegion(record.update); }

void FreeUpdateRegion(WindowRecord& record) {
  if (record.update) XDestroyRegion(record.update);
  record.update = nullptr;
  record.eraseNeeded = false;
}

bool BrushColor(HBRUSH brush, COLORREF* color) {
  auto value = reinterpret_cast<uintptr_t>(brush);
  if (value >= 1 && value <= static_cast<uintptr_t>(kSystemColorCount)) {
    // A system colour index plus one stands for that colour's brush.
    *color = kSystemColors[value - 1];
    return true;
  }
  GdiObject* object = BrushObject(brush);
  if (!object || object->hollow || object->dcColor) return false;
  *color = object->color;
  return true;
}

}  // namespace winlayer::user

using namespace winlayer;
using namespace winlayer::user;

extern "C" {

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
  Display* display = CurrentDisplay();
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (!display || !record || !lpPaint) {
    SetLastError(lpPaint ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HDC hdc;
  bool erase;
  XRectangle box = {};
  {
    XLock lock;
    // The region is taken and the window validated: drawing through this
    // context is clipped to what was invalid.
    Region taken = record->update ? record->update : XCreateRegion();
    record->update = nullptr;
    erase = record->eraseNeeded;
    record->eraseNeeded = false;
    hdc = MakeDc(display, record->xid, taken);
    XClipBox(taken, &box);
    XDestroyRegion(taken);
  }
  *lpPaint = {};
  lpPaint->hdc = hdc;
  lpPaint->rcPaint = {box.x, box.y, box.x + box.width, box.y + box.height};
  if (erase) lpPaint->fErase = CallProcedure(record, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0;
  return hdc;
}

BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* lpPaint) {
  if (lpPaint) FreeDc(lpPaint->hdc);
  return TRUE;
}

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  Display* display = CurrentDisplay();
  if (!display || !lprc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  XLock lock;
  DeviceContext* dc = FindDc(hDC);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  COLORREF color;
  GdiObject* object = BrushObject(hbr);
  if (object && object->dcColor) {
    color = dc->brushColor;
  } else if (object && object->hollow) {
    return 1;
  } else if (!BrushColor(hbr, &color)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Left and top edges are filled, right and bottom are not, as on Windows
  // and as XFillRectangle does.
  int width = lprc->right - lprc->left;
  int height = lprc->bottom - lprc->top;
  if (width <= 0 || height <= 0) return 1;
  XSetForeground(display, dc->gc, PixelOfColor(color));
  XFillRectangle(display, dc->xid, dc->gc, lprc->left, lprc->top, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFlush(display);
  return 1;
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
  if (hWnd == nullptr) {
    // Every window of this process.
    std::vector<std::shared_ptr<WindowRecord>> windows;
    {
      XLock lock;
      windows = OwnWindows();
    }
    for (const auto& record : windows) Invalidate(record, nullptr, bErase != FALSE);
    return TRUE;
  }
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (record) return Invalidate(record, lpRect, bErase != FALSE) ? TRUE : FALSE;
  Display* display = OpenDisplay();
  if (!display || !IsLayerWindow(ToXid(hWnd)) || ToXid(hWnd) == RootXWindow()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Another process's window: an exposure of the area reaches its owner
  // (background None: the contents stay, the Expose event still comes).
  XLock lock;
  if (lpRect) {
    XClearArea(display, ToXid(hWnd), lpRect->left, lpRect->top, static_cast<unsigned>(lpRect->right - lpRect->left),
               static_cast<unsigned>(lpRect->bottom - lpRect->top), True);
  } else {
    XClearArea(display, ToXid(hWnd), 0, 0, 0, 0, True);
  }
  XFlush(display);
  return TRUE;
}

BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect) {
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  XLock lock;
  if (!lpRect) {
    FreeUpdateRegion(*record);
  } else if (record->update && lpRect->right > lpRect->left && lpRect->bottom > lpRect->top) {
    Region valid = XCreateRegion();
    XRectangle area = {static_cast<short>(lpRect->left), static_cast<short>(lpRect->top),
                       static_cast<unsigned short>(lpRect->right - lpRect->left),
                       static_cast<unsigned short>(lpRect->bottom - lpRect->top)};
    XUnionRectWithRegion(&area, valid, valid);
    XSubtractRegion(record->update, valid, record->update);
    XDestroyRegion(valid);
  }
  return TRUE;
}

BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL) {
  std::shared_ptr<WindowRecord> record = OwnRecord(hWnd);
  if (!record) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  XLock lock;
  XRectangle box = {};
  bool pending = HasUpdate(*record);
  if (pending) XClipBox(record->update, &box);
  if (lpRect) *lpRect = {box.x, box.y, box.x + box.width, box.y + box.height};
  return pending ? TRUE : FALSE;
}

HDC WINAPI GetDC(HWND hWnd) {
  Display* display = OpenDisplay();
  if (!display) return nullptr;
  Window xid = hWnd ? ToXid(hWnd) : RootXWindow();
  if (hWnd && !OwnRecord(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  XLock lock;
  return MakeDc(display, xid, nullptr);
}

int WINAPI ReleaseDC(HWND, HDC hDC) { return FreeDc(hDC) ? 1 : 0; }

COLORREF WINAPI GetPixel(HDC hdc, int x, int y) {
  Display* display = CurrentDisplay();
  if (!display) return CLR_INVALID;
  XLock lock;
  DeviceContext* dc = FindDc(hdc);
  // A point outside the drawable is outside the clipping region: the
  // documented CLR_INVALID, which the server's BadMatch gives (and a place
  // beyond X's 16-bit coordinates is outside every drawable).
  if (!dc || x != static_cast<int16_t>(x) || y != static_cast<int16_t>(y)) return CLR_INVALID;
  xcb_drawable_t drawable = static_cast<xcb_drawable_t>(dc->xid);
  const xcb_setup_t* setup = nullptr;
  ServerReply<xcb_get_image_reply_t> image = AskServer<xcb_get_image_reply_t>([&](xcb_connection_t* connection) {
    setup = xcb_get_setup(connection);
    return xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x),
                         static_cast<int16_t>(y), 1, 1, ~0u)
        .sequence;
  });
  unsigned long pixel = 0;
  if (!image || !FirstPixel(*setup, *image, &pixel)) return CLR_INVALID;
  return ColorOfPixel(pixel);
}

HGDIOBJ WINAPI GetStockObject(int i) {
  if (i < 0 || i >= kStockCount || i == 9) return nullptr;
  return &g_stock[i];
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  auto* brush = new GdiObject{GdiKind::Brush, color & 0x00FFFFFF, false, false};
  std::lock_guard<std::mutex> lock(g_gdiMutex);
  g_brushes.insert(brush);
  return reinterpret_cast<HBRUSH>(brush);
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
  if (!ho) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsStock(ho)) return TRUE;  // stock objects are never deleted
  std::lock_guard<std::mutex> lock(g_gdiMutex);
  auto* object = static_cast<GdiObject*>(ho);
  if (!g_brushes.erase(object)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  delete object;
  return TRUE;
}

COLORREF WINAPI SetDCBrushColor(HDC hdc, COLORREF color) {
  XLock lock;
  DeviceContext* dc = FindDc(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return CLR_INVALID;
  }
  COLORREF previous = dc->brushColor;
  dc->brushColor = color & 0x00FFFFFF;
  return previous;
}

COLORREF WINAPI GetDCBrushColor(HDC hdc) {
  XLock lock;
  DeviceContext* dc = FindDc(hdc);
  if (!dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return CLR_INVALID;
  }
  return dc->brushColor;
}

BOOL WINAPI GdiFlush(void) {
  // Drawing is done when the server has processed it.
  SyncDisplay();
  return TRUE;
}

DWORD WINAPI GetSysColor(int nIndex) {
  return nIndex >= 0 && nIndex < kSystemColorCount ? kSystemColors[nIndex] : 0;
}

HBRUSH WINAPI GetSysColorBrush(int nIndex) {
  if (nIndex < 0 || nIndex >= kSystemColorCount) return nullptr;
  GdiObject& brush = g_systemBrushes[nIndex];
  brush = {GdiKind::Brush, kSystemColors[nIndex], false, false};
  return reinterpret_cast<HBRUSH>(&brush);
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
  if (!lprc) return FALSE;
  *lprc = {xLeft, yTop, xRight, yBottom};
  return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT lprc) {
  if (!lprc) return FALSE;
  *lprc = {0, 0, 0, 0};
  return TRUE;
}

BOOL WINAPI IsRectEmpty(const RECT* lprc) {
  return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

BOOL WINAPI PtInRect(const RECT* lprc, POINT pt) {
  return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
  if (!lprc) return FALSE;
  lprc->left += dx;
  lprc->right += dx;
  lprc->top += dy;
  lprc->bottom += dy;
  return TRUE;
}

BOOL WINAPI IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2) {
  if (!lprcDst || !lprcSrc1 || !lprcSrc2) return FALSE;
  RECT result = {lprcSrc1->left > lprcSrc2->left ? lprcSrc1->left : lprcSrc2->left,
                 lprcSrc1->top > lprcSrc2->top ? lprcSrc1->top : lprcSrc2->top,
                 lprcSrc1->right < lprcSrc2->right ? lprcSrc1->right : lprcSrc2->right,
                 lprcSrc1->bottom < lprcSrc2->bottom ? lprcSrc1->bottom : lprcSrc2->bottom};
  if (IsRectEmpty(&result)) {
    *lprcDst = {0, 0, 0, 0};
    return FALSE;
  }
  *lprcDst = result;
  return TRUE;
}

}  // extern "C"
