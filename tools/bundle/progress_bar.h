#pragma once
// A one-line progress bar on standard error, drawn only when standard error is a terminal, so that
// scripts and logs see no carriage-return noise.
#include <cstdint>
#include <string>

namespace lumorel::bundle_tool {

class ProgressBar {
 public:
  ProgressBar(std::string label, uint64_t total);
  ~ProgressBar();
  void advance(uint64_t amount);
  void finish();

 private:
  void draw();
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  int lastPercent_ = -1;
  bool enabled_;
  bool finished_ = false;
};

}  // namespace lumorel::bundle_tool
