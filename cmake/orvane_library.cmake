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
