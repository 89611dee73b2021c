// How the desktop window draws its page: with the web view's own default
// (hardware acceleration where it helps) when the machine has a graphics
// device, without hardware acceleration when it has none (WebKit would load
// a software OpenGL and its compiler into the page's process, for more
// memory and no faster paint) or when OVRIN_HARDWARE_ACCELERATION says
// "never"; "on" keeps the default in any case. A function of its
// arguments; any thread.
#pragma once

#include <optional>
#include <string>

namespace desktop {

struct Drawing {
    bool hardware_acceleration = true;  // the web view's default; false: never
    std::string line;                   // what the console says about it
    bool bad_setting = false;           // the setting was none of auto, on, never
};

inline Drawing choose_drawing(const std::optional<std::string>& setting, bool has_graphics_device) {
    const std::string s = setting.value_or("");
    if (s == "never") return {false, "  窗口绘制：不用硬件加速（OVRIN_HARDWARE_ACCELERATION=never）"};
    if (s == "on") return {true, "  窗口绘制：按 WebKit 的默认，可用硬件加速（OVRIN_HARDWARE_ACCELERATION=on）"};
    Drawing d = has_graphics_device ? Drawing{true, "  窗口绘制：按 WebKit 的默认，可用硬件加速（有图形设备）"}
                                    : Drawing{false, "  窗口绘制：不用硬件加速（没有可用的图形设备）"};
    d.bad_setting = !s.empty() && s != "auto";
    return d;
}

}  // namespace desktop
