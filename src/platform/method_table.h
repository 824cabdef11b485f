#pragma once
// A plug-in's JavaScript methods as one table: each row names the method, how it answers and the
// function that handles it. The host's method list and the plug-in's dispatch both read the same
// rows, so a method is routed exactly when it is registered, under the same name and in the same order.
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace lumorel {

enum class ReturnKind { promise, callback, none };

// The text the host's bridge registers for a return kind.
inline const char* returnKindText(ReturnKind kind) {
  switch (kind) {
    case ReturnKind::callback:
      return "callback";
    case ReturnKind::none:
      return "none";
    case ReturnKind::promise:
      break;
  }
  return "promise";
}

// Target is what the handlers reach (the plug-in itself or the objects it hands its calls to).
template <typename Target>
struct MethodRow {
  using Handler = void (*)(Target& target, const PluginCallPtr& call);
  const char* name;
  ReturnKind returnKind;
  // Null while the method is registered with the host but not built yet.
  Handler handler;
};

template <typename Target>
class MethodTable {
 public:
  using Row = MethodRow<Target>;
  explicit MethodTable(std::vector<Row> rows) : rows_(std::move(rows)) {}

  const std::vector<Row>& rows() const { return rows_; }

  const Row* row(const std::string& name) const {
    for (const Row& r : rows_) {
      if (name == r.name) return &r;
    }
    return nullptr;
  }

  // What the plug-in answers to the host's pluginMethods().
  std::vector<PluginMethod> methods() const {
    std::vector<PluginMethod> list;
    list.reserve(rows_.size());
    for (const Row& r : rows_) list.push_back(PluginMethod{r.name, returnKindText(r.returnKind)});
    return list;
  }

  // Runs the row's handler. False, with the call untouched, for a name without a row or a row not
  // built yet: the plug-in answers those in its own words.
  bool dispatch(Target& target, const PluginCallPtr& call) const {
    const Row* r = row(call->methodName());
    if (!r || !r->handler) return false;
    r->handler(target, call);
    return true;
  }

 private:
  std::vector<Row> rows_;
};

}  // namespace lumorel
