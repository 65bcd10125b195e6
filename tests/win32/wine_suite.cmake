# The Win32 suite as part of the Linux build: cross-builds tests/win32 with MinGW-w64 into
# build/win32 and runs it under Wine in a prefix kept in the build folder.
find_program(KESTRO_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(KESTRO_WINE wine)
find_path(KESTRO_NLOHMANN_INCLUDE nlohmann/json.hpp)
set(KESTRO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(_win32_dir ${CMAKE_BINARY_DIR}/win32)

if(KESTRO_MINGW_CXX AND KESTRO_NLOHMANN_INCLUDE AND EXISTS ${KESTRO_GTEST_SOURCE}/CMakeLists.txt)
  include(ExternalProject)
  ExternalProject_Add(kestro_win32_tests_build
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${_win32_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DKESTRO_GTEST_SOURCE=${KESTRO_GTEST_SOURCE}
      -DKESTRO_NLOHMANN_INCLUDE=${KESTRO_NLOHMANN_INCLUDE}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${_win32_dir}/kestro_win32_tests.exe)
  set(_win32_exe ${_win32_dir}/kestro_win32_tests.exe)
else()
  message(WARNING "MinGW-w64 (x86_64-w64-mingw32-g++-posix), nlohmann/json or GoogleTest's sources are "
                  "missing: the Win32 suite is not built and its test fails. Run scripts/install-deps.")
  set(_win32_exe ${_win32_dir}/missing-mingw-w64)
endif()

# Wine's first start creates the prefix (about 10 s); the script bounds every step.
add_test(NAME win32.WineSuite
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${_win32_exe} ${_win32_dir}/wineprefix
          --gtest_filter=-*FixedPorts.*)
set_tests_properties(win32.WineSuite PROPERTIES TIMEOUT 900 LABELS win32)
# Suites named *FixedPorts use the product's fixed ports (Wine's sockets are the machine's):
# they wait for the machine-wide lock of every build's fixed-port tests, and run alone in this
# one, since they share the prefix.
add_test(NAME win32.WineSuiteFixedPorts
  COMMAND flock /tmp/kestro-fixed-ports.lock
          bash ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${_win32_exe} ${_win32_dir}/wineprefix
          --gtest_filter=*FixedPorts.*)
set_tests_properties(win32.WineSuiteFixedPorts PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE
  RESOURCE_LOCK kestro_fixed_ports LABELS win32)
