# The node suites, compiled by acpp, run twice:
# - "adaptivecpp.": against the HIP build's engine library, on AdaptiveCpp's
#   CPU backend (the "cpu" key);
# - "adaptivecpp.opencl.<dir>": against the oneAPI build's engine library, on
#   the OpenCL device (pocl's CPU device, installed with AdaptiveCpp) opened by
#   the key GetDevices lists for it, every kernel compiled by the device
#   compiler from SPIR-V.
# Emulated devices and injected faults exist only in our host runtime, so the
# tests that need them are not registered here; the rest must give the same
# results as on our runtime.

# Tests that need emulated devices or fault injection, per folder (gtest
# patterns, ':' between them).
set(needs_emulation_resampling
    "EmulatedGpu.*")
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
    "Exports.MemoryProbeUsesEachEstimate:Exports.ReadOnlyInputsAreNeverWritten:Exports.AnnouncementPerDeviceKind:Exports.TriplanarRaisesTheNormalisedMesh:Exports.NothingVisibleOnADeviceWithItsOwnMemory:QuadOnEightByEight.RendersWithAndWithoutSupersampling:PointCloud.PointsOfAPlaneReproduceThePlane:TangentNormals.FlatHeightsUnderAFlatMeshAreFlatEverywhere:TangentNormals.UncoveredPixelsGetTheFlatNormalAndTheirCentre:Rasterizer.PerTriangleDrawsOnlyTrianglesFacingTheViewer:PrefixSums.GpuWithItsOwnMemorySumsInOrder")
set(needs_emulation_patterns
    "CellularRender.GpuCutsPixelByPixelWithTheSameBits")

# Results pinned on one thread of our runtime, where the float atomics add in
# its item order (row by row); AdaptiveCpp's CPU backend and the OpenCL device
# run the items in orders of their own, so these sums round differently there.
# Runs on those devices are checked against the host device within a
# tolerance instead (tests/opencl_device). Per folder, both legs.
set(atomic_order_pinned_dunes
    "DuneStepRun.*:Kernels/DuneStepKernels.*/lift:Kernels/DuneStepKernels.*/trails")

# Differences on the OpenCL device still open, per folder (gtest patterns,
# ':' between them), each with the reason.
set(open_differences_opencl_resampling "")
set(open_differences_opencl_thermal "")
set(open_differences_opencl_parallel_erosion "")
set(open_differences_opencl_flow "")
set(open_differences_opencl_lighting "")
set(open_differences_opencl_dunes "")
set(open_differences_opencl_debris "")
set(open_differences_opencl_mesh_rasterizer "")
set(open_differences_opencl_patterns "")

get_filename_component(acpp_prefix "${AdaptiveCpp_DIR}/../../.." ABSOLUTE)
# The OpenCL device's tests find it through OCL_ICD_VENDORS and set it
# themselves, so a plain ctest runs them; without that device they fail and
# say so.
set(VANTOR_OPENCL_VENDORS "${acpp_prefix}/pocl/etc/OpenCL/vendors" CACHE PATH
    "OpenCL vendor folder of the device the AdaptiveCpp tree tests on")
set(opencl_environment "OCL_ICD_VENDORS=${VANTOR_OPENCL_VENDORS}")

# One suite executable: TARGET from tests/DIR/*.cpp against ENGINE, loading
# DELIVERABLE where a test loads the library. Further arguments are compile
# definitions.
function(vantor_add_acpp_suite_executable dir target engine deliverable)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${engine} GTest::gtest GTest::gtest_main GTest::gmock)
  # The tests set the thread count through OpenMP, which AdaptiveCpp's CPU
  # backend runs on (clang's libomp, as that backend links it).
  target_compile_options(${target} PRIVATE -fopenmp)
  target_link_options(${target} PRIVATE -fopenmp)
  # The stand-in emulation header comes first.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/without_emulation
                             ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    VANTOR_LIBRARY_PATH="$<TARGET_FILE:${deliverable}>" ${ARGN})
  add_dependencies(${target} ${deliverable})
  vantor_use_adaptivecpp(${target})
endfunction()

# OUT: a gtest filter leaving out the given lists of patterns (each ':'
# between its patterns, any of them empty), or "*" when there are none.
function(vantor_gtest_filter_without out)
  set(excluded ${ARGN})
  list(REMOVE_ITEM excluded "")
  string(REPLACE ";" ":" excluded "${excluded}")
  if(excluded)
    set(${out} "-${excluded}" PARENT_SCOPE)
  else()
    set(${out} "*" PARENT_SCOPE)
  endif()
