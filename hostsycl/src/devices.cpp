// Device and platform registry, the host CPU description, the HOSTSYCL_DEVICES
// parser and the device-side fault injection.

#include <cpuid.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "internal.hpp"

namespace hostsycl::detail {
namespace {

// Strips blanks, tabs and line ends from both ends only, so inner spaces in a device name survive.
// A string of nothing but whitespace becomes empty, which the list parsers rely on to skip blank
// entries.
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// CPUID leaf 0 spreads the twelve vendor characters over EBX, EDX, ECX in that order, not
// alphabetically: "Genu", "ineI", "ntel" gives "GenuineIntel". An empty result means the leaf
// could not be read.
std::string cpu_vendor_string() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return {};
  // One byte more than the twelve characters, zeroed so that the array ends in a terminator when
  // it is returned as a string.
  char v[13] = {};
  std::memcpy(v, &b, 4);
  std::memcpy(v + 4, &d, 4);
  std::memcpy(v + 8, &c, 4);
  return v;
}

// Leaf 0x80000000 reports the highest extended leaf in EAX. The name needs 0x80000002 to
// 0x80000004, so a lower maximum yields an empty string and the caller picks its own fallback
// name.
std::string cpu_brand_string() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return {};
  char brand[49] = {};
  // Each leaf yields 16 characters in EAX, EBX, ECX, EDX order; three leaves fill 48 bytes and the
  // 49th stays zero as terminator.
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
    std::memcpy(brand + leaf * 16 + 0, &a, 4);
    std::memcpy(brand + leaf * 16 + 4, &b, 4);
    std::memcpy(brand + leaf * 16 + 8, &c, 4);
    std::memcpy(brand + leaf * 16 + 12, &d, 4);
  }
  return trim(brand);
}

// Total physical memory in bytes, not the free part. If sysconf cannot answer (it returns -1), 8
// GiB is assumed, so the native device never reports zero memory.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{8} << 30;
  // Both factors are widened before multiplying so the product is computed in 64 bits even where
  // long is 32 bits wide.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// The name also serves as half of the grouping key in install_locked. An explicit platform_name
// wins. For OpenCL the vendor is part of the name, so devices of two vendors land on two
// platforms, while the CUDA, HIP and Level Zero names are fixed and gather all their devices on
// one.
std::string default_platform_name(const device_description& d) {
  if (!d.platform_name.empty()) return d.platform_name;
  switch (d.backend) {
    case sycl::backend::opencl: return d.vendor + " OpenCL";
    case sycl::backend::ext_oneapi_level_zero: return "Intel(R) Level-Zero";
    case sycl::backend::ext_oneapi_cuda: return "NVIDIA CUDA BACKEND";
    case sycl::backend::ext_oneapi_hip: return "AMD HIP BACKEND";
    case sycl::backend::ext_oneapi_native_cpu: return "Host CPU";
    default: return "Host";
  }
}

// Process-wide state, guarded by mutex. Functions ending in _locked expect the caller to hold it
// already. startup keeps the descriptions from first use so that restore_default_devices can
// rebuild from them after any number of replacements.
struct registry {
  std::mutex mutex;
  bool initialised = false;
  std::vector<device_description> startup;
  std::vector<std::shared_ptr<platform_impl>> platforms;  // current list
  // Every platform ever listed stays alive, so handles of old lists stay valid.
  std::vector<std::shared_ptr<platform_impl>> retired;
};

// The function-local static makes construction thread-safe and delays it to first use, so calls
// made during static initialisation of other units work too.
registry& reg() {
  static auto* r = new registry;  // never destroyed: handles may outlive statics
  return *r;
}

