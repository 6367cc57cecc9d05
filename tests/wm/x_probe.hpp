#pragma once
// What the X server and the window manager say about the program's windows: the
// stacking order, the focus, whether a window is viewable and where its frame is.
// Xlib stays inside x_probe.cpp, as its macros clash with Qt and GoogleTest.
#include <optional>
#include <string>
#include <vector>

namespace mirukare::testing {

struct XRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool inside(const XRect& outer) const {
        return x >= outer.x && y >= outer.y && x + width <= outer.x + outer.width &&
               y + height <= outer.y + outer.height;
    }
    std::string text() const;
};

class XProbe {
public:
    XProbe();  // connects to $DISPLAY
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool connected() const { return display_ != nullptr; }
    XRect screen() const;
    // Managed windows, bottom to top, as the window manager keeps them.
    std::vector<unsigned long> stacking() const;
    unsigned long active_window() const;  // the window manager's idea of the focus
    unsigned long input_focus() const;    // the X server's
    bool viewable(unsigned long window) const;
    // The window itself in root coordinates.
    std::optional<XRect> client_rect(unsigned long window) const;
    // The window with the frame the window manager put around it.
    std::optional<XRect> frame_rect(unsigned long window) const;
    // Whether the window manager keeps the window above every other program's windows.
    bool kept_above(unsigned long window) const;

private:
    void* display_ = nullptr;
};

}  // namespace mirukare::testing
