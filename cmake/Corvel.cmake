# Project-wide build helpers.

# Warnings apply to our own targets only (never to system headers).
set(CORVEL_WARNINGS -Wall -Wextra -Werror)

if(CORVEL_SANITIZE STREQUAL "address")
  set(CORVEL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(CORVEL_SANITIZE STREQUAL "thread")
  set(CORVEL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that standalone fences are not modelled; the fences are intended.
    list(APPEND CORVEL_WARNINGS -Wno-tsan)
  endif()
elseif(NOT CORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVEL_SANITIZE must be empty, address or thread")
endif()
# Test properties every flavour's tests get. Under ThreadSanitizer the tests (and the programs
# they start) read the suppressions for uninstrumented libraries, appended to any TSAN_OPTIONS
# the caller set.
set(CORVEL_TEST_ENVIRONMENT)
if(CORVEL_SANITIZE STREQUAL "thread")
  set(CORVEL_TEST_ENVIRONMENT ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/testing/tsan_suppressions.txt")
endif()
if(CORVEL_SAN_FLAGS)
  add_compile_options(${CORVEL_SAN_FLAGS})
  add_link_options(${CORVEL_SAN_FLAGS})
endif()

# corvel_library(<name> DIR <dirs...> [HEADER_DIRS <dirs...>] [FILES <files...>] [DEPS <targets...>]
#                [PRIVATE_DEPS <targets...>] [HIDDEN])
# A static library of every .cpp and .c file directly in each of <dirs>, and of the sources and
# headers that FILES names one by one (for a few files that share their folder with others). HIDDEN
# builds it with hidden symbol visibility (everything that goes into the console library).
#
# Headers are included by their path from the project root ("CorvelMacNative/capture/x.h"), but a
# library's include root is a folder of its own in the build tree that holds links to its headers
# alone (those of <dirs> and HEADER_DIRS): a target sees the headers of the libraries it links and
# no others, so DEPS states the layering and the compiler holds code to it. DEPS are what the
# library's headers need too (passed on to its users); PRIVATE_DEPS only its sources.
function(corvel_library name)
  cmake_parse_arguments(A "HIDDEN" "" "DIR;HEADER_DIRS;FILES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS A_DIR)
    file(GLOB dir_srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND srcs ${dir_srcs})
  endforeach()
  set(file_headers)
  foreach(file IN LISTS A_FILES)
    get_filename_component(file "${file}" ABSOLUTE)
    if(file MATCHES "\\.h$")
      list(APPEND file_headers "${file}")
    else()
      list(APPEND srcs "${file}")
    endif()
  endforeach()
  if(NOT srcs)
    # Written only when missing or different, so a re-configure does not make every dependant
    # relink.
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// ${name} has no sources yet.\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE ${CORVEL_WARNINGS})

  # The include root: laid anew at each configure, so a header that moved or went is gone from it;
  # a new header re-runs the configure through the glob.
  set(view "${PROJECT_BINARY_DIR}/include/${name}")
  file(REMOVE_RECURSE "${view}")
  set(headers ${file_headers})
  foreach(dir IN LISTS A_DIR A_HEADER_DIRS)
    file(GLOB dir_headers CONFIGURE_DEPENDS "${dir}/*.h")
    list(APPEND headers ${dir_headers})
  endforeach()
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${header}")
    get_filename_component(parent "${view}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${header}" "${view}/${rel}" SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC "${view}")

  if(A_HIDDEN)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# corvel_tests(DIR <dir> LIBS <targets...> [MAIN <target>] [CONCURRENCY <file names...>]
#              [PLAIN_ENVIRONMENT <file names...>])
# One GoogleTest executable per <dir>/*_test.cpp, registered with CTest and labelled by its
# prefix ("native_", "cl_"). MAIN is a library holding the programs' main() in place of
# GoogleTest's own. Files named under CONCURRENCY are labelled "<prefix>concurrency",
# which the ThreadSanitizer build selects with "ctest -L concurrency". Tests take the environment
# in CORVEL_TEST_ENVIRONMENT, except files named under PLAIN_ENVIRONMENT.
function(corvel_tests)
  cmake_parse_arguments(A "" "DIR;PREFIX;MAIN" "LIBS;CONCURRENCY;PLAIN_ENVIRONMENT" ${ARGN})
  set(main GTest::gtest_main)
  if(A_MAIN)
    set(main ${A_MAIN})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${A_DIR}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(base "${src}" NAME_WE)
    set(target "${A_PREFIX}${base}")
    add_executable(${target} "${src}")
    target_compile_options(${target} PRIVATE ${CORVEL_WARNINGS})
    # Tests see the whole tree: they reach into the code under test and share helpers by path.
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock ${main} Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      CORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels "${A_PREFIX}")
    get_filename_component(fname "${src}" NAME)
    if(fname IN_LIST A_CONCURRENCY)
      # One label only: gtest_discover_tests flattens a list of labels into separate properties.
      # ctest -L takes a regular expression, so both "-L concurrency" and "-L native_" match.
      set(labels "${A_PREFIX}concurrency")
    endif()
    set(environment ${CORVEL_TEST_ENVIRONMENT})
    if(fname IN_LIST A_PLAIN_ENVIRONMENT)
      set(environment "")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_TESTS
                         PROPERTIES TIMEOUT 300 ${environment})
    # The discovery script flattens list-valued properties (LABELS "a;b" would become the
    # property pairs LABELS=a, b=...), so the labels are set by a file that CTest reads after the
    # discovered tests.
    set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${label_file}"
         "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
  endforeach()
endfunction()
