# orvane_unity(<target>): compile the target's sources in batches when
# ORVANE_UNITY is on. The sources of one batch share a unit, so names at file
# scope (statics, anonymous namespaces) must be distinct across a target.
# Only the test programs take it: in a batch of engine sources the compiler
# inlines less (its growth limits are per unit), and the engine ran 5-10%
# slower on the SQL bench built so.
function(orvane_unity target)
  if(ORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_BATCH}
                          UNITY_BUILD_MODE BATCH)
  endif()
endfunction()

# orvane_library(<name> [DIRS <dir>...] [FILES <file>...] DEPS <target>...)
# A static library of every .cpp directly inside the given folders, plus the
# single files named (for a folder whose units belong to several layers). A library
# whose folders hold no source yet is an interface library, so that targets
# may name it before its first unit lands.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;DEPS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(file ${ARG_FILES})
    list(APPEND sources ${PROJECT_SOURCE_DIR}/${file})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    # Each function and object in a section of its own, so the module's link
    # drops what nothing reaches; hidden, so only the module's entry is exported.
    target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${TOMLPP_INCLUDE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${TOMLPP_INCLUDE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The standard headers most units include. A unit spends about two seconds of
# a cold build reading them alone, before any header of ours.
set(ORVANE_PCH_STD <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <cstdint> <cstring>
    <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
    <unordered_map> <unordered_set> <utility> <variant> <vector>)

# orvane_pch(<target> HEADERS <header>... | REUSE <target>)
# A cold build is mostly the front end reading the same headers and
# instantiating the same templates in every unit (the handle's header alone
# costs seven seconds a unit), so each engine library reads its common headers
# once, precompiled. The standard headers above come first; HEADERS are
# headers (rooted at src/, or a system header in angle brackets) nearly every
# unit of the target includes.
# REUSE takes another target's precompiled header, which needs that target's
# exact flags and definitions. The generated code is the same either way:
# ORVANE_PCH=OFF builds every unit from its own includes, which is also how to
# check that a unit names every header it needs.
function(orvane_pch target)
  if(NOT ORVANE_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "REUSE" "HEADERS" ${ARGN})
  # The preprocessed text ccache hashes then names the precompiled header
  # instead of spelling out its contents.
  target_compile_options(${target} PRIVATE -fpch-preprocess)
  if(ARG_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE})
  else()
    set(headers ${ORVANE_PCH_STD})
    foreach(h ${ARG_HEADERS})
      if(h MATCHES "^<")
        list(APPEND headers ${h})
      else()
        # Quoted, the name is searched on the include path as the units spell it.
        list(APPEND headers "\"${h}\"")
      endif()
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# orvane_links_hooks(<out> <library>...): whether linking the libraries
# brings the test hooks definition, which a precompiled header must agree on.
function(orvane_links_hooks out)
  set(found OFF)
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib} OR lib MATCHES "::")
      continue()
    endif()
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs AND "${defs}" MATCHES "ORVANE_TEST_HOOKS")
      set(found ON)
      break()
    endif()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      orvane_links_hooks(below ${deps})
      if(below)
        set(found ON)
        break()
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
