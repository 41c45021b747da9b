/* The baseline of bench/run.py: the least a WebKitGTK 4.1 program needs to show a page. One
 * window of the shop screen's size with one web view (software rendering, as the shop screen
 * ships), loading the file given on the command line; nothing else.
 *
 *     bare_webview [--hidden] TITLE FILE
 *
 * --hidden creates and realises the window without showing it, as the shop screen starts when
 * it waits in the tray. Closing the window ends the program. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

int main(int argc, char** argv) {
    int hidden = argc > 1 && strcmp(argv[1], "--hidden") == 0;
    if (argc != 3 + hidden) {
        g_printerr("usage: %s [--hidden] TITLE FILE\n", argv[0]);
        return 2;
    }
    gtk_init(NULL, NULL);
    const char* title = argv[1 + hidden];
    char* uri = g_filename_to_uri(argv[2 + hidden], NULL, NULL);
    if (!uri) {
        g_printerr("not an absolute file name: %s\n", argv[2 + hidden]);
        return 2;
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 660);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    if (hidden)
        gtk_widget_realize(window);
    else
        gtk_widget_show(window);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_main();
    return 0;
}
