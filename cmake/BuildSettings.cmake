# Standard settings and warnings as two interface targets that every module links.
add_library(zarn_standard INTERFACE)
target_compile_features(zarn_standard INTERFACE cxx_std_23)
set_target_properties(zarn_standard PROPERTIES INTERFACE_CXX_EXTENSIONS OFF)
# Headers are included by their path from the top of the tree: "common/files/files.hpp".
target_include_directories(zarn_standard INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
find_package(Threads REQUIRED)
target_link_libraries(zarn_standard INTERFACE Threads::Threads)

add_library(zarn_warnings INTERFACE)
target_compile_options(zarn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(ZARN_WARNINGS_AS_ERRORS)
  target_compile_options(zarn_warnings INTERFACE -Werror)
endif()

if(ZARN_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ZARN_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Code that includes asio: g++ warns that the thread sanitizer does not model asio's memory fences
# (only its asynchronous operations use them; this code uses the blocking ones).
add_library(zarn_asio INTERFACE)
if(ZARN_SANITIZE_THREAD)
  target_compile_options(zarn_asio INTERFACE -Wno-tsan)
endif()

if(ZARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
