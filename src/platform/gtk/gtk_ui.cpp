/*
 * Shows alerts as modal windows and overlays as widgets stacked on the host's GtkOverlay, and
 * opens external URLs. Two maps keyed by rising ids hold what is on screen, and the widgets'
 * signal handlers carry ids, so an action that comes too late finds no entry and does nothing. A
 * button or Escape leads to runAction, which reads the text fields, closes the window and then
 * calls the action's handler. closeAll empties both maps and has to run while the GtkOverlay still
 * exists.
 */
#include "platform/gtk/gtk_ui.h"

#include <filesystem>

namespace lumorel::gtk {
namespace {

// One is allocated for each signal connection and deleted by the closure's destroy notifier. It
// holds the alert's id instead of a pointer to it, because the alert may already be closed.
struct ActionTarget {
  GtkUi* ui;
  AlertId alert;
  size_t index;
};

// Colours come from app packages; only what GDK parses as a colour reaches the CSS, so a package
// cannot inject style rules.
std::string safeCssColor(const std::string& text) {
  // The text is parsed and written out again by GDK, so "red" and "#ff0000" both become
  // "rgb(255,0,0)". Text that does not parse gives white.
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, text.c_str())) return "#ffffff";
  char* css = gdk_rgba_to_string(&rgba);
  std::string out = css;
  g_free(css);
  return out;
}

// The provider applies to the whole display, not just to this widget, so the class name has to be
// unique or one overlay would recolour another.
void paintRule(GtkWidget* widget, const std::string& property, const std::string& color, const std::string& cssClass) {
  std::string css = "." + cssClass + " { " + property + ": " + safeCssColor(color) + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(widget), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider.
  g_object_unref(provider);
  gtk_widget_add_css_class(widget, cssClass.c_str());
}

void paintBackground(GtkWidget* widget, const std::string& color, OverlayId id) {
  // For id 3 and the colour "red" the rule is ".lumorel-overlay-3 { background-color:
  // rgb(255,0,0); }".
  paintRule(widget, "background-color", color, "lumorel-overlay-" + std::to_string(id));
}

void paintForeground(GtkWidget* widget, const std::string& color, OverlayId id) {
  // Has its own class prefix because the cover and its spinner share the overlay's id; with one
  // class the two rules would apply to both widgets.
  paintRule(widget, "color", color, "lumorel-overlay-fg-" + std::to_string(id));
}

// The modal window of an alert, over the app window; returns the box its content goes in.
GtkWidget* alertBox(GtkWidget* window, GtkOverlay* overlayHost, const std::string& titleText) {
  gtk_window_set_title(GTK_WINDOW(window), titleText.c_str());
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // Asks for no close button, so an alert ends through an action, Escape, dismissAlert or
  // closeAll, each of which also removes its entry from alerts_.
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  // The overlay has no window as long as it has not been put in one; the alert then stands on its
  // own.
  if (auto* root = gtk_widget_get_root(GTK_WIDGET(overlayHost)); root && GTK_IS_WINDOW(root)) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(root));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 18);
  gtk_widget_set_margin_bottom(box, 18);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_end(box, 18);
  gtk_window_set_child(GTK_WINDOW(window), box);

  if (!titleText.empty()) {
    GtkWidget* title = gtk_label_new(titleText.c_str());
    gtk_widget_add_css_class(title, "title-3");
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_box_append(GTK_BOX(box), title);
  }
  return box;
}

// The entries come back in the order of the fields, and runAction passes their texts to the
// handler in that same order. Both kinds of widget implement GtkEditable, so they can be filled
// and read alike.
std::vector<GtkWidget*> addTextFields(GtkWidget* box, const std::vector<AlertTextField>& fields) {
  std::vector<GtkWidget*> entries;
  for (const auto& field : fields) {
    GtkWidget* entry = field.secure ? gtk_password_entry_new() : gtk_entry_new();
    if (field.secure) {
      gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), TRUE);
      // GtkPasswordEntry has no setter function for its placeholder, so it is set as a property.
      g_object_set(entry, "placeholder-text", field.placeholder.c_str(), nullptr);
    } else {
      gtk_entry_set_placeholder_text(GTK_ENTRY(entry), field.placeholder.c_str());
    }
    gtk_editable_set_text(GTK_EDITABLE(entry), field.text.c_str());
    gtk_box_append(GTK_BOX(box), entry);
    entries.push_back(entry);
  }
  return entries;
}

