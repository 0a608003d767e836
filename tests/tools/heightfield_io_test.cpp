// File formats and input checks of the command-line host.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gradient_noise.h"
#include "heightfield_io.h"

namespace fs = std::filesystem;
using vantor_host::Heightfield;

namespace {

// Exercises the quantiser, size parser, PNG and raw readers and writers, and noise generator by
// direct calls, without starting the host executable. Tests that leave files behind create a
// TempDir first and take their paths from file(), so the directory and its contents go when the
// test returns. Good files come from the writers under test; the rejection tests then cut, patch
// or replace their bytes and expect the readers to refuse them. Readers and writers answer with a
// bool and put the reason into `error`, of which the tests match only the parts they rely on.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running at the same time apart, and the test name
    // separates the tests within one process.
    path_ = fs::temp_directory_path() /
            ("vantor_host_test_" + std::to_string(getpid()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted process never ran its destructor, and process ids come round again, so leftovers
    // under the same name are cleared first. Removing a path that does not exist is no error.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Runs on an early exit too: a failed ASSERT_ is a plain return from the test, so the destructor
  // still removes the files.
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the caller's next line opens it. Binary mode and the string's own length keep zero bytes and
  // line ends as they are.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream buffer iterator skips no whitespace, unlike operator>>, so binary data comes back
  // byte for byte. A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PNG in a format the host must refuse, written with libpng's simple API.
void write_foreign_png(const std::string& path, png_uint_32 format, int width, int height) {
  // libpng wants the structure zeroed apart from the version and the fields set here.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  // The size macro reads width, height and format, so those must be set before it. It counts
  // bytes: 4x4 in 8-bit gray takes 16, in linear 16-bit RGB 4 * 4 * 3 * 2 = 96.
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image), 100);
  // ASSERT_TRUE needs a void function and leaves only this helper; the calling test goes on after
  // a failure here. The zero stride means tightly packed rows.
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

// The valid file with its header claiming `width` columns (CRC kept right).
std::string with_declared_width(std::string png, uint32_t width) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk: length at 8, type at 12, 13 data
  // bytes from 16 with the width first, and the checksum at 29.
  constexpr size_t kWidthOffset = 16, kChunkTypeOffset = 12, kCrcOffset = 29;
  // PNG numbers are big-endian, so the highest byte goes first: 4000 is written as 0, 0, 15, 160.
  for (int i = 0; i < 4; ++i) png[kWidthOffset + i] = static_cast<char>(width >> (24 - 8 * i));
  // The checksum covers the chunk type and its data, 4 + 13 = 17 bytes, but not the length. With a
  // stale checksum the reader could refuse the file for that alone and the false width would go
  // untested.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + kChunkTypeOffset), 17);
  for (int i = 0; i < 4; ++i) png[kCrcOffset + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

Heightfield ramp_4x3() {
  Heightfield field;
  field.width = 4;
  field.height = 3;
  // Heights run from -2 in the first cell to 9 in the last, row by row. They include negative
  // values and exceed 1, so a format that rescales can be told from one that keeps them.
  for (int i = 0; i < 12; ++i) field.heights.push_back(-2.0f + static_cast<float>(i));
  return field;
}

}  // namespace

TEST(Quantise, MapsMinToZeroAndMaxToFullScale) {
  // The range is 4 wide, so 0 lies at 0.5 * 65535 = 32767.5 and rounds up to 32768, while 1 lies
  // at 49151.25 and rounds down to 49151.
  const std::vector<float> heights = {-2.0f, 0.0f, 1.0f, 2.0f};
  const auto samples = vantor_host::quantise_to_16bit(heights);
  EXPECT_EQ(samples, (std::vector<uint16_t>{0, 32768, 49151, 65535}));
}

// A field without a range has nothing to divide by and becomes all zeros. In the third case the
// range is 1 to 3, taken from the finite cells; positive infinity then clamps to full scale, NaN
// and negative infinity to 0. With no finite cell at all, even positive infinity gives 0.
TEST(Quantise, DegenerateFields) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> heights;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"flat", {3.0f, 3.0f, 3.0f}, {0, 0, 0}},
      {"single cell", {7.0f}, {0}},
      {"non-finite values are left out of the range", {nan, 1.0f, inf, 3.0f, -inf}, {0, 0, 65535, 65535, 0}},
      {"only non-finite", {nan, inf}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vantor_host::quantise_to_16bit(c.heights), c.expected) << c.what;
  }
}

