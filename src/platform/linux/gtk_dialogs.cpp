// The save dialog: GTK's own file chooser, modal to the window, answered once whichever way it
// ends (chosen, cancelled, closed with the window, or given up on by its caller).
#include "platform/linux/gtk_window_run.hpp"

namespace vlm::platform::gtkwin {
namespace {

using DialogOutcome = std::expected<std::string, Error>;
using DialogDone = std::move_only_function<void(DialogOutcome)>;

std::atomic<std::uint64_t> gNextDialogId{1};

struct DialogState {
  Run* run;
  std::uint64_t id;
  DialogDone done;
  bool answered = false;

  void answer(DialogOutcome outcome) {
    if (answered) return;
    answered = true;
    if (done) done(std::move(outcome));
    done = nullptr;  // whatever it holds (a waiter's settler) is released now, not at finalize
  }
};

DialogState* dialogState(GtkWidget* dialog) {
  return static_cast<DialogState*>(g_object_get_data(G_OBJECT(dialog), "velmora-dialog"));
}

void closeDialog(Run& run, std::uint64_t id) {
  for (GtkWidget* d : run.dialogs) {
    if (DialogState* s = dialogState(d); s && s->id == id) {
      gtk_widget_destroy(d);
      return;
    }
  }
}

void addPatterns(GtkFileFilter* filter, std::string_view patterns) {
  // Several patterns may share one filter, separated by ';' ("*.yaml;*.yml").
  while (!patterns.empty()) {
    std::size_t cut = patterns.find(';');
    std::string_view one = patterns.substr(0, cut);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) gtk_file_filter_add_pattern(filter, std::string(one).c_str());
    if (cut == std::string_view::npos) break;
    patterns.remove_prefix(cut + 1);
  }
}

// Opens the dialog without waiting; `done` gets the outcome exactly once: the path, "" when
// the user cancelled, or an error when the dialog was taken down without an answer.
GtkWidget* openSaveDialog(Run& run, const SaveDialogOptions& options, std::uint64_t id, DialogDone done) {
  if (!run.window || run.closing.load()) {
    done(std::unexpected(Error(run.closing.load() ? "窗口正在关闭" : "窗口已关闭")));
    return nullptr;
  }
  std::string title = options.title.empty() ? std::string("保存文件") : options.title;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(run.window),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "取消(_C)", GTK_RESPONSE_CANCEL,
                                                  "保存(_S)", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
  if (!options.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
  for (const auto& [name, pattern] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    addPatterns(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  g_object_set_data_full(G_OBJECT(dialog), "velmora-dialog", new DialogState{&run, id, std::move(done)},
                         [](gpointer p) { delete static_cast<DialogState*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     if (DialogState* s = dialogState(GTK_WIDGET(d))) s->answer(std::move(path));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  // Taken down without a response (shutdown, timeout): the waiter hears it now, since the
  // object itself may be finalized later.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                     DialogState* s = dialogState(d);
                     if (!s) return;
                     std::erase(s->run->dialogs, d);
                     s->answer(std::unexpected(Error("保存对话框已关闭")));
                   }),
                   nullptr);
  run.dialogs.push_back(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

}  // namespace

Result<std::string> GtkShell::saveFileDialog(const SaveDialogOptions& options) {
  auto run = currentRun();
  if (!run) return fail("窗口已关闭");

  if (run->onMainThread()) {
    // Asked from the GTK thread itself (a hook or a bridge handler running inline): wait in a
    // nested loop so the window keeps drawing and other work keeps flowing.
    std::optional<DialogOutcome> outcome;
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    GtkWidget* dialog = openSaveDialog(*run, options, gNextDialogId.fetch_add(1), [&outcome, nested](DialogOutcome o) {
      outcome = std::move(o);
      g_main_loop_quit(nested);
    });
    bool timedOut = false;
    if (dialog && !outcome) {
      struct Expiry { GtkWidget* dialog; bool* timedOut; };
      Expiry expiry{dialog, &timedOut};
      guint timer = g_timeout_add_seconds(
          static_cast<guint>(std::chrono::seconds(kDialogLimit).count()),
          [](gpointer p) -> gboolean {
            auto* e = static_cast<Expiry*>(p);
            *e->timedOut = true;
            gtk_widget_destroy(e->dialog);
            return G_SOURCE_REMOVE;
          },
          &expiry);
      g_main_loop_run(nested);
      if (!timedOut) g_source_remove(timer);
    }
    g_main_loop_unref(nested);
    if (timedOut) return fail("保存对话框等待超时");
    if (!outcome) return fail("窗口已关闭");
    return std::move(*outcome);
  }

  if (run->closing.load()) return fail("窗口正在关闭");
  auto pending = std::make_shared<Pending<DialogOutcome>>();
  std::uint64_t id = gNextDialogId.fetch_add(1);
  bool queued = post(*run, [r = run.get(), options, id, settle = Settler<DialogOutcome>(pending)]() mutable {
    openSaveDialog(*r, options, id, [settle = std::move(settle)](DialogOutcome o) mutable { settle(std::move(o)); });
  });
  if (!queued) return fail("窗口已关闭");
  auto answer = pending->waitFor(kDialogLimit);
  if (!answer) {
    // Nobody answered in time: take the dialog down so it does not linger unowned.
    post(*run, [r = run.get(), id] { closeDialog(*r, id); });
    return fail("保存对话框等待超时");
  }
  if (!*answer) return fail(run->closing.load() ? "窗口正在关闭" : "窗口已关闭");
  return std::move(**answer);
}

}  // namespace vlm::platform::gtkwin
