// Silencing of the process's standard error stream by CreateSyclQueue.
#pragma once

#include <fstream>
#include <iostream>
#include <streambuf>

// The platform's null device.
#if defined(_WIN32)
inline constexpr const char* null_device_path = "nul";
#else
inline constexpr const char* null_device_path = "/dev/null";
#endif

// Points std::cerr at the null device. Destruction (at unload, for the
// process-wide instance) puts the previous buffer back before the null
// stream closes, so nothing is left pointing at a closed stream.
class StandardErrorSilencer {
 public:
  StandardErrorSilencer() : null_stream_(null_device_path), previous_(std::cerr.rdbuf()) {}
  ~StandardErrorSilencer() { std::cerr.rdbuf(previous_); }
  StandardErrorSilencer(const StandardErrorSilencer&) = delete;
  StandardErrorSilencer& operator=(const StandardErrorSilencer&) = delete;

  void silence() { std::cerr.rdbuf(null_stream_.rdbuf()); }

 private:
  std::ofstream null_stream_;
  std::streambuf* previous_;
};