endfunction()

# Concurrent processes of one executable must not share AdaptiveCpp's kernel
# cache folder (see the script).
set(acpp_appdb_slot "${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh;${CMAKE_BINARY_DIR}/acpp-appdb")

foreach(dir resampling thermal parallel_erosion flow lighting dunes debris mesh_rasterizer patterns)
  # On the CPU backend: one ctest test per gtest test.
  vantor_add_acpp_suite_executable(${dir} acpp_test_${dir} vantor_engine_hip Vantor.AdaptiveCpp.HIP)
  vantor_gtest_filter_without(filter "${needs_emulation_${dir}}" "${atomic_order_pinned_${dir}}")
  set_target_properties(acpp_test_${dir} PROPERTIES CROSSCOMPILING_EMULATOR "${acpp_appdb_slot}")
  gtest_discover_tests(acpp_test_${dir} TEST_PREFIX "adaptivecpp." TEST_FILTER "${filter}"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)

  # On the OpenCL device: each folder's suite in one process. Every process
  # builds its kernels again from SPIR-V, seconds each, so one process per
  # gtest test made this leg many times slower. A failure still names its
  # tests in the output.
  vantor_add_acpp_suite_executable(${dir} acpp_ocl_test_${dir} vantor_engine Vantor.oneAPI
                                   VANTOR_SUITE_DEVICE_BACKEND="OpenCL")
  vantor_gtest_filter_without(filter "${needs_emulation_${dir}}" "${atomic_order_pinned_${dir}}"
                              "${open_differences_opencl_${dir}}")
  add_test(NAME adaptivecpp.opencl.${dir}
    COMMAND ${acpp_appdb_slot} $<TARGET_FILE:acpp_ocl_test_${dir}> --gtest_filter=${filter})
  set_tests_properties(adaptivecpp.opencl.${dir} PROPERTIES TIMEOUT 3600
    ENVIRONMENT "${opencl_environment}")
endforeach()