// Replaces the current list. The old platforms move to retired first, because a device only refers
// back to its platform and does not keep it alive. Every call creates new device objects, even for
// identical descriptions, so byte counts and injected faults do not carry over. Memory held by
// retired lists grows with each call.
void install_locked(registry& r, const std::vector<device_description>& list) {
  for (auto& p : r.platforms) r.retired.push_back(p);
  r.platforms.clear();
  for (const auto& desc : list) {
    const std::string pname = default_platform_name(desc);
    std::shared_ptr<platform_impl> plat;
    // Devices with equal backend and platform name share a platform, and platforms keep the order
    // of first appearance. Descriptions A (CUDA), B (OpenCL), C (CUDA) give the platforms {A, C}
    // and {B}, so C is listed before B.
    for (auto& p : r.platforms)
      if (p->info.backend == desc.backend && p->info.name == pname) plat = p;
    if (!plat) {
      plat = std::make_shared<platform_impl>();
      // Vendor and version come from the first device of the group; later members do not change
      // them.
      plat->info.name = pname;
      plat->info.vendor = desc.vendor;
      plat->info.version = desc.driver_version;
      plat->info.backend = desc.backend;
      r.platforms.push_back(plat);
    }
    auto dev = std::make_shared<device_impl>();
    dev->desc = desc;
    dev->platform = plat;
    // Decided by the device type alone; host_unified_memory is not consulted, so an entry with
    // unified=1 on a gpu still counts as separate memory.
    dev->separate_memory = desc.type != sycl::info::device_type::cpu;
    plat->devices.push_back(dev);
  }
}

// Runs its body once per process, so later changes to the environment variable have no effect.
// When HOSTSYCL_DEVICES is set, its entries replace the native CPU instead of adding to it; if it
// is blank or every entry is bad, the device list is empty.
void ensure_initialised_locked(registry& r) {
  if (r.initialised) return;
  r.initialised = true;
  if (const char* env = std::getenv("HOSTSYCL_DEVICES")) {
    std::string text = env;
    std::string entry;
    // Entries are parsed one by one so that one bad entry does not hide the rest.
    std::size_t start = 0;
    // The bound is inclusive so the loop also ends cleanly on a trailing bar: for "a|" the second
    // round starts at 2, finds an empty entry, and start becomes 3. After the last entry start is
    // always size + 1.
    while (start <= text.size()) {
      std::size_t bar = text.find('|', start);
      if (bar == std::string::npos) bar = text.size();
      entry = trim(text.substr(start, bar - start));
      if (!entry.empty()) {
        try {
          auto parsed = parse_device_list(entry);
          r.startup.insert(r.startup.end(), parsed.begin(), parsed.end());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "hostsycl: HOSTSYCL_DEVICES entry skipped: %s\n", e.what());
        }
      }
      start = bar + 1;
    }
  } else {
    r.startup.push_back(native_cpu_description());
  }
  install_locked(r, r.startup);
}

// Returns a copy of the list, so callers iterate without holding the lock, and a concurrent
// set_devices cannot change or free what they are walking through.
std::vector<std::shared_ptr<platform_impl>> current_platforms() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  ensure_initialised_locked(r);
  return r.platforms;
}

// Exact, case-sensitive match on either the short or the ext_oneapi_ spelling. An unknown name
// throws, which costs the whole entry during start-up parsing.
sycl::backend parse_backend(const std::string& s) {
  static const std::map<std::string, sycl::backend> names = {
      {"opencl", sycl::backend::opencl},
      {"level_zero", sycl::backend::ext_oneapi_level_zero},
      {"ext_oneapi_level_zero", sycl::backend::ext_oneapi_level_zero},
      {"cuda", sycl::backend::ext_oneapi_cuda},
      {"ext_oneapi_cuda", sycl::backend::ext_oneapi_cuda},
      {"hip", sycl::backend::ext_oneapi_hip},
      {"ext_oneapi_hip", sycl::backend::ext_oneapi_hip},
      {"native_cpu", sycl::backend::ext_oneapi_native_cpu},
      {"ext_oneapi_native_cpu", sycl::backend::ext_oneapi_native_cpu},
  };
  auto it = names.find(s);
  if (it == names.end()) throw std::invalid_argument("unknown backend '" + s + "'");
  return it->second;
}

