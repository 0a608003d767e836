// The library as a host sees it: only the public header and dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "device/callbacks.hpp"  // only for the expected brand string
#include "support/recording_callbacks.hpp"
#include "vantor/device.h"

namespace {

// Loads the built library at run time and drives it through its C entry points, as a host program
// would. The LibraryHost fixture opens it once for the suite and keeps the entry points in static
// pointers, which its tests use to list devices, open a queue by key, query it and free the
// results. The plain tests parse the ELF section tables from the file itself, to compare the
// exported names with a fixed list and to see what a copied library asks of the loader before it
// is opened.
class LibraryHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW binds all symbols at once, so an unresolved one fails here and not in a later call;
    // RTLD_LOCAL keeps the library's names from satisfying other libraries.
    handle = dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    get_devices = reinterpret_cast<decltype(get_devices)>(dlsym(handle, "GetDevices"));
    free_devices = reinterpret_cast<decltype(free_devices)>(dlsym(handle, "FreeDevices"));
    create_queue = reinterpret_cast<decltype(create_queue)>(dlsym(handle, "CreateSyclQueue"));
    destroy_queue = reinterpret_cast<decltype(destroy_queue)>(dlsym(handle, "DestroySyclQueue"));
    get_device_info = reinterpret_cast<decltype(get_device_info)>(dlsym(handle, "GetDeviceInfo"));
    free_device_info = reinterpret_cast<decltype(free_device_info)>(dlsym(handle, "FreeDeviceInfo"));
  }
  static void TearDownTestSuite() {
    if (handle != nullptr) dlclose(handle);
  }

  // Static because googletest builds a new fixture object for each test; only the class carries
  // the handle from one test to the next.
  static inline void* handle = nullptr;
  static inline void (*get_devices)(DeviceInfo**, int32_t*) = nullptr;
  static inline void (*free_devices)(DeviceInfo*) = nullptr;
  static inline void* (*create_queue)(const char*, const HostCallbacks*) = nullptr;
  static inline void (*destroy_queue)(void*) = nullptr;
  static inline DeviceInfo* (*get_device_info)(void*) = nullptr;
  static inline void (*free_device_info)(DeviceInfo*) = nullptr;
};

// Five fields parted by slashes, in the form CreateSyclQueue accepts. The type's number is the
// index into words, so their order must follow DeviceType and the value must lie in 0 to 5.
std::string key_of(const DeviceInfo& d) {
  const char* words[] = {"Unknown", "Cpu", "CpuAccelerated", "GpuIntegrated", "GpuDiscrete", "Accelerator"};
  return std::string(words[static_cast<int>(d.type)]) + "/" + d.backend + "/" + d.vendor + "/" + d.name + "/" +
         d.vendor_id;
}

TEST_F(LibraryHost, ExportsAreVisible) {
  for (auto* symbol : {reinterpret_cast<void*>(get_devices), reinterpret_cast<void*>(free_devices),
                       reinterpret_cast<void*>(create_queue), reinterpret_cast<void*>(destroy_queue),
                       reinterpret_cast<void*>(get_device_info), reinterpret_cast<void*>(free_device_info)})
    EXPECT_NE(symbol, nullptr);
  // Internals stay hidden.
  EXPECT_EQ(dlsym(handle, "_Z12test_deviceRKN4sycl6deviceE"), nullptr);
}

TEST_F(LibraryHost, ListsCpuOpensItByKeyAndByWord) {
  DeviceInfo* devices = nullptr;
  // Starting at -1 makes the check below fail if the call leaves the count alone.
  int32_t count = -1;
  get_devices(&devices, &count);
  ASSERT_NE(devices, nullptr);
  ASSERT_GE(count, 1);

  const DeviceInfo* cpu = nullptr;
  for (int i = 0; i < count; ++i)
    if (devices[i].type == DeviceType::Cpu) cpu = &devices[i];
  ASSERT_NE(cpu, nullptr);
  EXPECT_STREQ(cpu->reserved0, "");
  EXPECT_STREQ(cpu->backend, "Native");
  // The processor's brand string, as CPUID gives it (without padding blanks).
  std::string brand = cpu_brand_string();
  // A string of blanks alone ends up empty: npos as the count erases everything, and npos + 1
  // wraps to 0 in the next line.
  brand.erase(0, brand.find_first_not_of(' '));
  brand.erase(brand.find_last_not_of(' ') + 1);
  EXPECT_EQ(std::string(cpu->name), brand);
  EXPECT_FALSE(cpu->driver_outdated);
  EXPECT_FALSE(cpu->reserved48);

  HostCallbacks table = TableA::table();
  for (const std::string& key : {key_of(*cpu), std::string("cpu")}) {
    void* queue = create_queue(key.c_str(), &table);
    ASSERT_NE(queue, nullptr) << key;
    DeviceInfo* info = get_device_info(queue);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, DeviceType::Cpu);
    EXPECT_STREQ(info->name, cpu->name);
    EXPECT_STREQ(info->vendor_id, cpu->vendor_id);
    EXPECT_NE(info->name, cpu->name);  // its own copy
    free_device_info(info);
    destroy_queue(queue);
  }
  // cpu points into this list, so the list can go only after the last comparison with it.
  free_devices(devices);
}

