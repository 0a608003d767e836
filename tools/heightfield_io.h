// Heightfields on disk: 16-bit grayscale PNG and raw float32.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantor_host {

// width x height floats, row by row, as the engine's nodes take them.
struct Heightfield {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> heights;
};

// Keeps a bad size argument or file header from asking for gigabytes.
inline constexpr uint32_t kMaxSide = 16384;

// "WxH" with both sides in 1..kMaxSide.
bool parse_size(const std::string& text, uint32_t& width, uint32_t& height);

// Maps the finite values min..max linearly onto 0..65535 (rounded); a flat
// field becomes 0, NaN becomes 0 and infinities the nearest end.
std::vector<uint16_t> quantise_to_16bit(std::span<const float> heights);

// Each returns false and sets `error` (prefixed with the path) on failure.
// Writers replace the file only once it is complete: a failed write leaves
// what was there (a device or pipe is written in place, never removed).
// A PNG sample v becomes the height v / 65535.
bool read_png16(const std::string& path, Heightfield& field, std::string& error);
bool write_png16(const std::string& path, const Heightfield& field, std::string& error);
// width * height interleaved RGB values in 0..1 (clamped, NaN written as 0),
// as 8- or 16-bit samples (rounded).
bool write_png_rgb(const std::string& path, uint32_t width, uint32_t height,
                   std::span<const float> rgb, int bits_per_sample, std::string& error);
// The file must hold exactly width * height native float32 values.
bool read_raw(const std::string& path, uint32_t width, uint32_t height, Heightfield& field,
              std::string& error);
bool write_raw(const std::string& path, const Heightfield& field, std::string& error);

// Removes the temporary file a writer is filling, if any; safe in a signal
// handler.
void remove_temporary_output();

}  // namespace vantor_host
