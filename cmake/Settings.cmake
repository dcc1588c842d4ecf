# Build settings. The keys and the counter block are fixed at build time;
# records made by one build open only under a build with the same
# ZEMKM_INITIAL_COUNTER.

set(ZEMKM_PLATFORM "host" CACHE STRING "Platform layer: host (file-backed properties) or android")
set_property(CACHE ZEMKM_PLATFORM PROPERTY STRINGS host android)
if(NOT ZEMKM_PLATFORM MATCHES "^(host|android)$")
  message(FATAL_ERROR "ZEMKM_PLATFORM must be host or android, not '${ZEMKM_PLATFORM}'")
endif()

set(ZEMKM_RNG_BASE_KEY "34bc632a1f2a8704cc7871011fcd10d6" CACHE STRING
    "Generator base key, 32 hex digits, not all zero")
set(ZEMKM_INTEGRITY_KEY "0f7cf5badd7f288abdfb8c0037f3ec51aa56b504119b52fa10f470aa5c165492" CACHE STRING
    "HMAC key of the library file's integrity trailer, 64 hex digits")
set(ZEMKM_INITIAL_COUNTER "79c0f35a403e8b9a04a02e66ac623cee" CACHE STRING
    "Initial counter block of the envelope's counter mode, 32 hex digits; stored records depend on it")
set(ZEMKM_LIBRARY_PATH "" CACHE STRING
    "File the installed library's integrity check reads; empty: where it is installed")
set(ZEMKM_ENTROPY_PATH "/dev/random" CACHE STRING "Entropy device read for every new key")
set(ZEMKM_PROPERTY_DIR "/run/zem_km" CACHE STRING
    "Host property store directory; the environment variable ZEMKM_PROPERTY_DIR overrides it")
option(ZEMKM_WERROR "Treat warnings as errors" OFF)
option(ZEMKM_BUILD_BENCH "Build the benchmarks (needs Google Benchmark, Nettle, OpenSSL)" OFF)
option(ZEMKM_BENCH_PEERS "With the benchmarks: those beside the peers; OFF builds the timing check alone" ON)
option(ZEMKM_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86|x86)$")
  set(_x86_default ON)
else()
  set(_x86_default OFF)
endif()
option(ZEMKM_SHA_EXTENSIONS "Use the x86 SHA extensions where the CPU has them" ${_x86_default})
option(ZEMKM_SSSE3 "Use the SSSE3 routines where the CPU has SSSE3: SHA-256 with the message schedule in vectors, vector-permute AES" ${_x86_default})
option(ZEMKM_AES_INSTRUCTIONS "Use the x86 AES instructions where the CPU has them" ${_x86_default})
# The Atom routine is 32-bit x86 assembly on SSSE3: 64-bit builds leave it
# out whatever this says, so that one configuration serves both word sizes.
option(ZEMKM_ATOM "Use the SHA-256 routine for the Atoms before Goldmont there (32-bit x86, SSSE3)"
       ${_x86_default})

# The routines that need a CPU feature, each by its word and the setting
# that admits it: ZEMKM_HAVE_<word> in zem_km_config.h is 1 where the
# setting is on, and the routine's file compiles to nothing where it is 0.
set(ZEMKM_FEATURE_ROUTINES
  SHANI:ZEMKM_SHA_EXTENSIONS
  AESNI:ZEMKM_AES_INSTRUCTIONS
  SSSE3:ZEMKM_SSSE3
  VPAES:ZEMKM_SSSE3
  ATOM:ZEMKM_ATOM
)
set(_defines "")
foreach(_routine IN LISTS ZEMKM_FEATURE_ROUTINES)
  string(REPLACE ":" ";" _routine "${_routine}")
  list(GET _routine 0 _word)
  list(GET _routine 1 _setting)
  if(${_setting})
    list(APPEND _defines "#define ZEMKM_HAVE_${_word} 1")
  else()
    list(APPEND _defines "#define ZEMKM_HAVE_${_word} 0")
  endif()
endforeach()
list(JOIN _defines "\n" ZEMKM_HAVE_DEFINES)

function(zemkm_hex_bytes name digits out)
  set(value "${${name}}")
  string(TOLOWER "${value}" value)
  if(NOT value MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${name} must be ${digits} hex digits")
  endif()
  string(LENGTH "${value}" len)
  if(NOT len EQUAL ${digits})
    message(FATAL_ERROR "${name} must be ${digits} hex digits, not ${len}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${value}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

zemkm_hex_bytes(ZEMKM_RNG_BASE_KEY 32 ZEMKM_RNG_BASE_KEY_BYTES)
if(ZEMKM_RNG_BASE_KEY MATCHES "^0+$")
  message(FATAL_ERROR "ZEMKM_RNG_BASE_KEY must not be all zero: every seed would fail the key/seed test")
endif()
zemkm_hex_bytes(ZEMKM_INTEGRITY_KEY 64 ZEMKM_INTEGRITY_KEY_BYTES)
zemkm_hex_bytes(ZEMKM_INITIAL_COUNTER 32 ZEMKM_INITIAL_COUNTER_BYTES)

if(ZEMKM_LIBRARY_PATH STREQUAL "" AND ZEMKM_PLATFORM STREQUAL "android")
  set(ZEMKM_LIBRARY_PATH "/system/lib/libzem_km.so")  # where the device loads it from
endif()
if(NOT ZEMKM_LIBRARY_PATH STREQUAL "")
  set(ZEMKM_LIBRARY_PATH_DEFAULT "${ZEMKM_LIBRARY_PATH}")
else()
  set(ZEMKM_LIBRARY_PATH_DEFAULT "${CMAKE_INSTALL_FULL_LIBDIR}/libzem_km.so")
endif()
string(LENGTH "${ZEMKM_LIBRARY_PATH_DEFAULT}" _len)
if(_len GREATER 511)
  message(FATAL_ERROR "ZEMKM_LIBRARY_PATH is longer than 511 bytes")
endif()

set(ZEMKM_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file(cmake/zem_km_config.h.in "${ZEMKM_GENERATED_DIR}/zem_km_config.h" @ONLY)
