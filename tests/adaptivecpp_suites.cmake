# The HIP build compiled by AdaptiveCpp: the node suites, compiled by acpp
# against that build's engine library, run on AdaptiveCpp's CPU backend (the
# "cpu" key). Emulated devices and injected faults exist only in our host
# runtime, so the tests that need them are not registered here; the rest must
# give the same results as on our runtime.

# Tests that need emulated devices or fault injection, per folder (gtest
# patterns, ':' between them).
set(needs_emulation_resampling "")
set(needs_emulation_thermal "")
set(needs_emulation_parallel_erosion "")
set(needs_emulation_flow "")
set(needs_emulation_lighting "")
set(needs_emulation_dunes "")
set(needs_emulation_debris "")
set(needs_emulation_mesh_rasterizer "")
set(needs_emulation_patterns "")

foreach(dir resampling thermal parallel_erosion flow lighting dunes debris mesh_rasterizer patterns)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  set(target acpp_test_${dir})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE vantor_engine_hip GTest::gtest GTest::gtest_main GTest::gmock)
  # The stand-in emulation header comes first.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/without_emulation
                             ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    VANTOR_LIBRARY_PATH="$<TARGET_FILE:Vantor.AdaptiveCpp.HIP>")
  add_dependencies(${target} Vantor.AdaptiveCpp.HIP)
  vantor_use_adaptivecpp(${target})
  set(filter "")
  if(needs_emulation_${dir})
    set(filter "-${needs_emulation_${dir}}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "adaptivecpp." TEST_FILTER "${filter}"
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)
endforeach()
