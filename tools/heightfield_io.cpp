/*
 * Moves heightfields and RGB images between float arrays and files, as PNG through the C functions
 * of png_io or as raw float32. Readers fill the caller's field only after the whole file has been
 * read. Writers check the array against its dimensions, quantise where the format needs it, and
 * hand a callback to write_replacing(), which chooses the file name to write and renames the
 * result into place. While it works, the temporary name sits in two file-level variables that
 * remove_temporary_output() reads. They hold a single name, so writers must run one at a time.
 */
#include "heightfield_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "png_io.h"

namespace vantor_host {
namespace {

// Parses first..last as one side length. For an unsigned value from_chars accepts no sign or
// leading blank and reports overflow through ec; the end != last test then rejects trailing
// characters, so "12a" fails although 12 was read. side is written only on success.
bool parse_side(const char* first, const char* last, uint32_t& side) {
  if (first == last) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value == 0 || value > kMaxSide) return false;
  side = value;
  return true;
}

// Closes the handle on every early return. Code that needs the result of fclose releases the
// handle first, as write_raw() does.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Call it straight after the failing function, before another library call can change errno.
std::string system_error_text() { return std::strerror(errno); }

// The temporary file being written, for remove_temporary_output() from a
// signal handler: the flag is set only while the name is complete.
char temporary_name[4096];
volatile sig_atomic_t temporary_in_use = 0;

// Runs `write` on a temporary file beside `path` and renames it over `path`
// once complete, so a failed write leaves whatever was at `path` untouched and
// removes only the temporary file. A target that exists but is not a regular
// file (a device, a pipe) cannot be replaced by a rename: it is written in
// place and never removed.
template <class Write>
bool write_replacing(const std::string& path, std::string& error, Write&& write) {
  std::string target = path;
  // Null when nothing exists at path yet, and target then stays as given. Otherwise the string is
  // malloc'ed and is freed here once copied.
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    target = resolved;  // through a link: replace what it points at, keep the link
    std::free(resolved);
  }
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return write(path, error);
  }

  // The temporary file shares the target's directory because rename cannot cross file systems. For
  // "out/a.png", process 77 and counter 0 the name is "out/.a.png.77.0.tmp"; a bare "a.png" has an
  // empty directory part and stays in the working directory.
  const auto slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  static unsigned counter = 0;
  std::string temporary;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST rather than reuse a file left by someone else, and the next
  // attempt has a new counter value. Any other error would repeat, so it ends the loop. The
  // descriptor only reserves the name: it is closed again and the callback reopens the file by
  // name.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = directory + "." + base + "." + std::to_string(getpid()) + "." +
                std::to_string(counter++) + ".tmp";
    // 0666 under the umask: the file gets the permissions a plain create gives.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = path + ": cannot create a temporary file beside it: " + system_error_text();
    return false;
  }
  ::close(fd);
  // The name is copied before the flag is set, so a handler never sees half a name. A name that
  // does not fit is not recorded, and the write goes on without clean-up on a signal.
  if (temporary.size() < sizeof temporary_name) {
    std::memcpy(temporary_name, temporary.c_str(), temporary.size() + 1);
    temporary_in_use = 1;
  }

  bool ok = write(temporary, error);
  if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
    error = path + ": cannot replace it: " + system_error_text();
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  // Cleared only after the rename or unlink, so an interruption before that point still finds the
  // name.
  temporary_in_use = 0;
  return ok;
}

}  // namespace

void remove_temporary_output() {
  if (temporary_in_use) ::unlink(temporary_name);
}

bool parse_size(const std::string& text, uint32_t& width, uint32_t& height) {
  const auto separator = text.find('x');
  if (separator == std::string::npos) return false;
  const char* begin = text.data();
  // The split is at the first 'x', so "1x2x3" leaves "2x3" for the height and fails, as does
  // "1024x" with its empty second part. width may already be set when the height is rejected.
  return parse_side(begin, begin + separator, width) &&
         parse_side(begin + separator + 1, begin + text.size(), height);
}

std::vector<uint16_t> quantise_to_16bit(std::span<const float> heights) {
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (float h : heights) {
    if (std::isfinite(h)) {
      lowest = std::min(lowest, h);
      highest = std::max(highest, h);
    }
  }
  std::vector<uint16_t> samples(heights.size(), 0);
  // Also true when no value was finite, as lowest is then still +infinity and highest -infinity;
  // it keeps the division below from a zero range.
  if (!(highest > lowest)) return samples;
  // Double keeps the scale exact enough that min and max land on 0 and 65535.
  const double scale = 65535.0 / (static_cast<double>(highest) - lowest);
  for (size_t i = 0; i < heights.size(); ++i) {
    const float h = heights[i];
    if (std::isnan(h)) continue;
    // For heights 2, 3 and 6 the scale is 65535 / 4 = 16383.75, so 3 becomes 16383.75 and rounds
    // to 16384. The inner clamp brings infinities to an end of the range; the outer one absorbs
    // rounding error before the narrowing cast.
    const double scaled = (static_cast<double>(std::clamp(h, lowest, highest)) - lowest) * scale;
    samples[i] = static_cast<uint16_t>(std::lround(std::clamp(scaled, 0.0, 65535.0)));
  }
  return samples;
}

