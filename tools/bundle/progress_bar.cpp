/*
 * Keeps a running count and redraws one terminal line when the whole percentage changes. The
 * destructor finishes the bar too, so the line also ends when an exception cuts the work short.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <cstdio>

namespace lumorel::bundle_tool {

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : label_(std::move(label)), total_(total), enabled_(::isatty(STDERR_FILENO) == 1) {
  draw();
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(uint64_t amount) {
  done_ += amount;
  draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  done_ = total_;
  draw();
  finished_ = true;
  if (enabled_) std::fputc('\n', stderr);
}

void ProgressBar::draw() {
  if (!enabled_ || finished_) return;
  // An empty total counts as complete, which avoids dividing by zero; 50 of 200 gives 25.
  const int percent = total_ == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, done_ * 100 / total_));
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  constexpr int width = 30;
  // At 45 percent this gives 13 marks, followed by 17 spaces.
  const int filled = percent * width / 100;
  std::fprintf(stderr, "\r%-10s [%.*s%*s] %3d%% %.1f/%.1f MB", label_.c_str(), filled,
               "##############################", width - filled, "", percent, done_ / 1048576.0,
               total_ / 1048576.0);
  std::fflush(stderr);
}

}  // namespace lumorel::bundle_tool
