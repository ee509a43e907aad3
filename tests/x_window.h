// Looking at the windows of a test's own X server: their titles, the
// top-level windows in stacking order, and their pixels.
#pragma once
#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// The title a window manager would show (_NET_WM_NAME, UTF-8); empty when
// the window has none.
inline std::string x_title_of(Display* dpy, Window w) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return title;
}

// The root's children, lowest first.
inline std::vector<Window> x_top_levels(Display* dpy) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> all;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) return all;
  all.assign(children, children + n);
  if (children != nullptr) XFree(children);
  return all;
}

// The lowest top-level window whose title starts with `start`; 0 for none.
inline Window x_find_titled(Display* dpy, const std::string& start) {
  for (Window w : x_top_levels(dpy))
    if (x_title_of(dpy, w).rfind(start, 0) == 0) return w;
  return 0;
}

// The pixels (0xRRGGBB) of an area of a window or of the screen (the root);
// all 0 when the area cannot be read.
inline std::vector<uint32_t> x_pixels(Display* dpy, Drawable d, int x, int y, int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0);
  XImage* img = XGetImage(dpy, d, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img == nullptr) return px;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) px[static_cast<size_t>(j) * w + i] = XGetPixel(img, i, j) & 0xFFFFFF;
  XDestroyImage(img);
  return px;
}
