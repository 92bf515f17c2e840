# What `cmake --install` lays out: the launcher with every library that is not the operating
# system's inside it, Tcl's and Tk's script libraries (with the window), and the operator
# tools. Two components: "launcher" (what a player or a server host gets; scripts/package.sh
# packs it) and "tools" (veldan-publish, veldan-devserver). A plain `cmake --install` installs
# both.
#
#   Linux  <prefix>/bin/veldan, <prefix>/lib/ (the libraries; tcl8.6/ and tk8.6/), run path
#          $ORIGIN/../lib. glibc and its loader are the system's; libstdc++, libgcc_s and the
#          rest come along, so that the launcher runs on systems that lack them or have older
#          ones.
#   macOS  <prefix>/<appTitle>.app: Contents/MacOS/<appTitle>, Contents/Frameworks/ (the
#          libraries, @rpath install names, fixed up by BundleUtilities), Contents/Resources/
#          (the icon, Tcl's and Tk's scripts), Contents/Info.plist from packaging/Info.plist.in.
#          The tools go to <prefix>/bin and keep using Homebrew's libraries: they are the
#          operator's, who has them.

set(VELDAN_BUNDLE_ID "com.${VELDAN_APP_PROJECT}.launcher" CACHE STRING
  "The application's CFBundleIdentifier (macOS)")
set(VELDAN_ICON "${CMAKE_SOURCE_DIR}/packaging/icon.png" CACHE FILEPATH
  "The application's icon (macOS): a square PNG image, 1024 x 1024 for every size to be sharp")