// Takes the aspect names as spelled in the enum, case-sensitively, and throws on anything not in
// the table.
sycl::aspect parse_aspect(const std::string& s) {
  static const std::map<std::string, sycl::aspect> names = {
      {"cpu", sycl::aspect::cpu},
      {"gpu", sycl::aspect::gpu},
      {"accelerator", sycl::aspect::accelerator},
      {"custom", sycl::aspect::custom},
      {"emulated", sycl::aspect::emulated},
      {"host_debuggable", sycl::aspect::host_debuggable},
      {"fp16", sycl::aspect::fp16},
      {"fp64", sycl::aspect::fp64},
      {"atomic64", sycl::aspect::atomic64},
      {"image", sycl::aspect::image},
      {"online_compiler", sycl::aspect::online_compiler},
      {"online_linker", sycl::aspect::online_linker},
      {"queue_profiling", sycl::aspect::queue_profiling},
      {"usm_device_allocations", sycl::aspect::usm_device_allocations},
      {"usm_host_allocations", sycl::aspect::usm_host_allocations},
      {"usm_atomic_host_allocations", sycl::aspect::usm_atomic_host_allocations},
      {"usm_shared_allocations", sycl::aspect::usm_shared_allocations},
      {"usm_atomic_shared_allocations", sycl::aspect::usm_atomic_shared_allocations},
      {"usm_system_allocations", sycl::aspect::usm_system_allocations},
  };
  auto it = names.find(s);
  if (it == names.end()) throw std::invalid_argument("unknown aspect '" + s + "'");
  return it->second;
}

// Accepts decimal, or hex after 0x or 0X, and demands that the whole string is consumed: "12ab",
// "-1", an empty string and values beyond 64 bits all throw. The parameter what only names the
// field in the message.
std::uint64_t parse_unsigned(const std::string& s, const char* what) {
  // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is
  // rejected.
  const bool hex = s.size() > 2 && (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0);
  const char* begin = s.data() + (hex ? 2 : 0);
  const char* end = s.data() + s.size();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(begin, end, v, hex ? 16 : 10);
  if (s.empty() || ec != std::errc() || p != end)
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "'");
  return v;
}

// A number with an optional K, M, G or T suffix in powers of 1024: "16G" becomes 16 * 2^30 =
// 17179869184. None of the suffix letters is a hex digit, so "0x10M" is unambiguous and means 16
// MiB. A lone "G" throws, since no digits remain.
std::uint64_t parse_size(std::string s) {
  if (s.empty()) throw std::invalid_argument("empty memory size");
  std::uint64_t scale = 1;
  switch (s.back()) {
    case 'K': case 'k': scale = std::uint64_t{1} << 10; break;
    case 'M': case 'm': scale = std::uint64_t{1} << 20; break;
    case 'G': case 'g': scale = std::uint64_t{1} << 30; break;
    case 'T': case 't': scale = std::uint64_t{1} << 40; break;
    default: break;
  }
  if (scale != 1) s.pop_back();
  const std::uint64_t v = parse_unsigned(s, "memory size");
  // Dividing the limit avoids doing the multiplication that might wrap. With T the largest
  // accepted number is 2^24 - 1.
  if (v > UINT64_MAX / scale) throw std::invalid_argument("memory size overflows");
  return v * scale;
}

bool parse_flag(const std::string& s) {
  if (s == "1" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "no") return false;
  throw std::invalid_argument("bad flag '" + s + "'");
}

// Always returns at least one field and keeps empty ones: "a,,b" gives three fields and an empty
// string gives one. Callers decide whether an empty field is skipped or an error.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    out.push_back(trim(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Baseline for emulated and parsed devices: one aspect for the type plus USM and 64-bit atomics.
// fp64 is not among them, so a parsed device has it only when its aspects key names it.
std::vector<sycl::aspect> default_aspects(sycl::info::device_type type) {
  std::vector<sycl::aspect> a;
  switch (type) {
    case sycl::info::device_type::cpu: a.push_back(sycl::aspect::cpu); break;
    case sycl::info::device_type::gpu: a.push_back(sycl::aspect::gpu); break;
    case sycl::info::device_type::accelerator: a.push_back(sycl::aspect::accelerator); break;
    default: break;
  }
  a.insert(a.end(), {sycl::aspect::usm_device_allocations, sycl::aspect::usm_host_allocations,
                     sycl::aspect::usm_shared_allocations, sycl::aspect::atomic64});
  return a;
}

}  // namespace

