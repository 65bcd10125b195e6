# kestro_win32: the Windows side of the operating-system layer (app/os/win32), plain C++ over
# Win32 without Qt, with the portable plain modules of app/os that sit on it. Included by the
# MinGW build of its tests (tests/win32) and by a Windows build of the app.
file(GLOB KESTRO_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_win32.cpp)
add_library(kestro_win32 STATIC ${KESTRO_WIN32_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/../sys_proxy.cpp ${CMAKE_CURRENT_LIST_DIR}/../toast_doc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../apps.cpp ${CMAKE_CURRENT_LIST_DIR}/../png.cpp)
target_include_directories(kestro_win32 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_compile_definitions(kestro_win32 PUBLIC _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX)
target_compile_features(kestro_win32 PUBLIC cxx_std_20)