# Tcl's and Tk's script libraries, as the Tcl that is linked reports its own; Tk's beside it.
if(VELDAN_WINDOW)
  # A tclsh of another version (macOS's own 8.5 beside Homebrew's 9.0) reports another library;
  # then the folder beside the linked libtcl, where Tcl installs it by default.
  get_filename_component(_veldan_tcl_lib_dir "${TCL_LIBRARY}" DIRECTORY)
  set(_veldan_tcl_scripts "${_veldan_tcl_lib_dir}/tcl${_veldan_tcl_version}")
  if(TCL_TCLSH)
    execute_process(COMMAND ${TCL_TCLSH} INPUT_FILE ${CMAKE_SOURCE_DIR}/cmake/tcl_library.tcl
      OUTPUT_VARIABLE _veldan_tclsh_says OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_veldan_tclsh_says MATCHES "^${_veldan_tcl_version} (.+)$")
      set(_veldan_tcl_scripts "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(VELDAN_TCL_SCRIPTS "${_veldan_tcl_scripts}" CACHE PATH "Tcl's script library, shipped with the window")
  get_filename_component(_veldan_scripts_parent "${VELDAN_TCL_SCRIPTS}" DIRECTORY)
  string(REGEX REPLACE "^.*tcl([0-9]+\\.[0-9]+)$" "\\1" _veldan_tk_version "${VELDAN_TCL_SCRIPTS}")
  set(VELDAN_TK_SCRIPTS "${_veldan_scripts_parent}/tk${_veldan_tk_version}" CACHE PATH
    "Tk's script library, shipped with the window (none: a Tk that carries it in its own archive)")
  set(_veldan_scripts "")
  foreach(dir "${VELDAN_TCL_SCRIPTS}" "${VELDAN_TK_SCRIPTS}")
    if(dir AND IS_DIRECTORY "${dir}")
      list(APPEND _veldan_scripts "${dir}")
    endif()
  endforeach()
  if(NOT VELDAN_TCL_SCRIPTS OR NOT IS_DIRECTORY "${VELDAN_TCL_SCRIPTS}")
    message(WARNING "Tcl's script library was not found (VELDAN_TCL_SCRIPTS): the installed window depends on the system's")
  endif()
endif()

if(APPLE)
  # ---- the application bundle ----
  # The bundle's versions are dotted numbers: "0016-1" becomes 16.1.
  string(REGEX MATCHALL "[0-9]+" _veldan_numbers "${VELDAN_APP_VERSION}")
  set(VELDAN_BUNDLE_VERSION "")
  foreach(n ${_veldan_numbers})
    math(EXPR n "${n}")
    list(APPEND VELDAN_BUNDLE_VERSION ${n})
  endforeach()
  list(JOIN VELDAN_BUNDLE_VERSION "." VELDAN_BUNDLE_VERSION)
  set(VELDAN_BUNDLE_EXECUTABLE "${VELDAN_APP_TITLE}")
  set(VELDAN_BUNDLE_ICON "${VELDAN_APP_TITLE}.icns")
  set(VELDAN_MACOS_MINIMUM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/Info.plist.in ${CMAKE_BINARY_DIR}/generated/Info.plist @ONLY)

  # The icon, made from VELDAN_ICON by the system's own tools.
  set(_veldan_icns ${CMAKE_BINARY_DIR}/generated/${VELDAN_BUNDLE_ICON})
  add_custom_command(OUTPUT ${_veldan_icns}
    COMMAND ${CMAKE_COMMAND} -DIN=${VELDAN_ICON} -DOUT=${_veldan_icns} -P ${CMAKE_SOURCE_DIR}/cmake/make_icns.cmake
    DEPENDS ${VELDAN_ICON} ${CMAKE_SOURCE_DIR}/cmake/make_icns.cmake
    COMMENT "Making the application icon from ${VELDAN_ICON}"
    VERBATIM)
  target_sources(veldan PRIVATE ${_veldan_icns})
  set_source_files_properties(${_veldan_icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(veldan PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME "${VELDAN_APP_TITLE}"
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/Info.plist
    INSTALL_RPATH "@executable_path/../Frameworks")

  set(_veldan_app "${VELDAN_APP_TITLE}.app")
  install(TARGETS veldan BUNDLE DESTINATION . COMPONENT launcher)
  if(VELDAN_WINDOW AND _veldan_scripts)
    install(DIRECTORY ${_veldan_scripts} DESTINATION "${_veldan_app}/Contents/Resources" COMPONENT launcher)
  endif()
  # The libraries' folders, where BundleUtilities looks for what the executable names.
  set(_veldan_lib_dirs "")
  foreach(lib ${TCL_LIBRARY} ${TK_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY})
    get_filename_component(dir "${lib}" DIRECTORY)
    list(APPEND _veldan_lib_dirs "${dir}")
  endforeach()
  foreach(prefix ${CMAKE_PREFIX_PATH})
    list(APPEND _veldan_lib_dirs "${prefix}/lib")
  endforeach()
  list(REMOVE_DUPLICATES _veldan_lib_dirs)
  install(CODE "
    set(VELDAN_APP \"\${CMAKE_INSTALL_PREFIX}/${_veldan_app}\")
    set(VELDAN_LIB_DIRS \"${_veldan_lib_dirs}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/fixup_bundle.cmake\")
  " COMPONENT launcher)
  install(TARGETS veldan-publish veldan-devserver RUNTIME DESTINATION bin COMPONENT tools)
else()
  # ---- the Linux tree ----
  # The search path goes into DT_RPATH rather than DT_RUNPATH: the loader applies RPATH to the
  # libraries' own dependencies too (Tk's X11 libraries, libcurl's OpenSSL), RUNPATH only to the
  # executable's. It is linked in as it will be installed: a build-tree path that the install
  # rewrites would be padded with empty entries, and the loader takes an empty entry for the
  # working directory.
  foreach(target veldan veldan-publish veldan-devserver)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib" BUILD_WITH_INSTALL_RPATH ON)
    target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
  endforeach()
  # glibc's libraries and its loader belong to the system: a copy of them would not match the
  # system's loader.
  set(_veldan_system_libs "^ld-linux" "^linux-vdso" "^libc\\.so" "^libm\\.so" "^libmvec\\.so"
    "^libpthread\\.so" "^libdl\\.so" "^librt\\.so" "^libresolv\\.so" "^libutil\\.so")
  install(TARGETS veldan RUNTIME_DEPENDENCY_SET veldan_launcher_libs RUNTIME DESTINATION bin COMPONENT launcher)
  install(RUNTIME_DEPENDENCY_SET veldan_launcher_libs DESTINATION lib COMPONENT launcher
    PRE_EXCLUDE_REGEXES ${_veldan_system_libs})
  if(VELDAN_WINDOW AND _veldan_scripts)
    install(DIRECTORY ${_veldan_scripts} DESTINATION lib COMPONENT launcher)
  endif()
  install(TARGETS veldan-publish veldan-devserver RUNTIME_DEPENDENCY_SET veldan_tool_libs
    RUNTIME DESTINATION bin COMPONENT tools)
  install(RUNTIME_DEPENDENCY_SET veldan_tool_libs DESTINATION lib COMPONENT tools
    PRE_EXCLUDE_REGEXES ${_veldan_system_libs})
endif()
