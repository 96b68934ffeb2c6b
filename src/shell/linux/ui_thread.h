// Hands work to the GTK main loop, which owns every widget. Work always
// queues, in order, even before the loop runs: g_main_context_invoke would
// instead run it at once on the caller's thread while no loop owns the
// context, which is how a tray built before the window would touch GTK from
// the wrong thread.
#pragma once

#include <functional>

#include <glib.h>

namespace qorv::shell::linux_ui {

inline void Post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace qorv::shell::linux_ui
