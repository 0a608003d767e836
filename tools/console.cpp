/*
 * Writes messages and a progress bar straight to a descriptor, bypassing stdio buffering. The
 * functions share the bar's state: message erases a visible bar before printing, and progress
 * redraws it in place. The state has no lock.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace vantor_host::console {
namespace {

int output_fd = STDERR_FILENO;
bool is_terminal = false;
bool bar_visible = false;
int last_tenths = -1;

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(output_fd, text.data(), text.size());
    // Gives up on an error, since there is nowhere left to report it.
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void clear_bar() {
  if (bar_visible) {
    write_all("\r\033[K");
    bar_visible = false;
  }
}

}  // namespace

void init() {
  // Takes the lowest free descriptor from 3 up, clear of the standard streams. If that fails,
  // output stays on stderr.
  const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) output_fd = copy;
  is_terminal = isatty(output_fd) == 1;
}

void message(std::string_view label, std::string_view text) {
  clear_bar();
  std::string line;
  line.reserve(label.size() + text.size() + 3);
  line.append(label).append(": ").append(text).append("\n");
  write_all(line);
  last_tenths = -1;
}

void progress(std::string_view task, double percent) {
  if (!is_terminal) return;
  const double clamped = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
  // Redraws happen per tenth of a percent: 42.37 becomes 423.
  const int tenths = static_cast<int>(clamped * 10.0);
  if (tenths == last_tenths && bar_visible) return;
  last_tenths = tenths;
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(clamped / 100.0 * kWidth);
  char bar[kWidth + 1];
  std::fill(bar, bar + filled, '#');
  std::fill(bar + filled, bar + kWidth, '.');
  bar[kWidth] = '\0';
  char line[160];
  const int length = std::snprintf(line, sizeof line, "\r%.*s [%s] %5.1f%%",
                                   static_cast<int>(std::min<size_t>(task.size(), 40)),
                                   task.data(), bar, clamped);
  // snprintf returns the untruncated length, hence the cap.
  if (length > 0) write_all(std::string_view(line, std::min<size_t>(length, sizeof line - 1)));
  bar_visible = true;
}

void end_progress() {
  if (bar_visible) {
    write_all("\n");
    bar_visible = false;
  }
  last_tenths = -1;
}

}  // namespace vantor_host::console
