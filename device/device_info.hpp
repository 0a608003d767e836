// Device records, device keys and the device checks of the device exports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sycl/sycl.hpp>

#include "device/device_selection.hpp"
#include "vantor/device_types.h"

// A DeviceInfo that owns its texts: copies duplicate them, destruction frees
// them with free().
class DeviceRecord {
 public:
  DeviceRecord();
  explicit DeviceRecord(const DeviceInfo& borrowed);  // duplicates the texts
  DeviceRecord(const DeviceRecord& other);
  DeviceRecord(DeviceRecord&& other) noexcept;
  DeviceRecord& operator=(DeviceRecord other) noexcept;
  ~DeviceRecord();

  const DeviceInfo& get() const { return info_; }
  DeviceInfo& get() { return info_; }
  // Hands the texts over to `target` (which must hold none).
  void release_into(DeviceInfo& target) noexcept;

 private:
  DeviceInfo info_;
};

// strdup that treats null as null and turns exhaustion into bad_alloc.
char* duplicate_text(const char* text);
void free_device_info_texts(DeviceInfo& info) noexcept;

// A record of the five key fields (reserved0 empty, reserved48 clear); the
// texts are copied.
DeviceRecord record_of(DeviceType type, const std::string& backend, const std::string& vendor,
                       const std::string& name, const std::string& vendor_id, bool driver_outdated);
bool is_gpu_type(const sycl::device& device);
// The oneAPI build's driver rule (Level Zero and Intel OpenCL versions).
bool is_driver_supported(const sycl::device& device);
bool reports_host_unified_memory(const sycl::device& device);

// Decimal text to int with the standard conversion's rules (leading blanks,
// optional sign, digits up to the first other character). Throws
// std::invalid_argument("invalid stoi argument") or
// std::out_of_range("stoi argument out of range").
int parse_decimal_int(const std::string& text);

std::vector<std::string> split_string(std::string_view text, char delimiter);

// Type-word hash: h = 5385; h = h * 33 + (signed char)c, modulo 2^32.
std::uint32_t type_word_hash(std::string_view text);
DeviceType parse_device_type(std::string_view text);
const char* device_type_word(DeviceType type);

// The key record of a device key (type parsed, five fields, extra ignored);
// false when the key has fewer than five fields.
bool parse_device_key(std::string_view key, DeviceRecord& out);
bool device_record_matches(const DeviceInfo& device, const DeviceInfo& key);
// The key text of a record (what a host builds).
std::string device_key(const DeviceInfo& info);

bool is_device_usable(const sycl::device& device);
bool test_device(const sycl::device& device);
// One attempt of the self-test: 1 + 2 in a kernel on a new queue of the
// device with the given handler; throws what the device raises.
std::int32_t compute_one_plus_two(const sycl::device& device, const sycl::async_handler& handler);

// The counted array of GetDevices: the records' texts move into one block
// whose 8 bytes before the first record hold the count (non-null even for no
// record); free_device_array releases block and texts (null: nothing).
DeviceInfo* hand_out_device_array(std::vector<DeviceRecord>& records);
void free_device_array(DeviceInfo* devices) noexcept;
// GetDeviceInfo: a heap record of the queue's device made by `describe`, or
// null (for a null queue after its refusal line, else after the error's
// messages, both to `table`); free_device_info releases it (null: nothing).
DeviceInfo* describe_queue_device(void* queue, const HostCallbacks& table,
                                  DeviceRecord (*describe)(const sycl::device&)) noexcept;
void free_device_info(DeviceInfo* info) noexcept;
