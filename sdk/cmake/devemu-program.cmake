# devemu_add_program(NAME source.cpp ... [script.rc]): a device program built for devemu,
# NAME.exe, a program image ready to copy into a device image's fs/ (any name, e.g.
# fs/Windows/NAME.exe). It is compiled against the platform's headers (Win32, the CE
# areas, afxwin.h), linked with the framework (a framework program gets its WinMain),
# and its resource script, if any, compiled with the resource compiler to the standard
# .res format and linked in, as on the device.
set(_devemu_program_dir "${CMAKE_CURRENT_LIST_DIR}")

function(devemu_add_program name)
  set(sources "")
  set(scripts "")
  foreach(f IN LISTS ARGN)
    get_filename_component(f "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(f MATCHES "\\.rc$")
      list(APPEND scripts "${f}")
    else()
      list(APPEND sources "${f}")
    endif()
  endforeach()
  list(LENGTH scripts nscripts)
  if(nscripts GREATER 1)
    message(FATAL_ERROR "devemu_add_program(${name}): one resource script at most, not ${nscripts}")
  endif()
  add_library(${name} MODULE ${sources})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".exe" CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
  target_include_directories(${name} PRIVATE ${DEVEMU_INCLUDE_DIRS})
  # Unloadable, bound to its own globals, exporting its entry and resources alone; the
  # platform's calls and the C++ runtime come from devemu, which loads it.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic "-Wl,--version-script=${_devemu_program_dir}/image.map"
                      LINKER:--wrap=exit,--wrap=_exit,--wrap=_Exit,--wrap=abort
                      -Wl,--undefined=WinMain -nodefaultlibs -lc -lgcc_s)
  target_link_libraries(${name} PRIVATE devemu::afx)
  if(scripts)
    if(NOT DEVEMU_WINDRES OR NOT DEVEMU_RC_CPP)
      message(FATAL_ERROR "devemu_add_program(${name}): the resource compiler i686-w64-mingw32-windres and "
              "i686-w64-mingw32-gcc are needed for ${scripts} (Debian: binutils-mingw-w64-i686 gcc-mingw-w64-i686)")
    endif()
    get_filename_component(dir "${scripts}" DIRECTORY)
    set(gen "${CMAKE_CURRENT_BINARY_DIR}/${name}-resources")
    file(GLOB inputs CONFIGURE_DEPENDS "${dir}/*.h" "${dir}/res/*")
    add_custom_command(OUTPUT "${gen}/${name}.res"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${gen}"
      COMMAND "${DEVEMU_WINDRES}" "--preprocessor=${DEVEMU_RC_CPP}" --preprocessor-arg=-E
              --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED "--include-dir=${dir}"
              -O res -i "${scripts}" -o "${gen}/${name}.res"
      WORKING_DIRECTORY "${dir}"
      DEPENDS "${scripts}" ${inputs}
      COMMENT "Compiling the resource script ${scripts}" VERBATIM)
    add_custom_command(OUTPUT "${gen}/res.cpp"
      COMMAND "${CMAKE_COMMAND}" "-DIN=${gen}/${name}.res" "-DOUT=${gen}/res.cpp" -DSYMBOL=devemu_resources
              -P "${_devemu_program_dir}/EmbedResources.cmake"
      DEPENDS "${gen}/${name}.res" "${_devemu_program_dir}/EmbedResources.cmake" VERBATIM)
    file(WRITE "${gen}/glue.cpp"
"// Made by devemu_add_program: hands the program's compiled resources to devemu's loader.
#include \"devemu/program.h\"
namespace sim {
devemu::ResourceTable programResources(const char* program, const unsigned char* data, unsigned long size);
}
extern \"C\" const unsigned char devemu_resources[];
extern \"C\" const unsigned long devemu_resources_size;
extern \"C\" const devemu::ResourceTable* devemu_program_resources() {
  static const devemu::ResourceTable table = sim::programResources(\"${name}\", devemu_resources, devemu_resources_size);
  return &table;
}
")
    target_sources(${name} PRIVATE "${gen}/res.cpp" "${gen}/glue.cpp")
  endif()
endfunction()
