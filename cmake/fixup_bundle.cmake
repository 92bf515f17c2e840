# Run by `cmake --install` on macOS (cmake/install.cmake) with VELDAN_APP, the installed
# application, and VELDAN_LIB_DIRS, where its libraries are found. BundleUtilities copies every
# library that is not the system's into Contents/Frameworks and points the references at the
# copies; their install names then become @rpath/<name>, with the executable's run path
# @executable_path/../Frameworks, so that each library finds the others wherever the
# application is moved.
include(BundleUtilities)
set(BU_CHMOD_BUNDLE_ITEMS ON)
fixup_bundle("${VELDAN_APP}" "" "${VELDAN_LIB_DIRS}")

get_bundle_main_executable("${VELDAN_APP}" exe)
file(GLOB libs "${VELDAN_APP}/Contents/Frameworks/*.dylib")
set(old "@executable_path/../Frameworks/")
foreach(file ${exe} ${libs})
  execute_process(COMMAND otool -L "${file}" OUTPUT_VARIABLE refs COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "@executable_path/\\.\\./Frameworks/[^ \t\n]+" refs "${refs}")
  list(REMOVE_DUPLICATES refs)
  set(changes "")
  foreach(ref ${refs})
    string(REPLACE "${old}" "@rpath/" new "${ref}")
    list(APPEND changes -change "${ref}" "${new}")
  endforeach()
  if(NOT file STREQUAL exe)
    get_filename_component(name "${file}" NAME)
    list(APPEND changes -id "@rpath/${name}")
  endif()
  if(changes)
    execute_process(COMMAND install_name_tool ${changes} "${file}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
execute_process(COMMAND otool -l "${exe}" OUTPUT_VARIABLE loads)
if(NOT loads MATCHES "path @executable_path/\\.\\./Frameworks ")
  execute_process(COMMAND install_name_tool -add_rpath "@executable_path/../Frameworks" "${exe}" COMMAND_ERROR_IS_FATAL ANY)
endif()
# install_name_tool voids the code signatures, and an arm64 Mac loads no unsigned code: sign
# ad hoc here. scripts/package.sh signs again with the operator's identity when given one.
foreach(file ${libs} ${exe})
  execute_process(COMMAND codesign --force --sign - "${file}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND codesign --force --sign - "${VELDAN_APP}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
