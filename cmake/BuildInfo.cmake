# Build-time settings compiled into the programs (generated/build_info.hpp).
set(ZARN_VERSION "v2020.4.2" CACHE STRING "Program version string")
set(ZARN_BUILD "9f68ab2" CACHE STRING "Short identifier of the source revision")
set(sandbox "false" CACHE STRING "Environment the build is for, read as a boolean: true is the sandbox, false production")
set(rootPublicKey "" CACHE FILEPATH "ASCII-armoured root public key replacing the built-in one (empty: built-in)")
set(ZARN_PASSWORD_SALT "B3E1907AC52F48D6E0A97C41F28B5D3C" CACHE STRING "Account password salt: 32 upper-case hexadecimal digits")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.hpp.in ${PROJECT_BINARY_DIR}/generated/build_info.hpp @ONLY)