// Both sides must lie in 1 to 16384 and the whole text must match, so signs, blanks, a capital X
// and a third factor are refused. The last case does not fit into 32 bits.
TEST(ParseSize, AcceptsOnlyWidthByHeightWithinLimits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t width, height;
  } cases[] = {
      {"64x32", true, 64, 32},     {"1x1", true, 1, 1},         {"16384x16384", true, 16384, 16384},
      {"16385x4", false, 0, 0},    {"0x4", false, 0, 0},        {"4x0", false, 0, 0},
      {"64", false, 0, 0},         {"64x", false, 0, 0},        {"x64", false, 0, 0},
      {"64x64x2", false, 0, 0},    {"-4x4", false, 0, 0},       {" 4x4", false, 0, 0},
      {"4X4", false, 0, 0},        {"4x4 ", false, 0, 0},       {"99999999999x1", false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t width = 0, height = 0;
    EXPECT_EQ(vantor_host::parse_size(c.text, width, height), c.ok) << c.text;
    // What the outputs hold after a refusal is left open; they are compared only on success.
    if (c.ok) {
      EXPECT_EQ(width, c.width) << c.text;
      EXPECT_EQ(height, c.height) << c.text;
    }
  }
}

TEST(Png, RoundTripKeepsSizeAndQuantisedValues) {
  TempDir dir;
  const Heightfield field = ramp_4x3();
  std::string error;
  ASSERT_TRUE(vantor_host::write_png16(dir.file("ramp.png"), field, error)) << error;

  Heightfield back;
  ASSERT_TRUE(vantor_host::read_png16(dir.file("ramp.png"), back, error)) << error;
  ASSERT_EQ(back.width, 4u);
  ASSERT_EQ(back.height, 3u);
  // The PNG keeps positions within the range, not the heights. The third cell, height 0, becomes
  // 2/11 * 65535, rounded to 11915, and is read back as 11915/65535.
  const auto samples = vantor_host::quantise_to_16bit(field.heights);
  ASSERT_EQ(back.heights.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Exact comparison works because both sides are the same division of the same integer.
    EXPECT_EQ(back.heights[i], static_cast<float>(samples[i]) / 65535.0f) << i;
  }
  // Row order: the first row holds the lowest values, the last cell the highest.
  EXPECT_EQ(back.heights.front(), 0.0f);
  EXPECT_EQ(back.heights.back(), 1.0f);
  // Cells 3 and 4 are the end of the first row and the start of the second, so rows that were
  // mirrored or shifted would break the order.
  EXPECT_LT(back.heights[3], back.heights[4]);
}

TEST(Png, ReadRejectsUnusableFiles) {
  TempDir dir;
  std::string error;
  Heightfield valid = ramp_4x3();
  ASSERT_TRUE(vantor_host::write_png16(dir.file("valid.png"), valid, error)) << error;
  const std::string valid_bytes = read_bytes(dir.file("valid.png"));

  write_bytes(dir.file("truncated.png"), valid_bytes.substr(0, valid_bytes.size() / 2));
  // Eight bytes are exactly the signature: the file passes as a PNG and then ends before its first
  // chunk.
  write_bytes(dir.file("header_only.png"), valid_bytes.substr(0, 8));
  write_bytes(dir.file("text.png"), "this is not an image");
  write_bytes(dir.file("empty.png"), "");
  write_bytes(dir.file("too_wide.png"), with_declared_width(valid_bytes, 100000));
  // One row of 4000 16-bit samples needs 8001 bytes with its filter byte, but the whole 4x3 image
  // unpacks to 3 * 9 = 27, so the shortage shows only while rows are being decoded.
  write_bytes(dir.file("wider_than_data.png"), with_declared_width(valid_bytes, 4000));
  // Each of these three differs from 16-bit grayscale in one respect: the depth, the colour
  // channels or the added alpha.
  write_foreign_png(dir.file("gray8.png"), PNG_FORMAT_GRAY, 4, 4);
  write_foreign_png(dir.file("rgb16.png"), PNG_FORMAT_LINEAR_RGB, 4, 4);
  write_foreign_png(dir.file("gray_alpha16.png"), PNG_FORMAT_LINEAR_Y_ALPHA, 4, 4);

  struct Case {
    const char* file;
    // An empty part is found in any text, so those cases leave the wording open and check only
    // that the message names the file.
    const char* message_part;
  } cases[] = {
      {"missing.png", "cannot open"},
      {"truncated.png", ""},
      {"header_only.png", ""},
      {"too_wide.png", ""},
      {"wider_than_data.png", ""},
      {"text.png", "not a PNG"},
      {"empty.png", "not a PNG"},
      {"gray8.png", "16-bit grayscale"},
      {"rgb16.png", "16-bit grayscale"},
      {"gray_alpha16.png", "16-bit grayscale"},
  };
  for (const Case& c : cases) {
    Heightfield field;
    // Without clearing, a message from the previous case could satisfy the checks of this one.
    error.clear();
    EXPECT_FALSE(vantor_host::read_png16(dir.file(c.file), field, error)) << c.file;
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    // A refused file must not leave partly read heights in the caller's field.
    EXPECT_TRUE(field.heights.empty()) << c.file;
  }
}