bool read_png16(const std::string& path, Heightfield& field, std::string& error) {
  char message[256];
  uint16_t* pixels = nullptr;
  uint32_t width = 0, height = 0;
  if (!png_read_gray16(path.c_str(), kMaxSide, &pixels, &width, &height, message,
                       sizeof message)) {
    error = path + ": " + message;
    return false;
  }
  // The array came from malloc on the C side, so it must go back through free, even if the resize
  // below throws.
  std::unique_ptr<uint16_t, decltype(&std::free)> owned(pixels, &std::free);
  const size_t count = size_t{width} * height;
  field.width = width;
  field.height = height;
  field.heights.resize(count);
  for (size_t i = 0; i < count; ++i) field.heights[i] = static_cast<float>(pixels[i]) / 65535.0f;
  return true;
}

bool write_png16(const std::string& path, const Heightfield& field, std::string& error) {
  // The product is formed in size_t, since two 32-bit sides could wrap. Empty fields are refused
  // here, before any temporary file is made.
  if (field.heights.size() != size_t{field.width} * field.height || field.heights.empty()) {
    error = path + ": heightfield size does not match its array";
    return false;
  }
  const std::vector<uint16_t> samples = quantise_to_16bit(field.heights);
  return write_replacing(path, error, [&](const std::string& file, std::string& failure) {
    char message[256];
    if (png_write_gray16(file.c_str(), samples.data(), field.width, field.height, message,
                         sizeof message)) {
      return true;
    }
    // Names the path the user asked for, not the temporary file in `file`.
    failure = path + ": " + message;
    return false;
  });
}

namespace {

// Unlike quantise_to_16bit(), this uses the fixed range 0..1, so brightness does not depend on the
// content. With 8 bits 0.5 gives 127.5, which lround takes to 128.
template <class Sample>
std::vector<Sample> quantise_unit_interval(std::span<const float> values) {
  constexpr double kTop = static_cast<double>(std::numeric_limits<Sample>::max());
  std::vector<Sample> samples(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    const double unit = std::clamp(static_cast<double>(values[i]), 0.0, 1.0);
    samples[i] = static_cast<Sample>(std::lround(unit * kTop));
  }
  return samples;
}

}  // namespace

bool write_png_rgb(const std::string& path, uint32_t width, uint32_t height,
                   std::span<const float> rgb, int bits_per_sample, std::string& error) {
  if (rgb.size() != size_t{width} * height * 3 || rgb.empty()) {
    error = path + ": image size does not match its array";
    return false;
  }
  if (bits_per_sample != 8 && bits_per_sample != 16) {
    error = path + ": RGB images are written with 8 or 16 bits, not " +
            std::to_string(bits_per_sample);
    return false;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;
  if (bits_per_sample == 8) {
    bytes = quantise_unit_interval<uint8_t>(rgb);
  } else {
    words = quantise_unit_interval<uint16_t>(rgb);
  }
  // Only the vector for the chosen depth is filled. Both live in this scope, so the pointer stays
  // valid while the callback runs.
  const void* samples = bits_per_sample == 8 ? static_cast<const void*>(bytes.data())
                                             : static_cast<const void*>(words.data());
  return write_replacing(path, error, [&](const std::string& file, std::string& failure) {
    char message[256];
    if (png_write_rgb(file.c_str(), samples, bits_per_sample, width, height, message,
                      sizeof message)) {
      return true;
    }
    failure = path + ": " + message;
    return false;
  });
}

bool read_raw(const std::string& path, uint32_t width, uint32_t height, Heightfield& field,
              std::string& error) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    error = path + ": invalid size";
    return false;
  }
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = path + ": cannot open: " + system_error_text();
    return false;
  }
  const uint64_t expected = uint64_t{width} * height * sizeof(float);
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    error = path + ": cannot determine the file size";
    return false;
  }
  // Comparing the exact byte count catches a wrong width or height before anything is allocated:
  // 1024x1024 needs 4194304 bytes.
  const long actual = std::ftell(file.get());
  if (actual < 0 || static_cast<uint64_t>(actual) != expected) {
    error = path + ": " + std::to_string(actual) + " bytes, but " + std::to_string(width) + "x" +
            std::to_string(height) + " float32 values need " + std::to_string(expected);
    return false;
  }
  std::rewind(file.get());
  // Read into a local vector, so a failed read leaves field unchanged.
  std::vector<float> heights(size_t{width} * height);
  if (std::fread(heights.data(), sizeof(float), heights.size(), file.get()) != heights.size()) {
    error = path + ": read failed";
    return false;
  }
  field.width = width;
  field.height = height;
  field.heights = std::move(heights);
  return true;
}

bool write_raw(const std::string& path, const Heightfield& field, std::string& error) {
  if (field.heights.size() != size_t{field.width} * field.height) {
    error = path + ": heightfield size does not match its array";
    return false;
  }
  return write_replacing(path, error, [&](const std::string& name, std::string& failure) {
    File file(std::fopen(name.c_str(), "wb"));
    if (!file) {
      failure = path + ": cannot create: " + system_error_text();
      return false;
    }
    const bool written = std::fwrite(field.heights.data(), sizeof(float), field.heights.size(),
                                     file.get()) == field.heights.size();
    // fclose flushes buffered data, so a full disk may show up only here. release() stops
    // FileCloser from closing the handle a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) {
      failure = path + ": write failed: " + system_error_text();
      return false;
    }
    return true;
  });
}

}  // namespace vantor_host
