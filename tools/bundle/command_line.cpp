/*
 * Sorts the arguments in one left-to-right pass into option values, flags and positionals, using
 * the two sets of names the caller accepts. Unknown options and missing values throw during
 * construction, so the lookups afterwards deal just with options that were not given.
 */
#include "command_line.h"

namespace lumorel::bundle_tool {

CommandLine::CommandLine(const std::vector<std::string>& args, const std::set<std::string>& valueOptions,
                         const std::set<std::string>& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a;
      std::optional<std::string> inlineValue;
      // The first "=" splits, and just for double-dash names: "--key=a=b" gives "--key" and "a=b",
      // while "-o=x" is looked up whole.
      if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        name = a.substr(0, eq);
        inlineValue = a.substr(eq + 1);
      }
      if (valueOptions.count(name)) {
        if (inlineValue) {
          values_[name] = *inlineValue;
        } else {
          if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
          // The next argument is taken even if it starts with "-"; a repeated option keeps its
          // last value.
          values_[name] = args[++i];
        }
      } else if (flags.count(name) && !inlineValue) {
        flags_.insert(name);
      } else {
        throw UsageError("unknown option " + a);
      }
    } else {
      positional_.push_back(a);
    }
  }
}

std::optional<std::string> CommandLine::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string CommandLine::required(const std::string& name) const {
  auto v = value(name);
  if (!v || v->empty()) throw UsageError("missing " + name);
  return *v;
}

}  // namespace lumorel::bundle_tool