# Every node export on an OpenCL device (pocl's CPU device, installed with
# AdaptiveCpp), whose kernels a device compiler builds from SPIR-V, against
# the same export on the host device, bit for bit.
add_executable(acpp_test_opencl_device ${CMAKE_CURRENT_SOURCE_DIR}/opencl_device/node_exports_test.cpp)
target_link_libraries(acpp_test_opencl_device PRIVATE vantor_engine_hip GTest::gtest GTest::gtest_main)
target_include_directories(acpp_test_opencl_device PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
vantor_use_adaptivecpp(acpp_test_opencl_device)
set_target_properties(acpp_test_opencl_device PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh;${CMAKE_BINARY_DIR}/acpp-appdb")
gtest_discover_tests(acpp_test_opencl_device TEST_PREFIX "adaptivecpp."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 900 ENVIRONMENT "${opencl_environment}")

# The deliverable itself: AdaptiveCpp's runtime and nothing of ours, the C
# exports of the oneAPI build, and device code that lowers to AMD GPU code.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME adaptivecpp.DeliverableHoldsHipDeviceCode
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/hip/device_code_check.py
          $<TARGET_FILE:Vantor.AdaptiveCpp.HIP> $<TARGET_FILE:Vantor.oneAPI> ${acpp_prefix})
set_tests_properties(adaptivecpp.DeliverableHoldsHipDeviceCode PROPERTIES TIMEOUT 1800)
# The oneAPI build and the probe library: AdaptiveCpp's runtime, nothing of
# ours, and generic device code without contraction.
foreach(deliverable Vantor.oneAPI VantorProbe.oneAPI)
  string(REGEX REPLACE "^Vantor(.*)\\.oneAPI$" "OneApi\\1" name ${deliverable})
  add_test(NAME adaptivecpp.${name}DeliverableHoldsGenericDeviceCode
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/hip/device_code_check.py
            $<TARGET_FILE:${deliverable}> - ${acpp_prefix} --ir-only)
  set_tests_properties(adaptivecpp.${name}DeliverableHoldsGenericDeviceCode PROPERTIES TIMEOUT 600)
endforeach()

# The oneAPI build and the probe library compiled by AdaptiveCpp, on every
# device of its runtime here: its OpenMP host device and the OpenCL CPU device
# of the pocl installed beside it, which AdaptiveCpp's OpenCL loader finds
# through OCL_ICD_VENDORS.

file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/adaptivecpp/*.cpp)
add_executable(acpp_test_adaptivecpp ${sources})
target_link_libraries(acpp_test_adaptivecpp PRIVATE vantor_engine GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
target_include_directories(acpp_test_adaptivecpp PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(acpp_test_adaptivecpp PRIVATE
  VANTOR_LIBRARY_PATH="$<TARGET_FILE:Vantor.oneAPI>"
  VANTOR_PROBE_LIBRARY_PATH="$<TARGET_FILE:VantorProbe.oneAPI>")
add_dependencies(acpp_test_adaptivecpp Vantor.oneAPI VantorProbe.oneAPI)
vantor_use_adaptivecpp(acpp_test_adaptivecpp)
set_target_properties(acpp_test_adaptivecpp PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh;${CMAKE_BINARY_DIR}/acpp-appdb")
gtest_discover_tests(acpp_test_adaptivecpp TEST_PREFIX "adaptivecpp." DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900 ENVIRONMENT "${opencl_environment}")

# Each of the two deliverables lists the OpenCL device again on a later run,
# when the kernel cache is warm.
foreach(deliverable Vantor.oneAPI VantorProbe.oneAPI)
  string(REGEX REPLACE "^Vantor(.*)\\.oneAPI$" "OneApi\\1" name ${deliverable})
  add_test(NAME adaptivecpp.${name}DeliverableListsTheOpenClDeviceOnEveryRun
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/listed_on_every_run.sh $<TARGET_FILE:vantor_host>
            $<TARGET_FILE:${deliverable}> OpenCL)
  set_tests_properties(adaptivecpp.${name}DeliverableListsTheOpenClDeviceOnEveryRun PROPERTIES
    TIMEOUT 600 ENVIRONMENT "${opencl_environment}")
endforeach()

# Every node export of that oneAPI build through the C interface, on each
# device opened by the key GetDevices lists for it: vantor_host runs the node
# on a small generated terrain and it must answer 0. Nodes not there yet on a
# device are listed per backend:
# - nodes_failing_on_<backend>: the node answers a failure status (its
#   kernels are refused when they are built); the test checks that it answers
#   one, and fails once the node passes, to be moved out of the list;
# - nodes_crashing_on_<backend>: the process dies (the device compiler aborts
#   on a kernel, or a kernel faults), which nothing in the engine can answer;
#   the test is registered but disabled, so ctest names it among the tests
#   not run. Drop a node from the list to run it again.
set(node_arguments_cellular --size 48x32)
set(node_arguments_color-transport --size 48x32 --tile 4)
set(node_arguments_debris --size 48x48 --rocks 40)
set(node_arguments_dunes --size 48x32 --duration 0.002)
set(node_arguments_erosion --size 48x32 --duration 0.5)
set(node_arguments_flow --size 48x32 --length 0.5)
set(node_arguments_median --size 32x32)
set(node_arguments_mesh --size 48x32)
set(node_arguments_pointcloud --size 48x32 --points 50)
set(node_arguments_shade --size 48x32)
set(node_arguments_shaper --size 48x32)
set(node_arguments_stamp --size 48x32 --count 20)
set(node_arguments_sunlight --size 48x32 --first-day 150 --last-day 152)
set(node_arguments_tangent-normals --size 48x32 --resolution 8)
set(node_arguments_thermal --size 48x32 --duration 0.01)
set(node_arguments_triplanar --size 48x32 --resolution 8)
set(nodes_failing_on_OpenCL "")
set(nodes_crashing_on_OpenCL "")
set(nodes_failing_on_Native "")
set(nodes_crashing_on_Native "")
foreach(backend OpenCL Native)
  string(TOLOWER ${backend} backend_word)
  foreach(command cellular color-transport debris dunes erosion flow median mesh pointcloud shade
                  shaper stamp sunlight tangent-normals thermal triplanar)
    set(expect passes)
    if(command IN_LIST nodes_failing_on_${backend})
      set(expect fails)
    endif()
    set(name adaptivecpp.node_on_${backend_word}.${command})
    add_test(NAME ${name}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/acpp_appdb_slot.sh ${CMAKE_BINARY_DIR}/acpp-appdb
              ${CMAKE_CURRENT_SOURCE_DIR}/support/node_on_device.sh $<TARGET_FILE:vantor_host>
              $<TARGET_FILE:Vantor.oneAPI> ${backend} ${expect}
              ${CMAKE_CURRENT_BINARY_DIR}/node_on_${backend_word} ${command} ${node_arguments_${command}})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT "${opencl_environment}")
    if(command IN_LIST nodes_crashing_on_${backend})
      set_tests_properties(${name} PROPERTIES DISABLED ON)
    endif()
  endforeach()
endforeach()
