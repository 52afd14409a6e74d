// Handles and geometry shared by the platform areas (HWND, HMONITOR, RECT, POINT).
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// HWND. 0 is no window.
struct Hwnd {
  std::uintptr_t raw = 0;
  explicit operator bool() const { return raw != 0; }
  friend bool operator==(Hwnd, Hwnd) = default;
  friend auto operator<=>(Hwnd, Hwnd) = default;
};

// HMONITOR. 0 is no monitor.
struct Hmonitor {
  std::uintptr_t raw = 0;
  explicit operator bool() const { return raw != 0; }
  friend bool operator==(Hmonitor, Hmonitor) = default;
  friend auto operator<=>(Hmonitor, Hmonitor) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(Point, Point) = default;
};

// RECT: right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool empty() const { return right <= left || bottom <= top; }
  friend bool operator==(Rect, Rect) = default;
};

}  // namespace platform

template <>
struct std::hash<platform::Hwnd> {
  std::size_t operator()(platform::Hwnd h) const noexcept { return std::hash<std::uintptr_t>{}(h.raw); }
};
