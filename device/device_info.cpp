/*
 * Builds, compares and frees the device descriptions handed to the host, and decides which devices
 * and drivers qualify. A DeviceRecord owns its texts until release_into moves them into a plain
 * DeviceInfo, which free_device_info or free_device_array must then release. A device key passes
 * through split_string, parse_device_type and record_of, and the result is compared field by field
 * with described devices. The device checks query SYCL directly, and test_device goes further by
 * running a tiny kernel.
 */
#include "device/device_info.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "device/callbacks.hpp"
#include "device/refusal.hpp"
#include "device/sycl_toolchain.hpp"

char* duplicate_text(const char* text) {
  if (text == nullptr) return nullptr;
  char* copy = ::strdup(text);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

void free_device_info_texts(DeviceInfo& info) noexcept {
  for (char** text : {&info.reserved0, &info.backend, &info.vendor, &info.name, &info.vendor_id}) {
    std::free(*text);
    *text = nullptr;
  }
}

DeviceRecord::DeviceRecord() : info_{} {}

// The destructor does not run for an object whose constructor throws, so the catch frees the texts
// copied so far. Zeroing info_ first makes the ones not yet copied null, which free() ignores.
DeviceRecord::DeviceRecord(const DeviceInfo& borrowed) : info_{} {
  info_.type = borrowed.type;
  info_.reserved48 = borrowed.reserved48;
  info_.driver_outdated = borrowed.driver_outdated;
  try {
    info_.reserved0 = duplicate_text(borrowed.reserved0);
    info_.backend = duplicate_text(borrowed.backend);
    info_.vendor = duplicate_text(borrowed.vendor);
    info_.name = duplicate_text(borrowed.name);
    info_.vendor_id = duplicate_text(borrowed.vendor_id);
  } catch (...) {
    free_device_info_texts(info_);
    throw;
  }
}

DeviceRecord::DeviceRecord(const DeviceRecord& other) : DeviceRecord(other.info_) {}

// The source is zeroed so that its destructor does not free the texts taken over here.
DeviceRecord::DeviceRecord(DeviceRecord&& other) noexcept : info_(other.info_) { other.info_ = DeviceInfo{}; }

// The by-value parameter serves both copy and move assignment. The swap leaves the old texts in
// it, and they are freed when it goes out of scope.
DeviceRecord& DeviceRecord::operator=(DeviceRecord other) noexcept {
  std::swap(info_, other.info_);
  return *this;
}

DeviceRecord::~DeviceRecord() { free_device_info_texts(info_); }

// Texts already in the target would be overwritten, not freed. Afterwards this record is empty and
// can be destroyed or reused.
void DeviceRecord::release_into(DeviceInfo& target) noexcept {
  target = info_;
  info_ = DeviceInfo{};
}

int parse_decimal_int(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first_digit = i;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      // The limit is one above INT_MAX so that "-2147483648" still parses; an unsigned 2147483648
      // is caught by the range check below. After overflow the remaining digits are consumed but
      // no longer added, so value cannot wrap.
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (i == first_digit) throw std::invalid_argument("invalid stoi argument");
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) throw std::out_of_range("stoi argument out of range");
  return static_cast<int>(value);
}

// Empty fields are kept: n delimiters give n + 1 tokens, so "a//b" yields "a", "" and "b". Even an
// empty text gives one token, which is why callers may read element 0 unchecked.
std::vector<std::string> split_string(std::string_view text, char delimiter) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      tokens.emplace_back(text.substr(start));
      return tokens;
    }
    tokens.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::uint32_t type_word_hash(std::string_view text) {
  std::uint32_t h = 5385;
  // Going through signed char makes bytes above 127 negative on every platform, whether plain char
  // is signed there or not, so the hash does not vary.
  for (char c : text) h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  return h;
}

// Words are recognised by hash alone and case matters. "Cpu" runs 5385, 177772, 5866588,
// 193597521, and the last is 0x0B8A1051, the first case.
DeviceType parse_device_type(std::string_view text) {
  if (text.empty()) return DeviceType::Unknown;
  switch (type_word_hash(text)) {
    case 0x0B8A1051u: return DeviceType::Cpu;
    case 0x504A2F1Eu: return DeviceType::CpuAccelerated;
    case 0x54C35C5Cu: return DeviceType::GpuIntegrated;
    case 0x150D17A8u: return DeviceType::GpuDiscrete;
    case 0xCB60D22Eu: return DeviceType::Accelerator;
    default: return DeviceType::Unknown;
  }
}