TEST_F(LibraryHost, WrongKeysGiveNull) {
  HostCallbacks table = TableA::table();
  // The word in the wrong letter case, an empty key, two fields, five fields that match no device,
  // and six fields.
  for (const char* key : {"CPU", "", "Cpu/Native", "Cpu/Native/x/y/z", "GpuDiscrete/Native/a/b/c/d"})
    EXPECT_EQ(create_queue(key, &table), nullptr) << key;
  EXPECT_EQ(create_queue(nullptr, &table), nullptr);
}

TEST_F(LibraryHost, NullArgumentsAreHarmless) {
  free_devices(nullptr);
  free_device_info(nullptr);
  destroy_queue(nullptr);
  EXPECT_EQ(get_device_info(nullptr), nullptr);
  get_devices(nullptr, nullptr);
}

// Names the library defines in its dynamic symbol table, read from the file
// (dlsym can only confirm names one already knows).
std::set<std::string> defined_dynamic_symbols(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  // A file that is missing or shorter than the header yields an empty set, which then fails the
  // comparison with the expected names.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    // Copied out, not cast, since the image is a plain byte array with no alignment promise for
    // the header; e_shentsize gives the distance between entries.
    std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + at, sizeof symbol);
      // Undefined entries are what the library imports, and local ones cannot be linked against;
      // the empty first entry of the table is undefined and drops out as well.
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) continue;
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

TEST(LibraryExports, OnlyTheCEntryPoints) {
  const std::set<std::string> expected = {
      "GetDevices",    "FreeDevices",       "CreateSyclQueue",       "DestroySyclQueue",
      "GetDeviceInfo", "FreeDeviceInfo",    "MedianFilter",          "ThermalSimulation",
      "ThermalShaper_Process",              "ParallelErosionSimulation",
      "MeshRasterizer_RenderMesh",          "MeshRasterizer_RenderMeshWithTriplanarDisplacement",
      "MeshRasterizer_RenderPointCloud",    "MeshRasterizer_ComputeTangentSpaceNormals",
      "Cellular3D_Render",                  "StampInstancer_Populate",
      "DebrisSimulation",                   "FlowSimulation",
      "ColorTransportSimulation",           "Shade",
      "SunLightIntegral",                   "DuneSimulation"};
  // Set equality fails on a missing name and on an extra one, so a new entry point has to be added
  // to the list.
  EXPECT_EQ(defined_dynamic_symbols(VANTOR_LIBRARY_PATH), expected);
}

// What a shared object asks of the loader: the libraries it needs and the
// run paths it searches them in, read from its dynamic section.
struct LoaderNeeds {
  std::vector<std::string> libraries;
  std::vector<std::string> run_paths;
};

LoaderNeeds loader_needs(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  LoaderNeeds needs;
  // An empty answer passes the run path and library checks; for such a file the dlopen in the test
  // is what fails.
  if (image.size() < sizeof(Elf64_Ehdr)) return needs;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](std::size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, image.data() + dynamic.sh_offset + at, sizeof entry);
      // d_val is an offset into the string table for the tags tested below; for other tags the
      // text is not read.
      const char* text = image.data() + strings.sh_offset + entry.d_un.d_val;
      if (entry.d_tag == DT_NEEDED) needs.libraries.emplace_back(text);
      if (entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) needs.run_paths.emplace_back(text);
    }
  }
  return needs;
}

// A host copies a deliverable alone to wherever it keeps its plug-ins: the
// copy must load and open a queue there, needing nothing from the build tree
// (neither the runtime as a library of its own nor a run path to find it).
TEST(Deliverables, LoadAloneFromAFolderOfTheirOwn) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that overlap in time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("vantor_alone_" + std::to_string(getpid()));
  for (const char* built : {VANTOR_LIBRARY_PATH, VANTOR_HIP_LIBRARY_PATH, VANTOR_PROBE_LIBRARY_PATH}) {
    SCOPED_TRACE(built);
    // Cleared on each round so that the copy from the round before cannot help this one to load.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path copy = folder / fs::path(built).filename();
    fs::copy_file(built, copy);

    const LoaderNeeds needs = loader_needs(copy.string());
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(needs.run_paths.empty()) << needs.run_paths.front();
    for (const std::string& library : needs.libraries) {
      EXPECT_EQ(library.find("hostsycl"), std::string::npos) << library;
    }
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto create = reinterpret_cast<void* (*)(const char*, const HostCallbacks*)>(
        dlsym(handle, "CreateSyclQueue"));
    auto destroy = reinterpret_cast<void (*)(void*)>(dlsym(handle, "DestroySyclQueue"));
    ASSERT_TRUE(create && destroy);
    // The queue must open without a table of host callbacks as well.
    void* queue = create("cpu", nullptr);
    EXPECT_NE(queue, nullptr);
    destroy(queue);
    dlclose(handle);
  }
  fs::remove_all(folder);
}

}  // namespace
