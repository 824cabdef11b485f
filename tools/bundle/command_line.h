#pragma once
// The tool's argument reading: positional arguments and "--name value" / "--flag" options, with a
// clear error for anything unknown or missing.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumorel::bundle_tool {

// A mistake in the command line; main prints it with the command's usage and exits 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any other failure; main prints it and exits 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandLine {
 public:
  // valueOptions take a value ("-o" style short names may be listed too); flags take none.
  CommandLine(const std::vector<std::string>& args, const std::set<std::string>& valueOptions,
              const std::set<std::string>& flags);

  std::optional<std::string> value(const std::string& name) const;
  std::string required(const std::string& name) const;
  bool flag(const std::string& name) const { return flags_.count(name) > 0; }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

}  // namespace lumorel::bundle_tool
