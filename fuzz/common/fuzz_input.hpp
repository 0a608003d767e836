// Reads one fuzz input as a sequence of choices: sizes, records, arrays and
// texts for one call of an export. Once the input is used up every read
// gives zero, so any input, the empty one included, describes a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - position_; }

  std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }

  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{byte()} << (8 * i);
    return value;
  }

  // lo..hi inclusive, from as few bytes as the span needs.
  std::int64_t in_range(std::int64_t lo, std::int64_t hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
    std::uint64_t value = 0;
    for (std::uint64_t seen = 0; seen < span; seen = (seen << 8) | 0xff) {
      value = (value << 8) | byte();
    }
    return lo + static_cast<std::int64_t>(span == UINT64_MAX ? value : value % (span + 1));
  }

  template <class T, std::size_t N>
  T pick(const T (&choices)[N]) {
    return choices[in_range(0, N - 1)];
  }

  // Values that break careless arithmetic.
  float awkward_float() {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    static constexpr float kValues[] = {
        0.0f,  -0.0f, 1.0f,   -1.0f,  0.5f,    2.0f,     1e-30f,   -1e-30f,
        1e-40f /* denormal */, 1e30f, -1e30f, std::numeric_limits<float>::max(),
        std::numeric_limits<float>::lowest(),  std::numeric_limits<float>::quiet_NaN(), kInf,
        -kInf,
    };
    return pick(kValues);
  }

  // Any bit pattern: every float, NaNs with payloads included.
  float raw_float() {
    const std::uint32_t bits = u32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A side of a field: mostly 1..max, sometimes 0, negative or the lowest int.
  std::int32_t side(std::int32_t max) {
    switch (byte() % 8) {
      case 0: return static_cast<std::int32_t>(in_range(-2, 0));
      case 1: return std::numeric_limits<std::int32_t>::min();
      default: return static_cast<std::int32_t>(in_range(1, max));
    }
  }

  // Varies a usable record one 4-byte word at a time: most words keep their
  // value, the others become an awkward value, a scaled one or raw bits. The
  // caller sets the fields the input must not choose freely (sizes, flags).
  template <class Record>
  Record vary(Record record) {
    static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) % 4 == 0);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t offset = 0; offset < sizeof(Record); offset += 4) {
      float word;
      std::memcpy(&word, bytes + offset, sizeof word);
      switch (byte() % 10) {
        case 6: word = awkward_float(); break;
        case 7: word = raw_float(); break;
        case 8: word *= pick(kScales); break;
        case 9: {
          const std::int32_t integer = static_cast<std::int32_t>(in_range(-3, 300));
          std::memcpy(&word, &integer, sizeof word);
          break;
        }
        default: break;
      }
      std::memcpy(bytes + offset, &word, sizeof word);
    }
    return record;
  }

  // Heights: one pattern for the whole array (flat, ramp, input bytes) with a
  // few awkward cells on top.
  void fill(std::span<float> values) {
    const std::uint8_t pattern = byte() % 4;
    const float scale = pick(kScales);
    for (std::size_t i = 0; i < values.size(); ++i) {
      switch (pattern) {
        case 0: values[i] = scale; break;
        case 1: values[i] = scale * static_cast<float>(i % 17); break;
        case 2: values[i] = scale * static_cast<float>(byte()) / 255.0f; break;
        default: values[i] = raw_float(); break;
      }
    }
    for (std::uint8_t n = byte() % 4; n > 0 && !values.empty(); --n) {
      values[in_range(0, values.size() - 1)] = awkward_float();
    }
  }

  // Up to max_length bytes, ending early at a zero byte.
  std::string text(std::size_t max_length) {
    std::string result;
    for (std::size_t length = in_range(0, max_length); result.size() < length;) {
      const char c = static_cast<char>(byte());
      if (c == '\0') break;
      result.push_back(c);
    }
    return result;
  }

 private:
  static constexpr float kScales[] = {1.0f, 0.5f, 2.0f, 10.0f, 0.1f, -1.0f, 1000.0f, 0.0f};

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};
