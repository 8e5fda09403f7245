# Links the libraries every start needs statically: the archives Debian ships (libsodium,
# RE2, pugixml), toml++ and fmt as headers only, and, for the executable alone, libstdc++
# and libgcc (test and benchmark programs share theirs with GoogleTest and Google
# Benchmark). A start then maps and relocates only the C library, as `cat` does; what
# only some starts use (libcurl, libarchive) is still loaded on first use.
foreach(dependency SODIUM:sodium RE2:re2 PUGIXML:pugixml)
  string(REPLACE ":" ";" parts ${dependency})
  list(GET parts 0 prefix)
  list(GET parts 1 library)
  find_library(${prefix}_ARCHIVE NAMES lib${library}.a REQUIRED)
  set_property(TARGET PkgConfig::${prefix} PROPERTY
    INTERFACE_LINK_LIBRARIES ${${prefix}_ARCHIVE} Threads::Threads)
endforeach()

set_property(TARGET PkgConfig::TOMLPP PROPERTY INTERFACE_LINK_LIBRARIES "")
set_property(TARGET PkgConfig::TOMLPP PROPERTY INTERFACE_COMPILE_OPTIONS "")
set_property(TARGET PkgConfig::TOMLPP PROPERTY INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

set(QUORBEL_FMT fmt::fmt-header-only)

set(QUORBEL_STATIC_RUNTIME -static-libstdc++ -static-libgcc -Wl,--gc-sections)
