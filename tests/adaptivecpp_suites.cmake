# The HIP build compiled by AdaptiveCpp: the node suites, compiled by acpp
# against that build's engine library, run on AdaptiveCpp's CPU backend (the
# "cpu" key). Emulated devices and injected faults exist only in our host
# runtime, so the tests that need them are not registered here; the rest must
# give the same results as on our runtime.

# Tests that need emulated devices or fault injection, per folder (gtest
# patterns, ':' between them).
set(needs_emulation_resampling
    "EmulatedGpu.*")
# Differences between the runtimes still open, per folder (gtest patterns,
# ':' between them): none at present.
set(needs_emulation_thermal
    "ThermalShaperTest.FailurePartWayLeavesTheInputInPlace:ThermalShaperTest.DeviceWithOwnMemoryMatchesTheCpu:ThermalSimulationTest.AllocationFailureAnswers2WithOneMessage:ThermalSimulationTest.DeviceWithOwnMemoryMatchesTheCpu:ThermalSimulationTest.AsynchronousErrorAnswers3EvenWhenCancelled")
set(needs_emulation_parallel_erosion "")
set(needs_emulation_flow
    "FlowOnEmulatedGpu.*:FlowExports.TooManyCellsForTheParticleList")
set(needs_emulation_lighting
    "ShadeFrame.FailuresAndTheirMessages:ShadeOnEmulatedGpu.*:SunLightIntegral.ErrorsReachTheCallersTable:SunLightIntegral.DeviceWithOwnMemoryMatchesTheCpu:SunLightIntegral.FailedProbeAnswers2")
set(needs_emulation_dunes
    "DuneSimulationTest.AsynchronousErrorAnswers3WithoutTime:DuneOnEmulatedGpu.*")
set(needs_emulation_debris
    "DebrisNodeTest.DeviceFailuresAnswer3WithAMessage:DebrisNodeTest.DeviceWithItsOwnMemoryGivesTheCpuResults")
set(needs_emulation_mesh_rasterizer
    "Exports.MemoryProbeUsesEachEstimate:Exports.ReadOnlyInputsAreNeverWritten:Exports.AnnouncementPerDeviceKind:Exports.TriplanarRaisesTheNormalisedMesh:Exports.NothingVisibleOnADeviceWithItsOwnMemory:QuadOnEightByEight.RendersWithAndWithoutSupersampling:PointCloud.PointsOfAPlaneReproduceThePlane:TangentNormals.FlatHeightsUnderAFlatMeshAreFlatEverywhere:TangentNormals.UncoveredPixelsGetTheFlatNormalAndTheirCentre:Rasterizer.PerTriangleDrawsOnlyTrianglesFacingTheViewer")
set(needs_emulation_patterns "")

foreach(dir resampling thermal parallel_erosion flow lighting dunes debris mesh_rasterizer patterns)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  set(target acpp_test_${dir})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE vantor_engine_hip GTest::gtest GTest::gtest_main GTest::gmock)
  # The tests set the thread count through OpenMP, which AdaptiveCpp's CPU
  # backend runs on (clang's libomp, as that backend links it).
  target_compile_options(${target} PRIVATE -fopenmp)
  target_link_options(${target} PRIVATE -fopenmp)
  # The stand-in emulation header comes first.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/without_emulation
                             ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    VANTOR_LIBRARY_PATH="$<TARGET_FILE:Vantor.AdaptiveCpp.HIP>")
  add_dependencies(${target} Vantor.AdaptiveCpp.HIP)
  vantor_use_adaptivecpp(${target})
  set(excluded ${needs_emulation_${dir}})
  if(open_differences_${dir})
    list(APPEND excluded ${open_differences_${dir}})
  endif()
  set(filter "")
  if(excluded)
    string(REPLACE ";" ":" excluded "${excluded}")
    set(filter "-${excluded}")
  endif()
  # Concurrent processes of one executable must not share AdaptiveCpp's
  # kernel cache folder (see the script).
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh;${CMAKE_BINARY_DIR}/acpp-appdb")
  gtest_discover_tests(${target} TEST_PREFIX "adaptivecpp." TEST_FILTER "${filter}"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)
endforeach()

# Every node export on an OpenCL device (pocl's CPU device, installed with
# AdaptiveCpp), whose kernels a device compiler builds from SPIR-V, against
# the same export on the host device, bit for bit.
get_filename_component(acpp_prefix "${AdaptiveCpp_DIR}/../../.." ABSOLUTE)
add_executable(acpp_test_opencl_device ${CMAKE_CURRENT_SOURCE_DIR}/opencl_device/node_exports_test.cpp)
target_link_libraries(acpp_test_opencl_device PRIVATE vantor_engine_hip GTest::gtest GTest::gtest_main)
target_include_directories(acpp_test_opencl_device PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
vantor_use_adaptivecpp(acpp_test_opencl_device)
set_target_properties(acpp_test_opencl_device PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh;${CMAKE_BINARY_DIR}/acpp-appdb")
gtest_discover_tests(acpp_test_opencl_device TEST_PREFIX "adaptivecpp."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 900 ENVIRONMENT "OCL_ICD_VENDORS=${acpp_prefix}/pocl/etc/OpenCL/vendors")

# The deliverable itself: AdaptiveCpp's runtime and nothing of ours, the C
# exports of the oneAPI build, and device code that lowers to AMD GPU code.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME adaptivecpp.DeliverableHoldsHipDeviceCode
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/hip/device_code_check.py
          $<TARGET_FILE:Vantor.AdaptiveCpp.HIP> $<TARGET_FILE:Vantor.oneAPI> ${acpp_prefix})
set_tests_properties(adaptivecpp.DeliverableHoldsHipDeviceCode PROPERTIES TIMEOUT 1800)
