/*
 * Answers questions about windows from the X server and from the properties the window manager
 * sets on the root and client windows: stacking order, active window, input focus, mapping,
 * geometry with or without the frame, and the keep-above state. XProbe opens its own display
 * connection when constructed and closes it when destroyed. The error handler returning 0 replaces
 * Xlib's default, so a call on a window that is gone fails instead of ending the program. The
 * reads of window-manager state first call XSync, so this connection's earlier requests are
 * processed before the read.
 */
#include "tests/wm/x_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirukare::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// A property of 32-bit items (windows, cardinals) as a list.
std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    // With only_if_exists set to True, an atom no client has interned comes back as 0, so the
    // property cannot exist and the list stays empty.
    const Atom atom = XInternAtom(d, name, True);
    if (atom == 0) return out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 4096 items from offset 0; `after` would report any beyond that, but it is not
    // used.
    if (XGetWindowProperty(d, w, atom, 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        // An item format other than 32 is dropped, so the caller gets an empty list.
        if (format == 32) {
            // Xlib hands 32-bit items over as longs.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

}  // namespace

// Example: width 800, height 600 at (10, 20) gives "800x600+10+20".
std::string XRect::text() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

// A window may go while it is looked at; the question then has no answer, which the
// callers see, instead of Xlib's default of ending the program.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

XProbe::XProbe() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&ignore_errors); }

XProbe::~XProbe() {
    if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

XRect XProbe::screen() const {
    Display* d = dpy(display_);
    const int s = DefaultScreen(d);
    return {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
}

// The list runs from bottom to top, so its last entry is the topmost client.
std::vector<unsigned long> XProbe::stacking() const {
    Display* d = dpy(display_);
    XSync(d, False);
    return property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

unsigned long XProbe::active_window() const {
    Display* d = dpy(display_);
    XSync(d, False);
    const auto v = property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : v.front();
}

// XGetInputFocus is itself a round trip to the server, so no XSync is needed here.
unsigned long XProbe::input_focus() const {
    Display* d = dpy(display_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}

bool XProbe::viewable(unsigned long window) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy(display_), window, &a) == 0) return false;
    // IsViewable needs the window and all its ancestors mapped; a window that is gone gives false.
    return a.map_state == IsViewable;
}

std::optional<XRect> XProbe::client_rect(unsigned long window) const {
    Display* d = dpy(display_);
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, window, &a) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return std::nullopt;
    // The position is the client's origin in root coordinates; the size excludes the border and
    // the frame.
    return XRect{x, y, a.width, a.height};
}

// Example: extents 1, 1, 20, 1 on a 400x300 client at (100, 120) give 402x321 at (99, 100);
// without all four extents the client rectangle is returned unchanged.
std::optional<XRect> XProbe::frame_rect(unsigned long window) const {
    auto r = client_rect(window);
    if (!r) return r;
    // left, right, top, bottom
    const auto e = property(dpy(display_), window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (e.size() == 4) {
        r->x -= static_cast<int>(e[0]);
        r->y -= static_cast<int>(e[2]);
        r->width += static_cast<int>(e[0] + e[1]);
        r->height += static_cast<int>(e[2] + e[3]);
    }
    return r;
}

bool XProbe::kept_above(unsigned long window) const {
    Display* d = dpy(display_);
    XSync(d, False);
    const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", True);
    if (above == 0) return false;
    for (unsigned long state : property(d, window, "_NET_WM_STATE", XA_ATOM))
        if (state == above) return true;
    return false;
}

}  // namespace mirukare::testing
