# zarn_module(<target> DEPS <public deps...> PRIVATE_DEPS <private deps...>)
# One library from every .cpp of the current folder except main.cpp (entry points are added
# with add_executable next to it) and the other platform's sources, so that new source files
# need no edit here.
function(zarn_module target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # Platform forms sit beside the portable code as <name>_posix.cpp and <name>_windows.cpp.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC zarn_standard ${ARG_DEPS} PRIVATE zarn_warnings ${ARG_PRIVATE_DEPS})
endfunction()
