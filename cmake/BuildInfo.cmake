# Build-time settings compiled into the programs (generated/build_info.hpp).
set(ZARN_VERSION "v2020.4.2" CACHE STRING "Program version string")
set(ZARN_BUILD "9f68ab2" CACHE STRING "Short identifier of the source revision")
set(sandbox "false" CACHE STRING "Environment the build is for, read as a boolean: true is the sandbox, false production")
set(rootPublicKey "" CACHE FILEPATH "ASCII-armoured root public key replacing the built-in one (empty: built-in)")
set(ZARN_PASSWORD_SALT "B3E1907AC52F48D6E0A97C41F28B5D3C" CACHE STRING "Account password salt: 32 upper-case hexadecimal digits")

# The two built-in root public keys and the optional replacement are compiled in as text. Reading
# them here makes CMake configure again whenever one of the files changes.
function(zarn_read_key out path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "root public key file not found: ${path}")
  endif()
  file(READ "${path}" text)
  if(NOT text MATCHES "-----BEGIN PGP PUBLIC KEY BLOCK-----")
    message(FATAL_ERROR "not an ASCII-armoured public key block: ${path}")
  endif()
  if(text MATCHES "\\)zarnkey\"")
    message(FATAL_ERROR "unexpected text in key file: ${path}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

zarn_read_key(ZARN_SANDBOX_ROOT_KEY ${PROJECT_SOURCE_DIR}/common/integrity/keys/sandbox-root.asc)
zarn_read_key(ZARN_PRODUCTION_ROOT_KEY ${PROJECT_SOURCE_DIR}/common/integrity/keys/production-root.asc)
set(ZARN_ROOT_PUBLIC_KEY "")
if(rootPublicKey)
  get_filename_component(root_key_path "${rootPublicKey}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  zarn_read_key(ZARN_ROOT_PUBLIC_KEY "${root_key_path}")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.hpp.in ${PROJECT_BINARY_DIR}/generated/build_info.hpp @ONLY)
