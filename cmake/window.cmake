# The launcher's window, chosen here so that no source of ours needs a preprocessor switch:
# cmd/veldan/window_tk.cpp starts the Tk window; with VELDAN_WINDOW=OFF, window_none.cpp says
# there is none, and the launcher links neither Tk nor X11 (the server package).
set(VELDAN_LOGO "${CMAKE_SOURCE_DIR}/packaging/logo.png" CACHE FILEPATH
  "The window's logo and window icon: a PNG image (64 x 64 fits the window)")

if(VELDAN_WINDOW)
  add_library(veldan_window STATIC cmd/veldan/window_tk.cpp)
  target_link_libraries(veldan_window PUBLIC veldan_ui PRIVATE veldan_gui veldan_warnings)
  set(_veldan_logo_cpp ${CMAKE_BINARY_DIR}/generated/gui/logo.cpp)
  add_custom_command(OUTPUT ${_veldan_logo_cpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${VELDAN_LOGO} -DOUT=${_veldan_logo_cpp} -P ${CMAKE_SOURCE_DIR}/cmake/embed_logo.cmake
    DEPENDS ${VELDAN_LOGO} ${CMAKE_SOURCE_DIR}/cmake/embed_logo.cmake
    COMMENT "Embedding the window's logo ${VELDAN_LOGO}"
    VERBATIM)
  target_sources(veldan_gui PRIVATE ${_veldan_logo_cpp})
else()
  if(VELDAN_BUILD_TESTS)
    message(FATAL_ERROR "VELDAN_WINDOW=OFF builds the launcher alone: the tests need the window (add -DVELDAN_BUILD_TESTS=OFF)")
  endif()
  add_library(veldan_window STATIC cmd/veldan/window_none.cpp)
  target_link_libraries(veldan_window PUBLIC veldan_ui PRIVATE veldan_warnings)
  # The window's module is still declared, but nothing builds or links it.
  set_target_properties(veldan_gui PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
target_include_directories(veldan_window PUBLIC ${CMAKE_SOURCE_DIR})
