# Windows looks for an executable's static imports in the executable's own folder first (for
# players, their Downloads folder), unless the library is one of the system's Known DLLs.
# The program therefore delay-loads every other system library: nothing is looked for at
# start, and platform::RestrictLibrarySearch, first thing in main, confines searches to
# System32 and then resolves them all. tests/cmd/check_imports.py holds the Known DLLs list
# and checks the result.
#
# system::<name> links like MinGW's import library lib<name>.a; in a target marked with
# zorv_delay_load_imports(), it links delayed::<name> instead, the same functions delay-loaded.
# Test executables keep plain imports: binutils' delay-load thunk does not keep a call's
# floating-point arguments (xmm0-3), which only RestrictLibrarySearch's early resolution spares.

function(zorv_delay_loaded name)
  find_library(import_library NAMES ${name} NO_CACHE REQUIRED)
  execute_process(COMMAND ${CMAKE_DLLTOOL} --identify ${import_library}
    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_NM} --defined-only --extern-only ${import_library}
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Functions only: each has a code thunk ("T"); data cannot be delay-loaded.
  string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\r\n]+" thunks "${symbols}")
  list(TRANSFORM thunks REPLACE "^[0-9a-fA-F]+ T " "")
  list(JOIN thunks "\n" exports)
  set(dir ${CMAKE_BINARY_DIR}/delay-load)
  set(def "LIBRARY \"${dll}\"\nEXPORTS\n${exports}\n")
  set(library ${dir}/lib${name}_delayed.a)
  # Made again only when the import library changed, so a new configure relinks nothing.
  set(old "")
  if(EXISTS ${library} AND EXISTS ${dir}/${name}.def)
    file(READ ${dir}/${name}.def old)
  endif()
  if(NOT old STREQUAL def)
    file(WRITE ${dir}/${name}.def "${def}")
    # Run in its folder: dlltool names the library's symbols after the path it is given.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${name}.def --dllname ${dll}
      --output-delaylib lib${name}_delayed.a WORKING_DIRECTORY ${dir} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(delayed::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(delayed::${name} PROPERTIES IMPORTED_LOCATION ${library})
  add_library(system::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(system::${name} PROPERTIES
    INTERFACE_LINK_LIBRARIES "$<IF:$<BOOL:$<TARGET_PROPERTY:ZORV_DELAY_LOAD_IMPORTS>>,delayed::${name},${name}>")
endfunction()

# zorv_delay_load_imports(<executable>): links the system libraries delay-loaded and fills in
# the delay import directory, which GNU ld leaves empty.
function(zorv_delay_load_imports target)
  if(NOT WIN32)
    return()
  endif()
  set_target_properties(${target} PROPERTIES ZORV_DELAY_LOAD_IMPORTS ON)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND /usr/bin/python3 ${ZORV_ROOT}/cmake/delay_import_directory.py $<TARGET_FILE:${target}> ${CMAKE_NM}
    VERBATIM)
endfunction()

if(WIN32)
  foreach(name opengl32 winhttp bcrypt crypt32 iphlpapi)
    zorv_delay_loaded(${name})
  endforeach()
endif()
