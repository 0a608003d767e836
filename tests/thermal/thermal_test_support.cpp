#include "thermal_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace thermal_test {

namespace {

Recording* current = nullptr;

void on_progress(double percent) {
  if (current) current->progress.push_back(percent);
}
bool on_cancel_query() {
  if (!current) return false;
  ++current->cancel_queries;
  if (current->on_cancel_query) current->on_cancel_query();
  return current->cancel_from_query > 0 && current->cancel_queries >= current->cancel_from_query;
}
void on_info(const char*) {}
void on_warning(const char*) {}
void on_error(const char* text) {
  if (current) current->errors.emplace_back(text);
}
void on_reserve(uint64_t bytes) {
  if (current) current->reserved.push_back(bytes);
}
void on_release(uint64_t bytes) {
  if (current) current->released.push_back(bytes);
}
bool on_reserved7() { return false; }

void quiet_progress(double) {}
bool never_cancel() { return false; }
void quiet_text(const char*) {}
void quiet_bytes(uint64_t) {}

}  // namespace

HostCallbacks recording_callbacks(Recording& recording) {
  current = &recording;
  return HostCallbacks{&on_progress, &on_cancel_query, &on_info, &on_warning,
                       &on_error,    &on_reserve,      &on_release, &on_reserved7};
}

CpuQueue::CpuQueue() {
  const HostCallbacks quiet{&quiet_progress, &never_cancel, &quiet_text, &quiet_text,
                            &quiet_text,     &quiet_bytes,  &quiet_bytes, &never_cancel};
  handle_ = CreateSyclQueue("cpu", &quiet);
  EXPECT_NE(handle_, nullptr);
}

CpuQueue::~CpuQueue() { DestroySyclQueue(handle_); }

Field rough_terrain(int cols, int rows, float amplitude, uint32_t seed) {
  Field field(cols, rows);
  uint32_t state = seed != 0 ? seed : 0xa2351342u;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const float noise = static_cast<float>(state % 1000u) / 1000.0f;
      // A broad hill with noise on top: steep enough to weather everywhere.
      const float hill = std::sin(0.3f * x) * std::cos(0.2f * y);
      field.at(x, y) = amplitude * (hill + 0.5f * noise);
    }
  }
  return field;
}

std::vector<float> read_buffer(sycl::buffer<float, 2>& buffer) {
  std::vector<float> out(buffer.size());
  sycl::host_accessor in{buffer, sycl::read_only};
  const auto range = buffer.get_range();
  for (size_t y = 0; y < range[0]; ++y)
    for (size_t x = 0; x < range[1]; ++x) out[y * range[1] + x] = in[sycl::id<2>(y, x)];
  return out;
}

float duration_for_steps(int steps) { return (static_cast<float>(steps) - 0.5f) / 2560.0f; }

ThermalParameters single_level_parameters(int cols, int rows, int steps) {
  ThermalParameters p{};
  p.width = cols;
  p.height = rows;
  p.duration = duration_for_steps(steps);
  p.weathering_rate = 1.0f;
  p.curvature_bias = 0.25f;
  p.talus_angle = 30.0f;
  // log2(cols x 2 / cols) = 1: the top level alone, with the full budget.
  p.level_scale = 2.0f;
  p.horizontal_size = static_cast<float>(cols);
  p.vertical_scale = 1.0f;  // cell size 1 in height units
  p.removal_strength = 0.0f;
  return p;
}

}  // namespace thermal_test
