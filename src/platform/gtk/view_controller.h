#pragma once
// The host's web view controller as a window sees it: something with a view to show.
#include <gtk/gtk.h>

namespace lumorel::gtk {

class ViewController {
 public:
  virtual ~ViewController() = default;
  virtual GtkWidget* view() const = 0;
};

}  // namespace lumorel::gtk
