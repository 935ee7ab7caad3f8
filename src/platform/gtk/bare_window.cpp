/*
 * Shows one HTML string in a web view and turns the outcome into the exit status: 0 once the load
 * has finished, 1 when the display cannot be opened or the main loop ends first.
 */
#include "platform/gtk/bare_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace orvela::platform::gtk {

void run_bare_window(const std::string& html, int width, int height) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("cannot open the display\n", stderr);
        std::_Exit(1);
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) std::_Exit(0);
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    // Keeps the promise of [[noreturn]] should the main loop return.
    std::_Exit(1);
}

}  // namespace orvela::platform::gtk
