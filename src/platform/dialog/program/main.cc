// vartel-compressor-dialog: the compressor chooser's window (GTK 3).
//
// The platform layer starts this program for each ICCompressorChoose that
// shows a window, with its socket as descriptor 3, and talks with it as
// protocol.h describes: it reads the list of compressors with their settings,
// shows them, and answers what the user chose or that the user cancelled. The
// toolkit lives here only, never in the host.
//
// The window: the compressors in a list (Up/Down), and below it the chosen
// one's quality (a scale, where it honours one), its settings (a list of
// labels, or a number with its range) and its key-frame interval (where it
// takes one). Tab moves between them and the buttons, arrows change a value,
// Enter is OK from anywhere, Escape is Cancel. Closing the window cancels.
//
// When the host goes away (its end of the socket closes, or the thread that
// started this program ends, through PR_SET_PDEATHSIG), the program ends at
// once and its window with it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialog/protocol.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARTEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VARTEL_ASAN)
// GTK keeps what it allocates for the life of the process; that is not a leak
// of this program's. Memory errors are still reported.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

namespace P = Vartel::Platform::Dialog::Protocol;

constexpr int kFd = P::kProgramFd;

bool Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(kFd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the request, blocking: the platform sends it whole at once.
P::RequestReader::State ReadRequest(P::LineBuffer* buffer, P::RequestReader* reader) {
  std::string line;
  for (;;) {
    while (buffer->Next(&line)) {
      const P::RequestReader::State state = reader->Take(line);
      if (state != P::RequestReader::State::More) return state;
    }
    if (buffer->overflowed()) return P::RequestReader::State::Bad;
    char data[4096];
    const ssize_t n = ::recv(kFd, data, sizeof data, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return P::RequestReader::State::Bad;
    buffer->Append(data, static_cast<size_t>(n));
  }
}

struct App;

struct SettingWidget {
  const P::Setting* setting = nullptr;
  GtkWidget* combo = nullptr;  // for labelled values
  GtkWidget* spin = nullptr;   // for plain numbers
};

// One compressor's page of controls.
struct Page {
  App* app = nullptr;
  size_t index = 0;
  const P::Compressor* compressor = nullptr;
  GtkWidget* scale = nullptr;
  GtkWidget* qualityText = nullptr;
  uint32_t quality = 0;  // 0..10000: as asked until the user moves the scale
  bool qualityChosen = false;
  std::vector<SettingWidget> settings;
  GtkWidget* keyFrames = nullptr;
};

struct App {
  P::Request request;
  std::vector<std::unique_ptr<Page>> pages;
  GtkWidget* dialog = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* stack = nullptr;
  P::LineBuffer buffer;
  uint32_t lastQuestion = 0;  // the id of the latest "describe"
  size_t questionPage = 0;    // the page it asked about
  bool done = false;
};

size_t SelectedIndex(App* app) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(app->list)), &model, &iter)) {
    return 0;
  }
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  const gint index = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  return static_cast<size_t>(index);
}

uint32_t SpinValue(GtkWidget* spin) {
  gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
  return static_cast<uint32_t>(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)));
}

P::Values ValuesOf(Page* page) {
  P::Values v;
  v.index = page->index;
  if (page->qualityChosen) v.quality = page->quality;
  v.keyFrameEvery = page->keyFrames != nullptr ? SpinValue(page->keyFrames) : 0;
  for (const SettingWidget& s : page->settings) {
    if (s.combo != nullptr) {
      const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(s.combo));
      v.settings.push_back(s.setting->minValue + static_cast<uint32_t>(active < 0 ? 0 : active));
    } else {
      v.settings.push_back(SpinValue(s.spin));
    }
  }
  return v;
}

void Finish(App* app, const std::string& answer) {
  if (app->done) return;
  app->done = true;
  Send(answer);
  gtk_main_quit();
}

// The quality's words depend on the settings (a rate control of H.264, say):
// ask the platform again whenever either changes.
void AskDescription(Page* page) {
  if (page->scale == nullptr || page->app->done) return;
  App* app = page->app;
  app->questionPage = page->index;
  Send(P::EncodeDescribe(++app->lastQuestion, ValuesOf(page)));
}

void OnQualityChanged(GtkRange* range, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->quality = static_cast<uint32_t>(gtk_range_get_value(range) + 0.5) * 100;
  page->qualityChosen = true;
  AskDescription(page);
}

void OnSettingChanged(GtkWidget*, gpointer data) { AskDescription(static_cast<Page*>(data)); }

