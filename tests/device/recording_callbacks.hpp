// A host callback table that records every call, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantor/device.h"

struct CallbackLog {
  std::vector<double> progress;
  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::vector<std::uint64_t> reserved;
  std::vector<std::uint64_t> released;
  int cancel_queries = 0;
  int cancel_after_queries = -1;  // answer true from this query on (-1: never)

  void clear() { *this = CallbackLog{}; }
  std::size_t total_calls() const {
    return progress.size() + info.size() + errors.size() + reserved.size() + released.size() +
           static_cast<std::size_t>(cancel_queries);
  }
};

// Two independent tables (A and B), so tests can tell which one a message reached.
template <int Which>
struct RecordingTable {
  static inline CallbackLog log;

  static void progress(double percent) { log.progress.push_back(percent); }
  static bool cancel() {
    const int query = log.cancel_queries++;
    return log.cancel_after_queries >= 0 && query >= log.cancel_after_queries;
  }
  static void info(const char* text) { log.info.emplace_back(text); }
  static void warning(const char*) {}
  static void error(const char* text) { log.errors.emplace_back(text); }
  static void reserve(std::uint64_t bytes) { log.reserved.push_back(bytes); }
  static void release(std::uint64_t bytes) { log.released.push_back(bytes); }
  static bool slot7() { return false; }

  static HostCallbacks table() {
    return HostCallbacks{&progress, &cancel, &info, &warning, &error, &reserve, &release, &slot7};
  }
};

using TableA = RecordingTable<0>;
using TableB = RecordingTable<1>;