const char* device_type_word(DeviceType type) {
  switch (type) {
    case DeviceType::Cpu: return "Cpu";
    case DeviceType::CpuAccelerated: return "CpuAccelerated";
    case DeviceType::GpuIntegrated: return "GpuIntegrated";
    case DeviceType::GpuDiscrete: return "GpuDiscrete";
    case DeviceType::Accelerator: return "Accelerator";
    default: return "Unknown";
  }
}

bool is_gpu_type(const sycl::device& device) {
  return device.get_info<sycl::info::device::device_type>() == sycl::info::device_type::gpu;
}

bool reports_host_unified_memory(const sycl::device& device) {
  return device.get_info<sycl::info::device::host_unified_memory>();
}

// Throws std::invalid_argument when a version field that is read does not start with a number, so
// callers must expect exceptions as well as false.
bool is_driver_supported(const sycl::device& device) {
  const sycl::backend backend = toolchain::backend_of(device);
  if (backend == toolchain::level_zero_backend) {
    const std::string version = device.get_info<sycl::info::device::driver_version>();
    if (version.empty()) return false;
    const std::vector<std::string> fields = split_string(version, '.');
    const int major = parse_decimal_int(fields[0]);
    if (fields.size() < 2) return false;
    const int minor = parse_decimal_int(fields[1]);
    // "1.4" and "2.0" pass while "1.3" fails. A lone "2" was already turned down above for lacking
    // a minor field.
    return major > 1 || (major == 1 && minor >= 4);
  }
  // Only OpenCL devices that are neither CPU nor accelerator get the version check, and among GPUs
  // only those sharing memory with the host. Other OpenCL devices and remaining backends are
  // accepted as they are.
  if (backend == toolchain::opencl_backend && !device.is_cpu() && !device.is_accelerator() &&
      (!is_gpu_type(device) || reports_host_unified_memory(device))) {
    const std::string vendor = device.get_info<sycl::info::device::vendor>();
    if (vendor.find("Intel") == std::string::npos) return true;
    const std::vector<std::string> fields =
        split_string(device.get_info<sycl::info::device::driver_version>(), '.');
    // A missing field converts like an empty one.
    const int a = parse_decimal_int(fields.size() > 2 ? fields[2] : std::string());
    const int b = parse_decimal_int(fields.size() > 3 ? fields[3] : std::string());
    return a > 101 || (a == 101 && b > 4312);
  }
  return true;
}

// The const_casts are sound because the borrowed struct is only read: the DeviceRecord constructor
// duplicates each text before the arguments go away.
DeviceRecord record_of(DeviceType type, const std::string& backend, const std::string& vendor,
                       const std::string& name, const std::string& vendor_id, bool driver_outdated) {
  DeviceInfo borrowed{};
  borrowed.reserved0 = const_cast<char*>("");
  borrowed.type = type;
  borrowed.backend = const_cast<char*>(backend.c_str());
  borrowed.vendor = const_cast<char*>(vendor.c_str());
  borrowed.name = const_cast<char*>(name.c_str());
  borrowed.vendor_id = const_cast<char*>(vendor_id.c_str());
  borrowed.driver_outdated = driver_outdated;
  return DeviceRecord(borrowed);
}

// On false, out is left untouched. An unknown type word is not an error here; it gives
// DeviceType::Unknown.
bool parse_device_key(std::string_view key, DeviceRecord& out) {
  const std::vector<std::string> tokens = split_string(key, '/');
  if (tokens.size() < 5) return false;
  out = record_of(parse_device_type(tokens[0]), tokens[1], tokens[2], tokens[3], tokens[4], false);
  return true;
}

namespace {
// Null equals only null, not an empty text.
bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}
}  // namespace

// driver_outdated is left out of the comparison because a parsed key always carries false there.
// CreateSyclQueue checks the flag after a match.
bool device_record_matches(const DeviceInfo& device, const DeviceInfo& key) {
  return same_text(device.reserved0, key.reserved0) && same_text(device.backend, key.backend) &&
         same_text(device.vendor, key.vendor) && same_text(device.name, key.name) &&
         same_text(device.vendor_id, key.vendor_id) && device.reserved48 == key.reserved48 &&
         device.type == key.type;
}

std::string device_key(const DeviceInfo& info) {
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  return std::string(device_type_word(info.type)) + "/" + text(info.backend) + "/" + text(info.vendor) + "/" +
         text(info.name) + "/" + text(info.vendor_id);
}

