# The fuzz build instruments every module for coverage and the sanitizers; only the
# harnesses link libFuzzer's driver. An undefined-behaviour report aborts, so that the
# fuzzer counts it as a finding instead of printing it and going on.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang (configure with CC=clang-19 CXX=clang++-19)")
endif()
set(CORVANE_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${CORVANE_FUZZ_SANITIZERS} -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=${CORVANE_FUZZ_SANITIZERS})

# One harness: a single source in tests/fuzz linked against the modules it reads.
function(corvane_fuzzer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Away from bin/, whose lang/ folder would stand in for the worker's default language file.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZERS ${name})
endfunction()
