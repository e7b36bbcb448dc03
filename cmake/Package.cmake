# One static library per folder of src/, named vask_<pkg>. Sources are every
# .cc below the folder; every .thrift IDL in it is compiled at configure time
# into ${CMAKE_BINARY_DIR}/gen/<pkg>/ (include it as "<pkg>/<name>_types.h").
# A package links every package listed before it in VASK_PACKAGES.

# Compiles each IDL in idls (a list) at configure time into gendir and sets
# out_var to the generated .cpp files. Shared by the packages and their tests so
# both get the same generator options and the same reader patch.
function(vask_thrift_generate idls gendir out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT idls)
    return()
  endif()
  file(MAKE_DIRECTORY ${gendir})
  foreach(idl IN LISTS idls)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${idl})
    # moveable_types: without move constructors every hand-over of a
    # generated structure (into a Result, out of a function) is a deep copy.
    execute_process(
      COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton,moveable_types -out ${gendir} ${idl}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "thrift failed on ${idl}: ${err}")
    endif()
  endforeach()
  # Generated readers throw a bare INVALID_DATA for a missing required field;
  # the system's text is "Required field X is not set" (X the IDL field name),
  # also for a structure nested in another. Patched here, in one place.
  file(GLOB gentypes ${gendir}/*_types.cpp)
  foreach(gen IN LISTS gentypes)
    file(READ ${gen} body)
    string(REGEX REPLACE
      "if \\(!isset_([A-Za-z0-9_]+)\\)\n( *)throw TProtocolException\\(TProtocolException::INVALID_DATA\\);"
      "if (!isset_\\1)\n\\2throw TProtocolException(TProtocolException::INVALID_DATA, \"Required field \\1 is not set\");"
      body "${body}")
    file(WRITE ${gen} "${body}")
  endforeach()
  # Generated readers size a list to the count its header announces before
  # reading any element. The count is bounded only by the input's length, so a
  # list of structures took the structure's size per input byte, and lists
  # nested in lists that much again per level (gigabytes from kilobytes). The
  # list grows by one element as each is read instead, so memory follows the
  # elements really there.
  file(GLOB genall ${gendir}/*.cpp)
  foreach(gen IN LISTS genall)
    file(READ ${gen} body)
    string(REGEX REPLACE
      "\n *([^\n]*)\\.resize\\((_size[0-9]+)\\);\n( *uint32_t (_i[0-9]+);\n *for \\([^\n]*\\)\n)( *)\\{\n"
      "\n\\3\\5{\n\\5  \\1.resize(\\4 + 1);\n"
      body "${body}")
    if(body MATCHES "\\.resize\\(_size[0-9]+\\)")
      message(FATAL_ERROR "${gen}: a list reader of a shape the build cannot patch")
    endif()
    file(WRITE ${gen} "${body}")
  endforeach()
  # The generated multiplexing class names its loop counter `i`, which clashes
  # with an argument of that name (the client protocol's Ping). Renamed.
  file(GLOB genheaders ${gendir}/*.h)
  foreach(gen IN LISTS genheaders)
    file(READ ${gen} body)
    string(REPLACE "size_t i = 0;" "size_t i_ = 0;" body "${body}")
    string(REPLACE "for (; i < (sz - 1); ++i) {" "for (; i_ < (sz - 1); ++i_) {" body "${body}")
    string(REPLACE "ifaces_[i]->" "ifaces_[i_]->" body "${body}")
    file(WRITE ${gen} "${body}")
  endforeach()
  file(GLOB gensrcs ${gendir}/*.cpp)
  set(${out_var} ${gensrcs} PARENT_SCOPE)
endfunction()

add_library(vask_all INTERFACE)
set(_vask_prev "")

function(vask_package pkg)
  set(dir ${CMAKE_SOURCE_DIR}/src/${pkg})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  file(GLOB idls CONFIGURE_DEPENDS ${dir}/*.thrift)
  vask_thrift_generate("${idls}" ${CMAKE_BINARY_DIR}/gen/${pkg} gensrcs)
  list(APPEND srcs ${gensrcs})
  if(srcs)
    add_library(vask_${pkg} STATIC ${srcs})
    target_include_directories(vask_${pkg} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(vask_${pkg} PUBLIC ${_vask_prev} vask_ext)
    if(VASK_FAILPOINTS)
      target_compile_definitions(vask_${pkg} PUBLIC VASK_FAILPOINTS=1)
    endif()
  else()
    add_library(vask_${pkg} INTERFACE)
    target_include_directories(vask_${pkg} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(vask_${pkg} INTERFACE ${_vask_prev} vask_ext)
  endif()
  target_link_libraries(vask_all INTERFACE vask_${pkg})
  set(_vask_prev vask_${pkg} PARENT_SCOPE)
endfunction()

# tests/<pkg>/*_test.cc become one GoogleTest binary test_<pkg>. Test-only IDLs
# (tests/<pkg>/*.thrift) are compiled like the packages' own into
# ${CMAKE_BINARY_DIR}/gen/tests/<pkg>/ (include them as "<pkg>/<name>_types.h").
function(vask_package_tests pkg)
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${pkg}/*.cc)
  if(NOT tsrcs)
    return()
  endif()
  file(GLOB tidls CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${pkg}/*.thrift)
  vask_thrift_generate("${tidls}" ${CMAKE_BINARY_DIR}/gen/tests/${pkg} tgensrcs)
  find_package(GTest REQUIRED)
  add_executable(test_${pkg} ${tsrcs} ${tgensrcs})
  target_link_libraries(test_${pkg} PRIVATE vask_${pkg} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${pkg} PRIVATE ${CMAKE_SOURCE_DIR}/tests
                                                 ${CMAKE_BINARY_DIR}/gen/tests)
  gtest_discover_tests(test_${pkg} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
