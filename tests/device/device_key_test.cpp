/*
 * Checks how a device description becomes a text key and is matched again, and how the processor's
 * brand and vendor are read through CPUID. The first tests cover the parts a key is built on: the
 * hash of the type word, the splitter and the decimal parser. The key tests then build records
 * from literals, turn them into keys, parse these and compare the result with the record. The
 * processor test swaps in a process-wide CPUID function steered by brand_leaves, so it has to put
 * both back at its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/callbacks.hpp"
#include "device/device_info.hpp"

namespace {

TEST(DeviceKey, TypeWordHashes) {
  struct Case {
    const char* word;
    std::uint32_t hash;
    DeviceType type;
  };
  // Starting from 5385, each character does hash = hash * 33 + character. For "cpu" that gives
  // 177804, then 5867644, then 193632369, which is 0x0B8A9871. The "Unknown" row takes its hash
  // from the function itself, so it only checks the type.
  const Case cases[] = {
      {"Cpu", 0x0B8A1051u, DeviceType::Cpu},
      {"CpuAccelerated", 0x504A2F1Eu, DeviceType::CpuAccelerated},
      {"GpuIntegrated", 0x54C35C5Cu, DeviceType::GpuIntegrated},
      {"GpuDiscrete", 0x150D17A8u, DeviceType::GpuDiscrete},
      {"Accelerator", 0xCB60D22Eu, DeviceType::Accelerator},
      {"Native", 0xF8D70BF0u, DeviceType::Unknown},
      {"cpu", 0x0B8A9871u, DeviceType::Unknown},  // letter case matters
      {"Unknown", type_word_hash("Unknown"), DeviceType::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_word_hash(c.word), c.hash) << c.word;
    EXPECT_EQ(parse_device_type(c.word), c.type) << c.word;
  }
  EXPECT_EQ(parse_device_type(""), DeviceType::Unknown);
  // Bytes above 0x7f count as negative values.
  EXPECT_EQ(type_word_hash("\xff"), 5385u * 33u - 1u);
}

// A text with n separators always gives n + 1 tokens. Dropping empty ones would move later key
// fields to the wrong position.
TEST(DeviceKey, SplitKeepsEmptyTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"a//b", {"a", "", "b"}},
      {"a/", {"a", ""}},
      {"/", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_string(c.text, '/'), c.tokens) << c.text;
}

TEST(DeviceKey, DecimalConversionTexts) {
  struct Case {
    const char* text;
    int value;
  };
  // Leading blanks, a sign and trailing text are accepted, and leading zeros do not mean octal.
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  const Case good[] = {{"0", 0}, {"101", 101}, {" 42abc", 42}, {"-7", -7}, {"+3", 3},
                       {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"0004313", 4313}};
  for (const Case& c : good) EXPECT_EQ(parse_decimal_int(c.text), c.value) << c.text;

  // None of these has a digit where the number should start.
  for (const char* text : {"", " ", "x1", "-", ".5"}) {
    try {
      parse_decimal_int(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  // The first two lie one step outside the int range; the last is too long even for 64 bits.
  for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    try {
      parse_decimal_int(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
  }
}

// The const_casts only satisfy the char* fields; nothing here writes to the literals. Value
// initialisation leaves driver_outdated false.
DeviceRecord record(DeviceType type, const char* backend, const char* vendor, const char* name, const char* id) {
  DeviceInfo info{};
  info.reserved0 = const_cast<char*>("");
  info.type = type;
  info.backend = const_cast<char*>(backend);
  info.vendor = const_cast<char*>(vendor);
  info.name = const_cast<char*>(name);
  info.vendor_id = const_cast<char*>(id);
  return DeviceRecord(info);
}

TEST(DeviceKey, KeyOfARecordMatchesIt) {
  DeviceRecord gpu = record(DeviceType::GpuDiscrete, "Level Zero", "Intel(R) Corporation", "Arc A770", "32902");
  const std::string key = device_key(gpu.get());
  EXPECT_EQ(key, "GpuDiscrete/Level Zero/Intel(R) Corporation/Arc A770/32902");

  DeviceRecord parsed;
  ASSERT_TRUE(parse_device_key(key, parsed));
  EXPECT_TRUE(device_record_matches(gpu.get(), parsed.get()));

  // The outdated flag is not part of the key.
  gpu.get().driver_outdated = true;
  EXPECT_TRUE(device_record_matches(gpu.get(), parsed.get()));

  // Extra fields are ignored.
  ASSERT_TRUE(parse_device_key(key + "/extra", parsed));
  EXPECT_TRUE(device_record_matches(gpu.get(), parsed.get()));
}

TEST(DeviceKey, MismatchesAndShortKeys) {
  DeviceRecord gpu = record(DeviceType::GpuDiscrete, "Level Zero", "Intel", "Arc", "32902");
  DeviceRecord parsed;
  // Each key differs from the record in exactly one of the five fields, down to letter case, a
  // trailing blank or a single digit. Parsing still succeeds; only the comparison fails.
  for (const char* key : {"GpuIntegrated/Level Zero/Intel/Arc/32902", "GpuDiscrete/OpenCL/Intel/Arc/32902",
                          "GpuDiscrete/Level Zero/intel/Arc/32902", "GpuDiscrete/Level Zero/Intel/Arc /32902",
                          "GpuDiscrete/Level Zero/Intel/Arc/32903"}) {
    ASSERT_TRUE(parse_device_key(key, parsed)) << key;
    EXPECT_FALSE(device_record_matches(gpu.get(), parsed.get())) << key;
  }
  // A key needs at least five fields. The last one here has four, and the bare CPU words have one.
  for (const char* key : {"", "cpu", "CPU", "GpuDiscrete/Level Zero/Intel/Arc"})
    EXPECT_FALSE(parse_device_key(key, parsed)) << key;

  // A "/" inside a field shifts every later field: such a device is never selected.
  DeviceRecord slashed = record(DeviceType::GpuDiscrete, "Level Zero", "Intel", "Arc A/B", "32902");
  // The key splits into six fields, so the name is read as "Arc A", the id as "B", and "32902" is
  // ignored as an extra field.
  ASSERT_TRUE(parse_device_key(device_key(slashed.get()), parsed));
  EXPECT_FALSE(device_record_matches(slashed.get(), parsed.get()));
}

TEST(DeviceKey, RecordCopiesOwnTheirTexts) {
  DeviceRecord original = record(DeviceType::Cpu, "Native", "V", "N", "1");
  DeviceRecord copy = original;
  EXPECT_NE(copy.get().name, original.get().name);
  EXPECT_STREQ(copy.get().name, "N");
  DeviceInfo out{};
  // Ownership of the texts moves to out. The copy is left with null pointers so that its
  // destructor does not free them a second time.
  copy.release_into(out);
  EXPECT_EQ(copy.get().name, nullptr);
  free_device_info_texts(out);
  EXPECT_EQ(out.name, nullptr);
}

// A processor presented through the CPUID seam.
int brand_leaves = 3;
// Registers are stored in the order EAX, EBX, ECX, EDX. The vendor text is spread over EBX, EDX
// and ECX, which is why index 3 is filled before index 2.
void fake_cpuid(std::uint32_t leaf, std::uint32_t, std::uint32_t regs[4]) {
  static const char brand[49] = "  Fake(R) CPU 9000 @ 1.00GHz";  // 48 bytes, NUL padded
  static const char vendor[13] = "FakeVendorXY";
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) {
    std::memcpy(&regs[1], vendor, 4);
    std::memcpy(&regs[3], vendor + 4, 4);
    std::memcpy(&regs[2], vendor + 8, 4);
  } else if (leaf == 0x80000000u) {
    // This is the highest extended leaf: 3 gives 0x80000004 and the full brand, 1 gives 0x80000002
    // and its first 16 bytes, and -1 gives 0x80000000 and no brand leaf.
    regs[0] = 0x80000001u + static_cast<std::uint32_t>(brand_leaves);
  } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
    std::memcpy(regs, brand + 16 * (leaf - 0x80000002u), 16);
  }
}

TEST(ProcessorIdentity, BrandAndVendorFromCpuid) {
  const CpuidFunction previous = set_cpuid_function(&fake_cpuid);
  brand_leaves = 3;
  EXPECT_EQ(cpu_brand_string(), "  Fake(R) CPU 9000 @ 1.00GHz");  // leading blanks kept
  EXPECT_EQ(cpu_vendor_string(), "FakeVendorXY");
  brand_leaves = 1;  // only the first brand leaf exists
  EXPECT_EQ(cpu_brand_string(), "  Fake(R) CPU 90");
  brand_leaves = -1;  // no brand leaves at all
  EXPECT_EQ(cpu_brand_string(), "");
  // The replaced function is global, so leaving the fake in place would affect every later test
  // that reads the processor's name.
  set_cpuid_function(previous);
  brand_leaves = 3;
}

}  // namespace