gboolean OnSocket(gint, GIOCondition, gpointer data) {
  auto* app = static_cast<App*>(data);
  char bytes[4096];
  const ssize_t n = ::recv(kFd, bytes, sizeof bytes, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // The host is gone: so is the question, and the window with this process.
    app->done = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  app->buffer.Append(bytes, static_cast<size_t>(n));
  std::string line;
  P::Fields f;
  uint32_t id = 0;
  while (app->buffer.Next(&line)) {
    if (!P::Split(line, &f) || f.size() != 3 || f[0] != "description" || !P::ParseNumber(f[1], UINT32_MAX, &id)) {
      continue;
    }
    if (id != app->lastQuestion) continue;  // an answer to an older question
    Page* page = app->pages[app->questionPage].get();
    gtk_label_set_text(GTK_LABEL(page->qualityText), f[2].c_str());
  }
  return G_SOURCE_CONTINUE;
}

void OnResponse(GtkDialog*, gint response, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (response != GTK_RESPONSE_OK) {
    Finish(app, P::Line({"cancel"}));
    return;
  }
  Finish(app, P::EncodeChosen(ValuesOf(app->pages[SelectedIndex(app)].get())));
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* app = static_cast<App*>(data);
  app->dialog = nullptr;
  Finish(app, P::Line({"cancel"}));
}

// Enter is OK wherever the focus is but on a button (a list of labels would
// otherwise open its menu); an open menu has the keyboard to itself and never
// gets here.
gboolean OnKey(GtkWidget* dialog, GdkEventKey* event, gpointer) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == 0 &&
      (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter)) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    if (focus != nullptr && GTK_IS_BUTTON(focus) && gtk_widget_get_ancestor(focus, GTK_TYPE_COMBO_BOX) == nullptr) {
      return FALSE;  // Cancel or OK itself
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return TRUE;
  }
  return FALSE;
}

void OnSelectionChanged(GtkTreeSelection*, gpointer data) {
  auto* app = static_cast<App*>(data);
  gtk_stack_set_visible_child_name(GTK_STACK(app->stack), std::to_string(SelectedIndex(app)).c_str());
  // Lay the new page out now: keys already waiting (a Tab typed right after
  // an arrow) must find its controls, and GTK would otherwise lay it out only
  // after every waiting event.
  gtk_container_check_resize(GTK_CONTAINER(app->dialog));
}

void OnRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer data) {
  gtk_dialog_response(GTK_DIALOG(static_cast<App*>(data)->dialog), GTK_RESPONSE_OK);
}

GtkWidget* Label(const std::string& text, bool dim = false) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  if (dim) gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  return label;
}

// A row of the page's grid: the name, the control, and what its values are.
void AddRow(GtkWidget* grid, int row, const std::string& name, GtkWidget* control, GtkWidget* note) {
  GtkWidget* label = gtk_label_new(name.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
  gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
  gtk_widget_set_hexpand(control, TRUE);
  gtk_grid_attach(GTK_GRID(grid), control, 1, row, 1, 1);
  if (note != nullptr) gtk_grid_attach(GTK_GRID(grid), note, 2, row, 1, 1);
}

GtkWidget* Spin(uint32_t minValue, uint32_t maxValue, uint32_t step, uint32_t value) {
  GtkWidget* spin = gtk_spin_button_new_with_range(minValue, maxValue, step);
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
  gtk_entry_set_activates_default(GTK_ENTRY(spin), TRUE);
  return spin;
}

GtkWidget* MakePage(Page* page) {
  const P::Compressor& c = *page->compressor;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(box), Label(c.description, true), FALSE, FALSE, 0);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  int row = 0;
  if (c.quality) {
    page->quality = c.qualityValue;
    page->qualityChosen = c.qualityChosen;
    page->scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_range_set_increments(GTK_RANGE(page->scale), 1, 10);
    gtk_scale_set_digits(GTK_SCALE(page->scale), 0);
    gtk_scale_set_value_pos(GTK_SCALE(page->scale), GTK_POS_LEFT);
    // Whole steps, as the scale shows them; the exact quality stands until it moves.
    gtk_range_set_value(GTK_RANGE(page->scale), (c.qualityValue + 50) / 100);
    g_signal_connect(page->scale, "value-changed", G_CALLBACK(OnQualityChanged), page);
    page->qualityText = Label(c.qualityText, true);
    gtk_label_set_width_chars(GTK_LABEL(page->qualityText), 24);
    AddRow(grid, row++, "Quality", page->scale, page->qualityText);
  }
  for (const P::Setting& s : c.settings) {
    SettingWidget w;
    w.setting = &s;
    if (!s.labels.empty()) {
      w.combo = gtk_combo_box_text_new();
      for (const std::string& label : s.labels)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w.combo), label.c_str());
      gtk_combo_box_set_active(GTK_COMBO_BOX(w.combo), static_cast<gint>(s.value - s.minValue));
      g_signal_connect(w.combo, "changed", G_CALLBACK(OnSettingChanged), page);
      AddRow(grid, row++, s.name, w.combo, nullptr);
    } else {
      w.spin = Spin(s.minValue, s.maxValue, s.step, s.value);
      g_signal_connect(w.spin, "value-changed", G_CALLBACK(OnSettingChanged), page);
      AddRow(grid, row++, s.name, w.spin,
             Label(std::to_string(s.minValue) + " to " + std::to_string(s.maxValue), true));
    }
    page->settings.push_back(w);
  }
  if (c.keyFrames) {
    page->keyFrames = Spin(0, c.maxKeyFrameEvery, 1, c.keyFrameEvery);
    AddRow(grid, row++, "Key frame every", page->keyFrames, Label("frames (0: automatic)", true));
  }
  if (row == 0) gtk_grid_attach(GTK_GRID(grid), Label("Nothing to set."), 0, 0, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
  return box;
}

