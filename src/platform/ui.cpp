#include "platform/ui.h"

namespace lumorel {

std::optional<size_t> escapeActionIndex(const Alert& alert) {
  for (size_t i = 0; i < alert.actions.size(); ++i) {
    if (alert.actions[i].style == AlertActionStyle::Cancel) return i;
  }
  for (size_t i = alert.actions.size(); i-- > 0;) {
    if (!alert.actions[i].handler) return i;
  }
  return std::nullopt;
}

}  // namespace lumorel