// Cheap checks that run no kernel. The memory floor is 1 << 30 = 1073741824 bytes, and a device
// with exactly that much passes.
bool is_device_usable(const sycl::device& device) {
  if (!device.get_info<sycl::info::device::is_available>()) return false;
  if (device.get_info<sycl::info::device::global_mem_size>() < (1ull << 30)) return false;
  if (toolchain::backend_of(device) != toolchain::level_zero_backend) {
    const auto capabilities = device.get_info<sycl::info::device::execution_capabilities>();
    bool runs_kernels = false;
    for (auto capability : capabilities)
      if (capability == sycl::info::execution_capability::exec_kernel) runs_kernels = true;
    if (!runs_kernels) return false;
  }
  return device.has(sycl::aspect::usm_device_allocations);
}

// The inner scope matters: destroying buffer_c waits for the kernel and writes the result to c, so
// c must not be read before the closing brace. Asynchronous errors go to the given handler.
std::int32_t compute_one_plus_two(const sycl::device& device, const sycl::async_handler& handler) {
  sycl::queue queue(device, handler);
  std::int32_t a = 1, b = 2, c = 0;
  {
    sycl::buffer<std::int32_t, 1> buffer_a(&a, sycl::range<1>(1));
    sycl::buffer<std::int32_t, 1> buffer_b(&b, sycl::range<1>(1));
    sycl::buffer<std::int32_t, 1> buffer_c(&c, sycl::range<1>(1));
    queue.submit([&](sycl::handler& h) {
      sycl::accessor in_a(buffer_a, h, sycl::read_only);
      sycl::accessor in_b(buffer_b, h, sycl::read_only);
      sycl::accessor out_c(buffer_c, h, sycl::write_only);
      h.parallel_for(sycl::range<1>(1), [=](sycl::id<1> i) { out_c[i] = in_a[i] + in_b[i]; });
    });
  }  // c, b, a released in that order: c is copied back
  queue.wait_and_throw();
  return c;
}

namespace {

constexpr std::size_t device_array_header = sizeof(std::uint64_t);
// The first record starts right after the header, so the header size must be a multiple of the
// record alignment.
static_assert(device_array_header % alignof(DeviceInfo) == 0, "records stay aligned");

}  // namespace

// Nothing can throw once the block is allocated, so it cannot leak. On bad_alloc the records still
// own their texts; on success they are left empty.
DeviceInfo* hand_out_device_array(std::vector<DeviceRecord>& records) {
  const std::size_t count = records.size();
  void* block = std::malloc(device_array_header + count * sizeof(DeviceInfo));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::uint64_t*>(block) = count;
  auto* array = reinterpret_cast<DeviceInfo*>(static_cast<char*>(block) + device_array_header);
  for (std::size_t i = 0; i < count; ++i) records[i].release_into(array[i]);
  return array;
}

void free_device_array(DeviceInfo* devices) noexcept {
  if (devices == nullptr) return;
  // Valid only for a pointer from hand_out_device_array, since the count is read from the header
  // before it.
  char* block = reinterpret_cast<char*>(devices) - device_array_header;
  const std::uint64_t count = *reinterpret_cast<std::uint64_t*>(block);
  for (std::uint64_t i = 0; i < count; ++i) free_device_info_texts(devices[i]);
  std::free(block);
}

DeviceInfo* describe_queue_device(void* queue, const HostCallbacks& table,
                                  DeviceRecord (*describe)(const sycl::device&)) noexcept {
  if (queue == nullptr) {
    refuse(table, "Error: queue must not be null");
    return nullptr;
  }
  // The outer try catches what the reports in the inner handlers may throw; escaping a noexcept
  // function would end the process.
  try {
    try {
      DeviceRecord record = describe(static_cast<sycl::queue*>(queue)->get_device());
      auto* info = static_cast<DeviceInfo*>(std::calloc(1, sizeof(DeviceInfo)));
      if (info == nullptr) throw std::bad_alloc();
      // The texts move only after the allocation succeeded; until then the record's destructor
      // frees them.
      record.release_into(*info);
      return info;
    } catch (const std::exception& e) {
      report_error(table, "Exception caught while getting device info: ");
      report_error(table, e.what());
    } catch (...) {
      report_error(table, "Unknown exception caught while getting device info");
    }
  } catch (...) {
  }
  return nullptr;
}

void free_device_info(DeviceInfo* info) noexcept {
  if (info == nullptr) return;
  free_device_info_texts(*info);
  std::free(info);
}

// Only an exception earns the second attempt; a wrong sum returns false at once. The empty handler
// drops asynchronous errors, so these show up only through the result.
bool test_device(const sycl::device& device) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      return compute_one_plus_two(device, [](sycl::exception_list) {}) == 3;
    } catch (...) {
      // A first failure may be transient; the second one decides.
    }
  }
  return false;
}