std::string RowMarkup(const P::Compressor& c) {
  char* markup = g_markup_printf_escaped("<b>%s</b>  <small>%s</small>", c.name.c_str(), c.fourcc.c_str());
  std::string text = markup;
  g_free(markup);
  return text;
}

void Build(App* app) {
  app->dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(app->dialog), app->request.title.c_str());
  gtk_window_set_position(GTK_WINDOW(app->dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(app->dialog), 560, -1);
  gtk_dialog_add_button(GTK_DIALOG(app->dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(app->dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(app->dialog), GTK_RESPONSE_OK);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(app->dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);

  GtkWidget* heading = gtk_label_new_with_mnemonic("_Compressor");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_pack_start(GTK_BOX(content), heading, FALSE, FALSE, 0);
  // A tree view rather than a list box: Tab leaves it (a list box walks its
  // rows with Tab), and Up/Down move the choice.
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (const P::Compressor& c : app->request.compressors) {
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, 0, RowMarkup(c).c_str(), -1);
  }
  app->list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
  g_object_set(renderer, "ypad", 4, "xpad", 6, nullptr);
  gtk_tree_view_append_column(GTK_TREE_VIEW(app->list),
                              gtk_tree_view_column_new_with_attributes("", renderer, "markup", 0, nullptr));
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(app->list), FALSE);
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(app->list), FALSE);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(app->list));
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_BROWSE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(heading), app->list);
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_container_add(GTK_CONTAINER(frame), app->list);
  gtk_box_pack_start(GTK_BOX(content), frame, FALSE, FALSE, 0);

  app->stack = gtk_stack_new();
  gtk_widget_set_margin_top(app->stack, 8);
  for (size_t i = 0; i < app->request.compressors.size(); ++i) {
    auto page = std::make_unique<Page>();
    page->app = app;
    page->index = i;
    page->compressor = &app->request.compressors[i];
    gtk_stack_add_named(GTK_STACK(app->stack), MakePage(page.get()), std::to_string(i).c_str());
    app->pages.push_back(std::move(page));
  }
  gtk_box_pack_start(GTK_BOX(content), app->stack, FALSE, FALSE, 0);

  g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), app);
  g_signal_connect(app->list, "row-activated", G_CALLBACK(OnRowActivated), app);
  g_signal_connect(app->dialog, "key-press-event", G_CALLBACK(OnKey), nullptr);
  g_signal_connect(app->dialog, "response", G_CALLBACK(OnResponse), app);
  g_signal_connect(app->dialog, "destroy", G_CALLBACK(OnDestroy), app);

  gtk_widget_show_all(app->dialog);
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(app->request.selected), -1);
  gtk_tree_view_set_cursor(GTK_TREE_VIEW(app->list), path, nullptr, FALSE);
  gtk_tree_path_free(path);
  gtk_widget_grab_focus(app->list);
  gtk_window_present(GTK_WINDOW(app->dialog));
}

}  // namespace

int main(int argc, char** argv) {
  // The window must not outlive the host: end with the thread that started
  // this program. A host that is already gone shows as the socket's end below.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (::fstat(kFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr,
                 "%s: the compressor chooser's window, started by the platform layer with its socket as "
                 "descriptor %d\n",
                 argc > 0 ? argv[0] : "vartel-compressor-dialog", kFd);
    return 2;
  }
  App app;
  P::RequestReader reader;
  const P::RequestReader::State state = ReadRequest(&app.buffer, &reader);
  if (state == P::RequestReader::State::BadVersion) {
    Send(P::Line({"unavailable", "this program speaks version " + std::to_string(P::kVersion)}));
    return 1;
  }
  if (state != P::RequestReader::State::Done) return 1;
  app.request = reader.request();
  if (!gtk_init_check(&argc, &argv)) {
    Send(P::Line({"unavailable", "no display could be opened"}));
    return 1;
  }
  Build(&app);
  g_unix_fd_add(kFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnSocket, &app);
  gtk_main();
  if (app.dialog != nullptr) gtk_widget_destroy(app.dialog);
  return 0;
}
