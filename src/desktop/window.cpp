/*
 * Puts a web view inside a GTK window and ends the event loop when that window is destroyed.
 * open_window builds the window, gives the view a web context whose data, cache and cookies live
 * under one directory, and ties the close callback to the destroy signal. run_event_loop then
 * blocks until on_destroy has run that callback and quit the loop, so the window has to be opened
 * first.
 */
#include "desktop/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace desktop {
namespace {

constexpr int WIDTH = 1440, HEIGHT = 920;
constexpr int MIN_WIDTH = 1100, MIN_HEIGHT = 720;
constexpr const char* BACKGROUND = "#0e1014";

// Frees the heap copy of the callback that open_window handed to the signal. An empty callback is
// skipped, since calling an empty std::function throws.
void on_destroy(GtkWidget*, gpointer data) {
    auto* close = static_cast<std::function<void()>*>(data);
    if (*close) (*close)();
    delete close;
    gtk_main_quit();
}

WebKitWebContext* persistent_context(const std::filesystem::path& dir) {
    // Throws when the directory cannot be made, which ends open_window before anything is shown.
    std::filesystem::create_directories(dir);
    const std::string data = (dir / "data").string();
    const std::string cache = (dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    const std::string cookie_file = (dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager. The cookie manager is borrowed from it
    // and must not be released here.
    g_object_unref(manager);
    return context;
}

}  // namespace

void open_window(const WindowOptions& o) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkCssProvider* css = gtk_css_provider_new();
    // The view gets the same colour below, so no lighter default shows before the page paints.
    const std::string rule = std::string("window { background-color: ") + BACKGROUND + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitWebContext* context = persistent_context(o.storage_dir);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, o.developer_tools);
    if (!o.hardware_acceleration)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA bg;
    gdk_rgba_parse(&bg, BACKGROUND);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
    // Text in the pages stays selectable: the web view allows it unless a page
    // forbids it, and the window adds no rule of its own against it.

    gtk_container_add(GTK_CONTAINER(window), view);
    // Copied to the heap because the caller's options may be a temporary, gone long before the
    // window is destroyed.
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), new std::function<void()>(o.on_close));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
    gtk_widget_show_all(window);
}

void run_event_loop() {
    gtk_main();
}

}  // namespace desktop