// Action sheets list their choices one under the other with cancel last; alerts keep their order.
std::vector<size_t> buttonOrder(const Alert& alert) {
  // Returns indices into alert.actions and leaves the actions where they are, so an index still
  // names its action in runAction. For Cancel, Copy, Delete an action sheet gives 1, 2, 0 and an
  // alert gives 0, 1, 2.
  std::vector<size_t> order;
  for (size_t i = 0; i < alert.actions.size(); ++i) {
    if (!(alert.actionSheet && alert.actions[i].style == AlertActionStyle::Cancel)) order.push_back(i);
  }
  for (size_t i = 0; i < alert.actions.size(); ++i) {
    if (alert.actionSheet && alert.actions[i].style == AlertActionStyle::Cancel) order.push_back(i);
  }
  return order;
}

}  // namespace

GtkUi::GtkUi(GtkOverlay* overlayHost, const ShellLog& log) : overlayHost_(overlayHost), log_(log) {}

// Finds both maps empty when the owner has already called closeAll, as GtkHost does before it
// releases the overlay.
GtkUi::~GtkUi() { closeAll(); }

AlertId GtkUi::presentAlert(Alert alert) {
  // Taken first because the buttons and the Escape binding carry it.
  AlertId id = nextAlertId_++;
  GtkWidget* window = gtk_window_new();
  GtkWidget* box = alertBox(window, overlayHost_, alert.title);
  PresentedAlert presented;
  presented.window = window;
  // Always made, hidden while empty: a progress alert changes its message later.
  GtkWidget* message = gtk_label_new(alert.message.c_str());
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 48);
  gtk_widget_set_visible(message, !alert.message.empty());
  gtk_box_append(GTK_BOX(box), message);
  presented.message = message;
  if (alert.activityIndicator) {
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_append(GTK_BOX(box), spinner);
  }
  presented.entries = addTextFields(box, alert.textFields);
  gtk_box_append(GTK_BOX(box), actionButtons(alert, id));
  bindEscape(window, alert, id);

  // Moved only now, since the buttons and the Escape binding above still read it. The entry is
  // stored before the window is presented, so the first click already finds it.
  presented.alert = std::move(alert);
  alerts_.emplace(id, std::move(presented));
  gtk_window_present(GTK_WINDOW(window));
  return id;
}

GtkWidget* GtkUi::actionButtons(const Alert& alert, AlertId id) {
  // Up to two buttons of an alert stand side by side.
  bool vertical = alert.actionSheet || alert.actions.size() > 2;
  GtkWidget* buttons = gtk_box_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(buttons, vertical ? GTK_ALIGN_FILL : GTK_ALIGN_END);
  for (size_t i : buttonOrder(alert)) {
    const AlertAction& action = alert.actions[i];
    GtkWidget* button = gtk_button_new_with_label(action.title.c_str());
    if (action.style == AlertActionStyle::Destructive) gtk_widget_add_css_class(button, "destructive-action");
    // Only the first action can be highlighted, and only if it has the default style and the alert
    // is not an action sheet.
    if (action.style == AlertActionStyle::Default && i == 0 && !alert.actionSheet) {
      gtk_widget_add_css_class(button, "suggested-action");
    }
    // i is the position in alert.actions, not the place on screen, which buttonOrder may have
    // changed.
    auto* target = new ActionTarget{this, id, i};
    // The target is freed together with the connection, so it is released whether or not the
    // button was ever clicked.
    g_signal_connect_data(
        button, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* t = static_cast<ActionTarget*>(data);
          t->ui->runAction(t->alert, t->index);
        }),
        target, [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); }, GConnectFlags(0));
    gtk_box_append(GTK_BOX(buttons), button);
  }
  return buttons;
}

void GtkUi::bindEscape(GtkWidget* window, const Alert& alert, AlertId id) {
  const auto escape = escapeActionIndex(alert);
  // Without an action for Escape no controller is added, and the key does nothing special.
  if (!escape) return;
  GtkEventController* keys = gtk_event_controller_key_new();
  auto* target = new ActionTarget{this, id, *escape};
  g_signal_connect_data(
      keys, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) -> gboolean {
        // Returning FALSE lets other keys travel on, so typing in the text fields still works.
        if (keyval != GDK_KEY_Escape) return FALSE;
        auto* t = static_cast<ActionTarget*>(data);
        t->ui->runAction(t->alert, t->index);
        return TRUE;
      }),
      target, [](gpointer data, GClosure*) { delete static_cast<ActionTarget*>(data); }, GConnectFlags(0));
  // The window takes ownership of the controller, which goes away with it and frees the target.
  gtk_widget_add_controller(window, keys);
}