TEST(Png, WriteFailureIsReported) {
  std::string error;
  // The parent directory does not exist, and the writer must report that instead of creating it.
  EXPECT_FALSE(vantor_host::write_png16("/nonexistent-dir/out.png", ramp_4x3(), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// Reads an RGB PNG back with libpng's simple API; 16-bit files without a
// gamma chunk are read as linear, so the samples come back unchanged.
template <class Sample>
std::vector<Sample> read_rgb_samples(const std::string& path, png_uint_32& width,
                                     png_uint_32& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On failure the result is empty and the size arguments stay as they were, so the caller's
  // comparison with the expected samples fails.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // The format must be set between the two read calls: the first fills in the file's own format,
  // the second converts to the one requested here.
  image.format = sizeof(Sample) == 1 ? PNG_FORMAT_RGB : PNG_FORMAT_LINEAR_RGB;
  // The macro gives bytes, the vector counts samples: 2x2 in 16-bit RGB is 24 bytes, hence 12
  // samples.
  std::vector<Sample> samples(PNG_IMAGE_SIZE(image) / sizeof(Sample));
  if (!png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return samples;
}

TEST(Png, RgbSamplesAreTheClampedUnitValuesRounded) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2x2: 0.5 lands between two steps and rounds up; NaN and values below 0
  // write 0, values above 1 the full scale.
  const std::vector<float> rgb = {0.0f, 0.5f, 1.0f,  nan,   -1.0f, 2.0f,
                                  0.25f, 0.75f, 0.1f, 1.0f, 1.0f,  0.0f};
  std::string error;
  // Traced at 8 bits: 0.5 * 255 = 127.5 gives 128, 0.25 gives 63.75 and so 64, 0.75 gives 191.25
  // and so 191, 0.1 gives 25.5 and so 26. At 16 bits, 0.1 gives 6553.5 and so 6554.
  ASSERT_TRUE(vantor_host::write_png_rgb(dir.file("rgb8.png"), 2, 2, rgb, 8, error)) << error;
  ASSERT_TRUE(vantor_host::write_png_rgb(dir.file("rgb16.png"), 2, 2, rgb, 16, error)) << error;

  png_uint_32 width = 0, height = 0;
  EXPECT_EQ(read_rgb_samples<uint8_t>(dir.file("rgb8.png"), width, height),
            (std::vector<uint8_t>{0, 128, 255, 0, 0, 255, 64, 191, 26, 255, 255, 0}));
  EXPECT_EQ(width, 2u);
  EXPECT_EQ(height, 2u);
  EXPECT_EQ(read_rgb_samples<uint16_t>(dir.file("rgb16.png"), width, height),
            (std::vector<uint16_t>{0, 32768, 65535, 0, 0, 65535, 16384, 49151, 6554, 65535,
                                   65535, 0}));
}

TEST(Png, RgbWriteRefusesMismatchedArraysAndDepths) {
  TempDir dir;
  const std::vector<float> rgb(2 * 2 * 3, 0.5f);
  std::string error;
  // The array holds 12 values, while 2x3 pixels need 18.
  EXPECT_FALSE(vantor_host::write_png_rgb(dir.file("a.png"), 2, 3, rgb, 8, error));
  EXPECT_FALSE(vantor_host::write_png_rgb(dir.file("b.png"), 2, 2, rgb, 12, error));
  EXPECT_NE(error.find("8 or 16"), std::string::npos) << error;
  // A refused call must not leave even an empty file.
  EXPECT_FALSE(fs::exists(dir.file("a.png")));
  EXPECT_FALSE(fs::exists(dir.file("b.png")));
}

TEST(Raw, RoundTripIsExact) {
  TempDir dir;
  const Heightfield field = ramp_4x3();
  std::string error;
  ASSERT_TRUE(vantor_host::write_raw(dir.file("ramp.raw"), field, error)) << error;
  Heightfield back;
  // The raw file carries no size, so the reader has to be told it. The floats are stored unscaled,
  // which is why the heights can be compared exactly.
  ASSERT_TRUE(vantor_host::read_raw(dir.file("ramp.raw"), 4, 3, back, error)) << error;
  EXPECT_EQ(back.width, 4u);
  EXPECT_EQ(back.height, 3u);
  EXPECT_EQ(back.heights, field.heights);
}

TEST(Raw, SizeMismatchIsRejected) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(vantor_host::write_raw(dir.file("ramp.raw"), ramp_4x3(), error)) << error;
  struct Case {
    uint32_t width, height;
  } cases[] = {{4, 4}, {3, 3}, {12, 2}, {1, 1}};
  for (const Case& c : cases) {
    Heightfield field;
    error.clear();
    EXPECT_FALSE(vantor_host::read_raw(dir.file("ramp.raw"), c.width, c.height, field, error))
        << c.width << "x" << c.height;
    // The message must give the actual file size: 12 floats of 4 bytes. None of the sizes tried
    // multiplies to 12 cells; 4x4, for instance, would need 64 bytes.
    EXPECT_NE(error.find("48 bytes"), std::string::npos) << error;
    EXPECT_TRUE(field.heights.empty());
  }
  Heightfield field;
  EXPECT_FALSE(vantor_host::read_raw(dir.file("missing.raw"), 4, 3, field, error));
  // A zero side is refused as well, whatever the other side is.
  EXPECT_FALSE(vantor_host::read_raw(dir.file("ramp.raw"), 0, 12, field, error));
}

TEST(GradientNoise, SameSeedSameTerrain) {
  vantor_host::NoiseSettings settings;
  settings.seed = 7;
  const Heightfield a = vantor_host::generate_gradient_noise(48, 32, settings);
  const Heightfield b = vantor_host::generate_gradient_noise(48, 32, settings);
  EXPECT_EQ(a.heights, b.heights);
  settings.seed = 8;
  const Heightfield c = vantor_host::generate_gradient_noise(48, 32, settings);
  // Guards against a generator that ignores its seed, which the equality above would not notice.
  EXPECT_NE(a.heights, c.heights);
}

TEST(GradientNoise, FillsTheFieldWithHeightsFromZeroToOne) {
  struct Case {
    uint32_t width, height;
  } cases[] = {{64, 64}, {40, 9}, {1, 17}};
  for (const Case& c : cases) {
    const Heightfield field = vantor_host::generate_gradient_noise(c.width, c.height, {});
    ASSERT_EQ(field.width, c.width);
    ASSERT_EQ(field.height, c.height);
    ASSERT_EQ(field.heights.size(), size_t{c.width} * c.height);
    const auto [low, high] = std::minmax_element(field.heights.begin(), field.heights.end());
    // Exact 0 and 1 are expected: the generator stretches its result to the full range, even for a
    // single column such as 1x17.
    EXPECT_EQ(*low, 0.0f) << c.width << "x" << c.height;
    EXPECT_EQ(*high, 1.0f) << c.width << "x" << c.height;
  }
  const Heightfield single = vantor_host::generate_gradient_noise(1, 1, {});
  // One cell is both minimum and maximum, so there is no range to stretch and the height is 0.
  EXPECT_EQ(single.heights, std::vector<float>{0.0f});
}

TEST(GradientNoise, NeighbouringCellsDifferLittle) {
  // Smooth terrain, not per-cell random values: the largest step between
  // neighbours stays far below the full range.
  const Heightfield field = vantor_host::generate_gradient_noise(128, 128, {});
  float largest_step = 0.0f;
  for (uint32_t y = 0; y < 128; ++y) {
    for (uint32_t x = 1; x < 128; ++x) {
      const size_t i = size_t{y} * 128 + x;
      // Each cell is compared with its left neighbour, which is why x starts at 1; the first cell
      // of a row is never compared with the end of the row above.
      largest_step = std::max(largest_step, std::fabs(field.heights[i] - field.heights[i - 1]));
    }
  }
  EXPECT_LT(largest_step, 0.1f);
}

TEST(GradientNoise, NoRowOrColumnIsFlatterThanTheRest) {
  // A lattice shows as lines where the terrain flattens out (value noise has
  // no slope across its lattice lines): the mean step across such a line is a
  // small fraction of the typical one.
  constexpr uint32_t kSide = 512;
  const Heightfield field = vantor_host::generate_gradient_noise(kSide, kSide, {});
  const auto at = [&](uint32_t x, uint32_t y) { return field.heights[size_t{y} * kSide + x]; };
  for (const bool across_columns : {true, false}) {
    // There is one entry per gap between adjacent lines, 511 for 512 lines.
    std::vector<double> mean_step(kSide - 1, 0.0);
    for (uint32_t line = 0; line + 1 < kSide; ++line) {
      for (uint32_t along = 0; along < kSide; ++along) {
        // In the first pass `line` is a column and `along` walks down its rows; in the second pass
        // the roles are swapped.
        mean_step[line] += across_columns ? std::fabs(at(line + 1, along) - at(line, along))
                                          : std::fabs(at(along, line + 1) - at(along, line));
      }
      mean_step[line] /= kSide;
    }
    // The median needs sorted values, but the unsorted array must survive so that the position of
    // the flattest line can be reported.
    std::vector<double> sorted = mean_step;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const auto flattest = std::min_element(mean_step.begin(), mean_step.end());
    // The threshold follows the terrain's own steepness: with a median step of 0.01, a line whose
    // mean step is 0.005 or less fails.
    EXPECT_GT(*flattest, 0.5 * median)
        << (across_columns ? "column " : "row ") << flattest - mean_step.begin();
  }
}
