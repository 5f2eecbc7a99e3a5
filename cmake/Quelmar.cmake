# quelmar_library(NAME DEPS dep...): one static library per engine folder, made of every .cpp in it.
function(quelmar_library name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUELMAR_LIBS ${name})
endfunction()

# quelmar_test(NAME DEPS dep... [LABELS label...]): one GoogleTest executable per tests/ folder.
function(quelmar_test name)
  cmake_parse_arguments(Q "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUELMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUELMAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels unit)
  if(Q_LABELS)
    set(labels ${Q_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${labels}")
endfunction()

# The version the programs report: the project's own, and the git revision it was configured
# from when the source is a git checkout.
find_package(Git QUIET)
set(QUELMAR_REVISION "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE QUELMAR_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _qrev)
  if(NOT _qrev EQUAL 0)
    set(QUELMAR_REVISION "")
  endif()
endif()
