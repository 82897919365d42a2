# One static library per subsystem folder. Sources are every .cpp/.h/.ui/.qrc of the folder
# (subfolders included), so adding a file needs no edit here.
function(zido_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.ui
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER srcs EXCLUDE REGEX "/(fuzz|corpus)/")
  # A folder that holds no code yet still gives a target, so its dependents link.
  set(code ${srcs})
  list(FILTER code INCLUDE REGEX "\\.(cpp|c)$")
  if(code)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# Tests: every tst_<unit>.cpp of a tests/ subfolder becomes one QtTest executable linked with
# the given libraries and the shared test support, registered with CTest. The time-out only
# guards against a hang: far above what the longest test takes with every core busy. QtTest's
# own limit on one test function (5 minutes unless set) is that time-out too: a function that
# waits for a long burst or for programs it started, as a busy machine makes it, is no hang.
function(zido_test_folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src ${tests})
    get_filename_component(unit ${src} NAME_WE)
    set(target ${unit})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} zido_testsupport Qt5::Test)
    add_test(NAME ${folder}/${unit}
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/run-test.sh $<TARGET_FILE:${target}>)
    set_tests_properties(${folder}/${unit} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=1500000;ZIDO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZIDO_BINARY_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 1500)
  endforeach()
endfunction()