// Decides whether this allocation must fail, and uses up one count in doing so. A failure count is
// served first: with 2, two calls fail. After that allocations_before_failure applies: with 2, two
// calls succeed while it drops to 0, and from then on every call fails. A negative value switches
// that limit off.
bool device_impl::take_allocation_fault() {
  // Devices without faults skip the mutex altogether. Relaxed order is enough because the fault
  // data itself is read only under the lock.
  if (!any_fault.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(fault_mutex);
  if (faults.allocation_failures == always) return true;
  if (faults.allocation_failures > 0) {
    --faults.allocation_failures;
    return true;
  }
  if (faults.allocations_before_failure == 0) return true;
  if (faults.allocations_before_failure > 0) --faults.allocations_before_failure;
  return false;
}

// Books bytes against the device's global memory and returns false instead of throwing. The fault
// check comes first, so even a request that is too large uses up an injected count.
bool device_impl::reserve(std::uint64_t bytes) {
  if (take_allocation_fault()) return false;
  std::uint64_t used = bytes_in_use.load();
  do {
    // Testing bytes first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 100 in total and 60 used, a request for 50 fails because 60 > 100 - 50. When
    // the exchange loses to another thread it reloads used, and the limit is tested again.
    if (bytes > desc.global_mem_size || used > desc.global_mem_size - bytes) return false;
  } while (!bytes_in_use.compare_exchange_weak(used, used + bytes));
  return true;
}

// Locks the device's back-reference. It stays valid after a list is replaced because the registry
// retains old platforms.
std::shared_ptr<platform_impl> platform_of(const device_impl& d) { return d.platform.lock(); }

// One context per platform, created on first request and covering all its devices, so two devices
// of the same platform get the same context. The mutex keeps two first callers from each creating
// one.
std::shared_ptr<context_impl> default_context(const std::shared_ptr<device_impl>& d) {
  auto plat = platform_of(*d);
  std::lock_guard<std::mutex> lock(plat->context_mutex);
  if (!plat->default_context) {
    auto ctx = std::make_shared<context_impl>();
    ctx->platform = plat;
    ctx->devices = plat->devices;
    plat->default_context = ctx;
  }
  return plat->default_context;
}

// Both overloads return references into the implementation object, so the result must not outlive
// it. They are plain reads, and injected query faults do not affect them.
const device_description& describe(const device_impl& d) noexcept { return d.desc; }
const platform_info& describe(const platform_impl& p) noexcept { return p.info; }

// Throws if a fault is set for this query or for all queries, and otherwise returns without
// effect. Unlike allocation failures, query faults are not counted down; they last until
// clear_faults.
void check_query(const device_impl& cd, device_query q) {
  // The cast is needed to lock the mutex through a const device; no fault data is modified here.
  auto& d = const_cast<device_impl&>(cd);
  if (!d.any_fault.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(d.fault_mutex);
  const bool fails = d.faults.all_queries ||
                     std::find(d.faults.queries.begin(), d.faults.queries.end(), q) != d.faults.queries.end();
  if (fails)
    throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "device query failed (injected fault)");
}

}  // namespace hostsycl::detail

