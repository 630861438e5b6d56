# Libraries from Debian's packages (scripts/install-deps.sh installs them).
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
add_library(botan ALIAS PkgConfig::BOTAN)
# Debian's libzip CMake package names its command-line tools, which live in other packages;
# pkg-config finds the library alone.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
add_library(libzip ALIAS PkgConfig::LIBZIP)
