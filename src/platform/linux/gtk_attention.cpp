// Asking for the user's attention: the window's urgency hint, and a desktop notification
// through the freedesktop notification service on the session bus.
#include "platform/linux/gtk_window_run.hpp"

namespace vlm::platform::gtkwin {

void GtkShell::requestAttention(bool on) {
  if (auto run = currentRun()) post(*run, [r = run.get(), on] {
      if (!r->window || r->closing.load()) return;
      if (on && gtk_window_is_active(GTK_WINDOW(r->window))) return;
      gtk_window_set_urgency_hint(GTK_WINDOW(r->window), on ? TRUE : FALSE);
    });
}

// Through the desktop's notification service on the session bus, without waiting for it.
void GtkShell::showNotification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) {
      logLine(fmt::format("desktop notification: {}", error->message));
      g_error_free(error);
    }
    return;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace vlm::platform::gtkwin
