# Helpers shared by every folder's CMakeLists.txt.

# Our own code builds with warnings as errors; third-party headers come in as SYSTEM includes.
function(veltrune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# veltrune_library(NAME <target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose include root is the repository, so headers are included as
# "Folder/Header.h".
function(veltrune_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  veltrune_warnings(${ARG_NAME})
  if(VELTRUNE_FUZZ)
    # Coverage feedback from the libraries too, not only from the fuzz target's own file.
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# What every test case starts from, whatever the shell that runs ctest holds: no session bus (an
# address nobody answers, so libdbus does not start one through X11 either; the bus cases run on
# a private bus of their own), no display (a case that needs one starts Xvfb), a home folder of
# the build's own with the XDG folders under it (so no user's fonts, Qt theme or configuration is
# read, and nothing is written into the user's), and none of the desktop's, Qt's or the program's
# own settings from the environment.
set(VELTRUNE_TEST_ENVIRONMENT
  "DBUS_SESSION_BUS_ADDRESS=set:unix:path=/nonexistent/veltrune-tests-have-no-session-bus"
  "DISPLAY=unset:" "WAYLAND_DISPLAY=unset:" "XDG_SESSION_TYPE=unset:" "XDG_CURRENT_DESKTOP=unset:" "DESKTOP_SESSION=unset:"
  "HOME=set:${PROJECT_BINARY_DIR}/test-home" "XDG_CONFIG_HOME=unset:" "XDG_DATA_HOME=unset:" "XDG_CACHE_HOME=unset:"
  "QT_QPA_PLATFORMTHEME=unset:" "QT_STYLE_OVERRIDE=unset:" "QT_SCALE_FACTOR=unset:" "QT_SCREEN_SCALE_FACTORS=unset:"
  "QT_FONT_DPI=unset:" "QT_XCB_NO_MITSHM=unset:"
  "TUNNEL_LOG_LEVEL=unset:" "TAVRELLE_MAX_EDGE=unset:" "TAVRELLE_BPP=unset:" "TAVRELLE_CURSOR=unset:"
  "VELTRUNE_API_CONFIG=unset:" "VELTRUNE_API_URLS=unset:" "VELTRUNE_APP_KEY=unset:" "VELTRUNE_API_CA_FILE=unset:"
  "VELTRUNE_WEBSITE_URL=unset:" "VELTRUNE_CONSOLE_URL=unset:" "VELTRUNE_SUPPORT_URL=unset:" "VELTRUNE_RENEW_URL=unset:"
  "VELTRUNE_KEYCHAIN=unset:" "VELTRUNE_CONTROL_SOCKET=unset:")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/test-home)

# veltrune_test_environment(<test>...): tests added by name (scripts, runs on Xvfb, the end-to-end
# runs) start from that environment too.
function(veltrune_test_environment)
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT_MODIFICATION "${VELTRUNE_TEST_ENVIRONMENT}")
endfunction()

# veltrune_scaled_timeout(<var> <seconds>): a test's time-out in this build. The sanitizers'
# builds run several times slower, and so may the tests' waits (tests/Support/Wait.h scales its
# bound by the same factor), so their time-outs grow with them.
function(veltrune_scaled_timeout var seconds)
  set(factor 1)
  if(VELTRUNE_SANITIZE MATCHES "thread")
    set(factor 4)
  elseif(VELTRUNE_SANITIZE MATCHES "address")
    set(factor 2)
  endif()
  math(EXPR scaled "${seconds} * ${factor}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# veltrune_test(NAME <target> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest, one CTest case per test.
#
# BUS_CASES <gtest filter> BUS_TEST <name> BUS_RUNNER <command...>: the cases that need a D-Bus of
# their own are left out of that list and run together as the CTest case <name>, under the runner
# (dbus-run-session, or a script that starts gnome-keyring on one), so a machine without a session
# bus (CI) still runs them instead of skipping them.
#
# ELSEWHERE <gtest filter>: cases that only mean something under a CTest case the folder adds
# itself (a platform theme, say); they are left out of the one-case-per-test list, where they
# would only show as skipped.
function(veltrune_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;BUS_CASES;BUS_TEST;ELSEWHERE" "SOURCES;LIBS;LABELS;BUS_RUNNER" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  # Tests include their shared helpers as "tests/Support/...", whatever libraries they link.
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
  veltrune_warnings(${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  veltrune_scaled_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set(filter "*")
  set(leftOut "")
  if(ARG_BUS_CASES)
    list(APPEND leftOut "${ARG_BUS_CASES}")
    add_test(NAME ${ARG_BUS_TEST} COMMAND ${ARG_BUS_RUNNER} $<TARGET_FILE:${ARG_NAME}> --gtest_filter=${ARG_BUS_CASES})
    set_tests_properties(${ARG_BUS_TEST} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
      ENVIRONMENT_MODIFICATION "${VELTRUNE_TEST_ENVIRONMENT}")
  endif()
  if(ARG_ELSEWHERE)
    list(APPEND leftOut "${ARG_ELSEWHERE}")
  endif()
  if(leftOut)
    list(JOIN leftOut ":" leftOut)
    set(filter "-${leftOut}")
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${filter}"
    TEST_LIST ${ARG_NAME}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The labels and the environment are set once the tests are known: gtest_discover_tests passes
  # its properties on as a flat list, which would split a list into one value and stray names.
  set(propertyFile ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake)
  file(WRITE ${propertyFile}
    "if(${ARG_NAME}_TESTS)\n  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"\n"
    "    ENVIRONMENT_MODIFICATION \"${VELTRUNE_TEST_ENVIRONMENT}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${propertyFile})
endfunction()

# veltrune_fuzzer(NAME <target> SOURCES ... LIBS ...): a libFuzzer target (clang only).
function(veltrune_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  veltrune_warnings(${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY VELTRUNE_FUZZERS ${ARG_NAME})
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt, in name order, so areas
# join the build as they come into being.
macro(veltrune_add_subfolders)
  file(GLOB _veltrune_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _veltrune_children)
  foreach(_veltrune_child ${_veltrune_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_veltrune_child}/CMakeLists.txt)
      add_subdirectory(${_veltrune_child})
    endif()
  endforeach()
endmacro()