void GtkUi::runAction(AlertId id, size_t actionIndex) {
  auto it = alerts_.find(id);
  // An alert that is already closed is ignored, so a second click cannot run a handler twice.
  if (it == alerts_.end() || actionIndex >= it->second.alert.actions.size()) return;
  std::vector<std::string> values;
  // Read now, because the entry widgets are destroyed with the window below.
  for (GtkWidget* entry : it->second.entries) values.emplace_back(gtk_editable_get_text(GTK_EDITABLE(entry)));
  // A copy, as closing the alert erases the entry that holds the original.
  auto handler = it->second.alert.actions[actionIndex].handler;
  // The alert is gone before its handler runs, so a handler may present the next alert.
  closeAlertWindow(id);
  if (handler) handler(values);
}

// Closes without running any action's handler; an unknown id is ignored.
void GtkUi::dismissAlert(AlertId id) { closeAlertWindow(id); }

void GtkUi::setAlertMessage(AlertId id, const std::string& message) {
  auto it = alerts_.find(id);
  // A progress update that arrives after the alert has closed is dropped here.
  if (it == alerts_.end()) return;
  it->second.alert.message = message;
  gtk_label_set_text(GTK_LABEL(it->second.message), message.c_str());
  gtk_widget_set_visible(it->second.message, !message.empty());
}

void GtkUi::closeAlertWindow(AlertId id) {
  auto it = alerts_.find(id);
  if (it == alerts_.end()) return;
  GtkWidget* window = it->second.window;
  // The entry goes before the window is destroyed, so anything set off by the destruction finds no
  // alert under this id. The window pointer is copied first because erasing invalidates the
  // iterator.
  alerts_.erase(it);
  gtk_window_destroy(GTK_WINDOW(window));
}

OverlayId GtkUi::showOverlay(const Overlay& overlay) {
  OverlayId id = nextOverlayId_++;
  GtkWidget* cover = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_hexpand(cover, TRUE);
  gtk_widget_set_vexpand(cover, TRUE);
  paintBackground(cover, overlay.backgroundColor, id);
  GtkWidget* center = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(center, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(center, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(center, TRUE);
  // A missing file is not an error: the overlay then shows only its background and, if asked for,
  // the spinner.
  if (overlay.imagePath && std::filesystem::is_regular_file(*overlay.imagePath)) {
    GtkWidget* picture = gtk_picture_new_for_filename(overlay.imagePath->c_str());
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_CONTAIN);
    gtk_widget_set_vexpand(picture, TRUE);
    gtk_widget_set_hexpand(picture, TRUE);
    // The box was centred at its natural size; with a picture it has to fill the cover so that the
    // picture can scale to the space while keeping its proportions.
    gtk_widget_set_valign(center, GTK_ALIGN_FILL);
    gtk_widget_set_halign(center, GTK_ALIGN_FILL);
    gtk_box_append(GTK_BOX(center), picture);
  }
  if (overlay.spinner) {
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, overlay.spinnerSize, overlay.spinnerSize);
    // An empty colour keeps the theme's, whereas one that cannot be parsed becomes white.
    if (!overlay.spinnerColor.empty()) paintForeground(spinner, overlay.spinnerColor, id);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_append(GTK_BOX(center), spinner);
  }
  gtk_box_append(GTK_BOX(cover), center);
  gtk_overlay_add_overlay(overlayHost_, cover);
  // The GtkOverlay owns the cover; the map only borrows the pointer until hideOverlay removes
  // both.
  overlays_.emplace(id, cover);
  return id;
}

void GtkUi::hideOverlay(OverlayId id) {
  auto it = overlays_.find(id);
  if (it == overlays_.end()) return;
  // Removing the cover drops the overlay's reference, so the stored pointer must not be used
  // afterwards.
  gtk_overlay_remove_overlay(overlayHost_, it->second);
  overlays_.erase(it);
}

void GtkUi::openExternalUrl(const std::string& url, std::function<void(bool opened)> completion) {
  // Moved to the heap because the launch finishes after this method has returned. The callback
  // takes it back into a unique_ptr, so it is freed once, and it does not touch this object, which
  // may be gone by then.
  auto* done = new std::function<void(bool)>(std::move(completion));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        bool opened = g_app_info_launch_default_for_uri_finish(result, &error);
        // A failed launch reaches the caller only as false; the error's details are discarded.
        if (error) g_error_free(error);
        if (*callback) (*callback)(opened);
      },
      done);
  log_.debug("Opening external URL " + url);
}

// Each pass looks up the first entry afresh because closing erases it. No action handlers run, and
// calling this again with nothing open does nothing.
void GtkUi::closeAll() {
  while (!alerts_.empty()) closeAlertWindow(alerts_.begin()->first);
  while (!overlays_.empty()) hideOverlay(overlays_.begin()->first);
}

}  // namespace lumorel::gtk
