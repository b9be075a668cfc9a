# kavo_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [TIMEOUT <s>]
#               [LABELS <labels...>] [SERIAL])
# A GoogleTest executable; each test case becomes a CTest test, and <name>.whole runs them all in
# one process. Each label goes on every case and on the whole run (ctest -L <label>), and the target
# kavo_tests_<label> builds every test program of the label.
# SERIAL: the cases run alone (they load the machine enough to upset others' real-time bounds).
function(kavo_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(KAVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kavo_test_support GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The environment is compiled into the test (the discovered tests' property lists cannot carry
  # several variables); variables already set by the caller win.
  string(REPLACE ";" "\\037" env "${T_ENV}")
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/src/test_env.cpp)
  target_compile_definitions(${name} PRIVATE
    KAVO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KAVO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KAVO_TEST_ENV="${env}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # The program whole as well, all its cases in one process: what one case leaves behind for the
  # next (a global, a thread, a file) shows only so. The target as the command brings the
  # cross-compiling emulator along; the labels are the program's, so it runs in its cases' stages.
  # A program of one case (a parameterised one counts as more) runs whole as that case already.
  set(cases 0)
  foreach(src ${T_SOURCES})
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${src})
      continue()  # an object library's objects
    endif()
    file(STRINGS ${src} one REGEX "^TEST(_F)?\\(")
    file(STRINGS ${src} many REGEX "^(TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    list(LENGTH one n1)
    list(LENGTH many n2)
    math(EXPR cases "${cases} + ${n1} + 2 * ${n2}")
  endforeach()
  if(cases EQUAL 1)
    kavo_label_targets(${name} ${T_LABELS})
    return()
  endif()
  math(EXPR whole_timeout "${T_TIMEOUT} * 4")
  add_test(NAME ${name}.whole COMMAND ${name})
  set_tests_properties(${name}.whole PROPERTIES TIMEOUT ${whole_timeout})
  if(CMAKE_CROSSCOMPILING AND name IN_LIST KAVO_CAMERA_TESTS)
    # On the emulated core, less the cases left to the PC.
    list(APPEND T_LABELS camera)
    string(REPLACE ";" ":" pc_only "${KAVO_CAMERA_PC_ONLY}")
    set_tests_properties(${name}.whole PROPERTIES ENVIRONMENT "GTEST_FILTER=-${pc_only}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name}.whole PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    set_tests_properties(${name}.whole PROPERTIES RUN_SERIAL TRUE)
  endif()
  kavo_label_targets(${name} ${T_LABELS})
endfunction()

# kavo_label_targets(<target> <labels...>): kavo_tests_<label> builds <target> too (test programs
# and the programs that process tests of the label run).
function(kavo_label_targets target)
  foreach(label ${ARGN})
    if(NOT TARGET kavo_tests_${label})
      add_custom_target(kavo_tests_${label})
    endif()
    add_dependencies(kavo_tests_${label} ${target})
  endforeach()
endfunction()

# kavo_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# Built only with KAVO_FUZZ; the fuzzers land in <build>/fuzz/ where scripts/test runs each of them.
# A seed corpus may sit beside the source in fuzz/corpus/<name>/.
function(kavo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KAVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET kavo_fuzzers)
    add_custom_target(kavo_fuzzers)
  endif()
  add_dependencies(kavo_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(EXISTS ${corpus})
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus}\n")
  endif()
endfunction()

# kavo_add_bench(<name> SOURCES <files...> LIBS <targets...>): a Google Benchmark program (not run by CTest).
function(kavo_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(KAVO_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kavo_public_headers(<target> <dir> [ALL | <header>...]): <dir> is a public include folder of the
# library <target>, taken from the source tree by the build and from <prefix>/include by an outside
# program that finds the installed Kavo package; installed there are all of <dir> (ALL), or only the
# headers named (relative to <dir>: a stand-in's headers that the libraries' own include), or none.
# An outside program also gets the build's file-offset and time widths, which the records in these
# headers (a time value in a Variant) depend on.
function(kavo_public_headers target dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}> $<INSTALL_INTERFACE:include>)
  target_compile_definitions(${target} INTERFACE $<INSTALL_INTERFACE:_FILE_OFFSET_BITS=64>)
  if(KAVO_HAVE_TIME_BITS_64)
    target_compile_definitions(${target} INTERFACE $<INSTALL_INTERFACE:_TIME_BITS=64>)
  endif()
  if(ARGN STREQUAL "ALL")
    install(DIRECTORY ${dir}/ DESTINATION include)
    return()
  endif()
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${dir}/${header} DESTINATION include/${folder})
  endforeach()
endfunction()
