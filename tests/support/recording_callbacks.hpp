// Host callback tables for tests: one that records every call, one that is
// silent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vantor/device_types.h"

struct CallbackLog {
  std::vector<double> progress;
  std::vector<std::string> info;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::vector<std::uint64_t> reserved;
  std::vector<std::uint64_t> released;
  int cancel_queries = 0;
  int cancel_after_queries = -1;  // answer true from this query on, counted from 0 (-1: never)
  // Runs inside every cancellation query, before it answers.
  std::function<void()> on_cancel_query;

  void clear() { *this = CallbackLog{}; }
  std::size_t total_calls() const {
    return progress.size() + info.size() + warnings.size() + errors.size() + reserved.size() +
           released.size() + static_cast<std::size_t>(cancel_queries);
  }
};

// The log of an argument refusal: exactly one log_error line, "Error: ..."
// (naming the argument and the rule it broke), and no other call but
// `info_lines` lines of log_info (ParallelErosionSimulation's "1").
inline bool is_refusal_log(const CallbackLog& log, std::size_t info_lines = 0) {
  return log.errors.size() == 1 && log.errors[0].rfind("Error: ", 0) == 0 &&
         log.info.size() == info_lines && log.total_calls() == 1 + info_lines;
}

// Tables with their own static log. Separate instances (TableA, TableB) let a
// test tell which table a message reached; the slot functions have fixed
// addresses a test can compare with.
template <int Which>
struct RecordingTable {
  static inline CallbackLog log;
  static inline CallbackLog* target = &log;

  static void progress(double percent) { target->progress.push_back(percent); }
  static bool cancel() {
    const int query = target->cancel_queries++;
    if (target->on_cancel_query) target->on_cancel_query();
    return target->cancel_after_queries >= 0 && query >= target->cancel_after_queries;
  }
  static void info(const char* text) { target->info.emplace_back(text ? text : "(null)"); }
  static void warning(const char* text) { target->warnings.emplace_back(text ? text : "(null)"); }
  static void error(const char* text) { target->errors.emplace_back(text ? text : "(null)"); }
  static void reserve(std::uint64_t bytes) { target->reserved.push_back(bytes); }
  static void release(std::uint64_t bytes) { target->released.push_back(bytes); }
  static bool slot7() { return false; }

  static HostCallbacks table() {
    return HostCallbacks{&progress, &cancel, &info, &warning, &error, &reserve, &release, &slot7};
  }
};

using TableA = RecordingTable<0>;
using TableB = RecordingTable<1>;

// A table that records into `log`. One log at a time: the latest call decides
// where every table it returned records.
inline HostCallbacks recording_callbacks(CallbackLog& log) {
  using Bound = RecordingTable<-1>;
  Bound::target = &log;
  return Bound::table();
}

// A table that ignores every call and never cancels.
inline const HostCallbacks& quiet_callbacks() {
  static const HostCallbacks table{
      [](double) {},       [] { return false; },       [](const char*) {},
      [](const char*) {},  [](const char*) {},         [](std::uint64_t) {},
      [](std::uint64_t) {}, [] { return false; }};
  return table;
}
