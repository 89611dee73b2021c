// The desktop window: a GTK window holding one web view on the service's
// login page, with its storage kept under data/. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace desktop {

struct WindowOptions {
    std::string title;                  // vendor, " · ", product name
    std::string url;                    // the initial page
    std::filesystem::path storage_dir;  // persistent web view storage
    bool developer_tools = false;       // only with --debug
    // false: the page is drawn without hardware acceleration (no OpenGL, so
    // no software GL and its compiler loaded when there is no graphics
    // device); true: the web view's own default.
    bool hardware_acceleration = true;
    std::function<void()> on_close;  // runs once, before the event loop ends
};

// Creates and shows the window; gtk_init must have succeeded.
void open_window(const WindowOptions& options);

// Runs the toolkit's event loop until the window is closed.
void run_event_loop();

}  // namespace desktop