namespace hostsycl {
using namespace hostsycl::detail;

// Describes the real machine, and is the start-up device when HOSTSYCL_DEVICES is unset. The raw
// CPUID vendor is mapped to a display name and PCI vendor id; any other vendor keeps its raw
// string and gets id 0.
device_description native_cpu_description() {
  device_description d;
  d.type = sycl::info::device_type::cpu;
  d.backend = sycl::backend::ext_oneapi_native_cpu;
  const std::string raw_vendor = cpu_vendor_string();
  if (raw_vendor == "GenuineIntel") {
    d.vendor = "Intel(R) Corporation";
    d.vendor_id = 0x8086;
  } else if (raw_vendor == "AuthenticAMD") {
    d.vendor = "Advanced Micro Devices, Inc.";
    d.vendor_id = 0x1022;
  } else {
    d.vendor = raw_vendor;
    d.vendor_id = 0;
  }
  d.name = cpu_brand_string();
  if (d.name.empty()) d.name = "Host CPU";
  d.driver_version = "2026.1";
  d.global_mem_size = physical_memory();
  d.host_unified_memory = true;
  d.available = true;
  d.aspects = {sycl::aspect::cpu, sycl::aspect::usm_device_allocations, sycl::aspect::usm_host_allocations,
               sycl::aspect::usm_shared_allocations, sycl::aspect::fp64, sycl::aspect::atomic64};
  d.sub_group_sizes = {4, 8, 16, 32, 64};
  d.max_work_group_size = 8192;
  d.exec_kernel = true;
  // omp_get_num_procs is clamped to at least 1 so the device never reports zero compute units.
  d.max_compute_units = static_cast<std::uint32_t>(std::max(1, omp_get_num_procs()));
  d.local_mem_size = 256 * 1024;
  return d;
}

// Builds a description only; nothing is listed until it is passed to set_devices. The backend
// selects vendor, id and sub-group sizes, and every backend other than CUDA and HIP gets the Intel
// values.
device_description emulated_gpu_description(std::string name, sycl::backend backend, std::uint64_t global_mem_size) {
  device_description d;
  d.type = sycl::info::device_type::gpu;
  d.backend = backend;
  switch (backend) {
    case sycl::backend::ext_oneapi_cuda:
      d.vendor = "NVIDIA Corporation";
      d.vendor_id = 0x10de;
      d.sub_group_sizes = {32};
      break;
    case sycl::backend::ext_oneapi_hip:
      d.vendor = "AMD Corporation";
      d.vendor_id = 0x1002;
      d.sub_group_sizes = {32, 64};
      d.architecture = "gfx1030";
      break;
    default:
      d.vendor = "Intel(R) Corporation";
      d.vendor_id = 0x8086;
      d.sub_group_sizes = {8, 16, 32};
      break;
  }
  d.name = std::move(name);
  d.driver_version = "1.3.26241";
  d.global_mem_size = global_mem_size;
  d.host_unified_memory = false;
  d.available = true;
  d.aspects = default_aspects(d.type);
  d.max_work_group_size = 1024;
  d.exec_kernel = true;
  d.max_compute_units = 32;
  d.local_mem_size = 64 * 1024;
  return d;
}

// Entries are separated by bars, fields by semicolons: type, backend, vendor, name, vendor id,
// driver version, memory, then optional key=value pairs, as in
// "gpu;cuda;V;N;0x10de;1.0;16G;sg=16,32". The first bad entry throws and discards the whole
// result, which is why start-up parsing passes one entry at a time. Blank entries are skipped.
std::vector<device_description> parse_device_list(const std::string& text) {
  std::vector<device_description> out;
  for (const std::string& entry : split(text, '|')) {
    if (entry.empty()) continue;
    const auto f = split(entry, ';');
    if (f.size() < 7) throw std::invalid_argument("device entry needs 7 fields: '" + entry + "'");
    device_description d;
    if (f[0] == "cpu") d.type = sycl::info::device_type::cpu;
    else if (f[0] == "gpu") d.type = sycl::info::device_type::gpu;
    else if (f[0] == "accelerator") d.type = sycl::info::device_type::accelerator;
    else throw std::invalid_argument("unknown device type '" + f[0] + "'");
    d.backend = parse_backend(f[1]);
    d.vendor = f[2];
    d.name = f[3];
    // Parsed as 64 bits and range-checked before narrowing, so an oversized id is reported rather
    // than cut off.
    const std::uint64_t vid = parse_unsigned(f[4], "vendor id");
    if (vid > UINT32_MAX) throw std::invalid_argument("vendor id out of range");
    d.vendor_id = static_cast<std::uint32_t>(vid);
    d.driver_version = f[5];
    d.global_mem_size = parse_size(f[6]);
    // These defaults depend on the type and must be set before the key loop, which may override
    // them.
    d.host_unified_memory = d.type == sycl::info::device_type::cpu;
    d.aspects = default_aspects(d.type);
    d.max_work_group_size = d.type == sycl::info::device_type::cpu ? 8192 : 1024;
    d.max_compute_units = d.type == sycl::info::device_type::cpu
                              ? static_cast<std::uint32_t>(std::max(1, omp_get_num_procs()))
                              : 32;
    // Keys apply from left to right, so a repeated key keeps its last value. A trailing semicolon
    // produces an empty field and is rejected for lacking an equals sign.
    for (std::size_t i = 7; i < f.size(); ++i) {
      const auto eq = f[i].find('=');
      if (eq == std::string::npos) throw std::invalid_argument("expected key=value, got '" + f[i] + "'");
      // Splits at the first equals sign, so a value may contain more of them. Spaces around it are
      // not removed: "wg = 64" yields the key "wg " and is refused as unknown.
      const std::string key = f[i].substr(0, eq), value = f[i].substr(eq + 1);
      if (key == "arch") d.architecture = value;
      else if (key == "unified") d.host_unified_memory = parse_flag(value);
      else if (key == "available") d.available = parse_flag(value);
      else if (key == "exec_kernel") d.exec_kernel = parse_flag(value);
      else if (key == "wg") d.max_work_group_size = parse_unsigned(value, "work-group size");
      else if (key == "cu") d.max_compute_units = static_cast<std::uint32_t>(parse_unsigned(value, "compute units"));
      else if (key == "local") d.local_mem_size = parse_size(value);
      else if (key == "platform") d.platform_name = value;
      else if (key == "sg") {
        // The listed sizes replace the defaults. An empty value throws, because split still
        // returns one empty field and that is not a number.
        d.sub_group_sizes.clear();
        for (const auto& s : split(value, ',')) d.sub_group_sizes.push_back(parse_unsigned(s, "sub-group size"));
      } else if (key == "aspects") {
        // Replaces the default aspects rather than adding to them, so a gpu entry must name gpu
        // again to keep it. Empty items are skipped, and "aspects=" therefore leaves the device
        // with none.
        d.aspects.clear();
        for (const auto& s : split(value, ','))
          if (!s.empty()) d.aspects.push_back(parse_aspect(s));
      } else {
        throw std::invalid_argument("unknown key '" + key + "'");
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Handles obtained earlier keep pointing at the old devices; only new lookups see the new list.
void set_devices(const std::vector<device_description>& devices) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Initialising first is essential: otherwise the first later lookup would run it and overwrite
  // the list installed here, and the start-up list must be on record for restore_default_devices.
  ensure_initialised_locked(r);
  install_locked(r, devices);
}

// Rebuilds the start-up list from its descriptions as new device objects, so handles from before
// set_devices do not become current again.
void restore_default_devices() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  ensure_initialised_locked(r);
  install_locked(r, r.startup);
}

std::uint64_t device_bytes_in_use(const sycl::device& dev) { return dev.impl()->bytes_in_use.load(); }
bool has_separate_memory(const sycl::device& dev) { return dev.impl()->separate_memory; }

namespace {
// Common path for the fault setters below. The edit and the flag are made under the same mutex, so
// a thread that sees any_fault waits for the lock and then finds the finished edit. The flag is
// set even when the edit turns a fault off, as break_kernels(dev, false) does; that only costs
// readers the lock.
template <typename F>
void edit_faults(const sycl::device& dev, F&& f) {
  device_impl& d = *dev.impl();
  std::lock_guard<std::mutex> lock(d.fault_mutex);
  f(d.faults);
  d.any_fault.store(true);
}
}  // namespace

void fail_info_queries(const sycl::device& dev) {
  edit_faults(dev, [](device_faults& f) { f.all_queries = true; });
}
// Adds to the faults already set. Naming the same query twice leaves a duplicate, which makes no
// difference because check_query only searches for a match.
void fail_info_query(const sycl::device& dev, device_query query) {
  edit_faults(dev, [&](device_faults& f) {
    if (query == device_query::all) f.all_queries = true;
    else f.queries.push_back(query);
  });
}
void fail_queue_creation(const sycl::device& dev, int times) {
  edit_faults(dev, [&](device_faults& f) { f.queue_failures = times; });
}
void break_kernels(const sycl::device& dev, bool broken) {
  edit_faults(dev, [&](device_faults& f) { f.kernels_broken = broken; });
}
// Overwrites the remaining count instead of adding to it. A pending fail_allocations_after limit
// is kept and takes effect once these failures are used up.
void fail_allocations(const sycl::device& dev, int times) {
  edit_faults(dev, [&](device_faults& f) { f.allocation_failures = times; });
}
void fail_allocations_after(const sycl::device& dev, int successes) {
  // Negative input is clamped to 0, meaning fail from the next allocation on, because
  // take_allocation_fault reads a negative value as no limit.
  edit_faults(dev, [&](device_faults& f) { f.allocations_before_failure = successes < 0 ? 0 : successes; });
}
void fail_next_kernel_submission(const sycl::device& dev, sycl::errc code, const std::string& message, int times) {
  edit_faults(dev, [&](device_faults& f) {
    f.submission_failures = times;
    f.submission_code = code;
    f.submission_message = message;
  });
}
// Resets every fault to its default and reopens the lock-free path. Bytes in use are left alone,
// since they count real reservations.
void clear_faults(const sycl::device& dev) {
  device_impl& d = *dev.impl();
  std::lock_guard<std::mutex> lock(d.fault_mutex);
  d.faults = device_faults{};
  d.any_fault.store(false);
}

}  // namespace hostsycl

// --- sycl::device / sycl::platform --------------------------------------------
namespace sycl {
using hostsycl::detail::device_query;

device::device() : device(default_selector_v) {}

// Returns the device with the highest non-negative score. Starting at -1 lets a score of 0 win,
// and the strict comparison gives ties to the device listed first: scores 5, 5, -1 pick the first.
// If every score is negative, or there are no devices, it throws.
device device::select(const std::function<int(const device&)>& selector) {
  const device* best = nullptr;
  int best_score = -1;
  // The list must be held in a local variable, as best points into it until the return copies the
  // device.
  const std::vector<device> all = get_devices();
  for (const device& d : all) {
    const int score = selector(d);
    if (score >= 0 && score > best_score) {
      best = &d;
      best_score = score;
    }
  }
  if (!best) throw exception(make_error_code(errc::runtime), "No device of requested type available.");
  return *best;
}

bool device::is_cpu() const { return get_info<info::device::device_type>() == info::device_type::cpu; }
bool device::is_gpu() const { return get_info<info::device::device_type>() == info::device_type::gpu; }
bool device::is_accelerator() const {
  return get_info<info::device::device_type>() == info::device_type::accelerator;
}
platform device::get_platform() const { return platform(hostsycl::detail::platform_of(*impl_)); }
// Reads the description directly instead of calling get_info, in keeping with noexcept.
backend device::get_backend() const noexcept { return impl_->desc.backend; }
bool device::has(aspect asp) const {
  const auto aspects = get_info<info::device::aspects>();
  return std::find(aspects.begin(), aspects.end(), asp) != aspects.end();
}

// Lists devices platform by platform, which can differ from the order of the descriptions. The
// handles come from one snapshot of the registry, and no match gives an empty vector, not an
// error.
std::vector<device> device::get_devices(info::device_type type) {
  std::vector<device> out;
  for (const auto& p : hostsycl::detail::current_platforms())
    for (const auto& d : p->devices)
      if (type == info::device_type::all || d->desc.type == type) out.emplace_back(d);
  return out;
}

platform::platform() : platform(default_selector_v) {}
backend platform::get_backend() const noexcept { return impl_->info.backend; }
std::vector<device> platform::get_devices(info::device_type type) const {
  std::vector<device> out;
  for (const auto& d : impl_->devices)
    if (type == info::device_type::all || d->desc.type == type) out.emplace_back(d);
  return out;
}
// True only if every device of the platform has the aspect; the first one without it ends the
// search.
bool platform::has(aspect asp) const {
  for (const auto& d : impl_->devices)
    if (!device(d).has(asp)) return false;
  return true;
}
std::vector<platform> platform::get_platforms() {
  std::vector<platform> out;
  for (const auto& p : hostsycl::detail::current_platforms()) out.emplace_back(p);
  return out;
}

}  // namespace sycl
