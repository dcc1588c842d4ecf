# Installs the build into a fresh prefix and uses the package as its users
# would: a C program built with pkg-config, the same program built by CMake
# with find_package(zem_km) and the target zem_km::zem_km, and the installed
# zemkm. Each runs against a fresh property store of its own and must reach
# "ready".
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(R "" "OUTPUT" "" ${ARGN})
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${R_UNPARSED_ARGUMENTS}")
    message(FATAL_ERROR "${cmd}\nexited ${rc}:\n${out}${err}")
  endif()
  if(R_OUTPUT)
    string(STRIP "${out}" out)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Runs a program with a fresh property store; it must print `want` and leave
# the status property "ready".
function(expect_ready name want)
  set(store "${WORK_DIR}/store-${name}")
  file(MAKE_DIRECTORY "${store}")
  run(${CMAKE_COMMAND} -E env "ZEMKM_PROPERTY_DIR=${store}" ${ARGN} OUTPUT out)
  if(NOT out MATCHES "${want}")
    message(FATAL_ERROR "${name} printed\n${out}\nnot ${want}")
  endif()
  file(READ "${store}/rw.km_fips_status" property)
  if(NOT property STREQUAL "ready")
    message(FATAL_ERROR "${name} left the status property '${property}', not 'ready'")
  endif()
  message(STATUS "${name}: ready")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

set(install ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
if(CONFIG)
  list(APPEND install --config "${CONFIG}")
endif()
run(${CMAKE_COMMAND} -E env --unset=DESTDIR ${install})
foreach(file ${LIBDIR}/libzem_km.so include/zem_km.h ${BINDIR}/zemkm ${LIBDIR}/pkgconfig/zem_km.pc
             ${LIBDIR}/cmake/zem_km/zem_km-config.cmake ${LIBDIR}/cmake/zem_km/zem_km-config-version.cmake
             ${LIBDIR}/cmake/zem_km/zem_km-targets.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "cmake --install did not install ${file}")
  endif()
endforeach()

separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")

# pkg-config.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
set(pkg ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig" "${PKG_CONFIG}")
run(${pkg} --modversion zem_km OUTPUT version)
run(${pkg} --cflags zem_km OUTPUT pc_cflags)
run(${pkg} --libs zem_km OUTPUT pc_libs)
if(NOT pc_libs MATCHES "-L${prefix}/${LIBDIR}( |$)" OR NOT pc_cflags STREQUAL "-I${prefix}/include")
  message(FATAL_ERROR "zem_km.pc does not name the prefix: '${pc_cflags}' '${pc_libs}'")
endif()
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
run("${CC}" ${cflags} -std=c99 -pedantic -Wall -Wextra -Werror ${pc_cflags} "${CONSUMER_DIR}/consumer.c"
    -o "${WORK_DIR}/consumer-pkg-config" ${ldflags} ${pc_libs} "-Wl,-rpath,${prefix}/${LIBDIR}")
expect_ready(pkg-config "^ready$" "${WORK_DIR}/consumer-pkg-config")

# find_package(zem_km).
set(configure ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer-build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${CFLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}")
if(MAKE_PROGRAM)
  list(APPEND configure "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(TOOLCHAIN)
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
run(${CMAKE_COMMAND} -E env --unset=CMAKE_PREFIX_PATH ${configure})
file(READ "${WORK_DIR}/consumer-build/CMakeCache.txt" cache)
if(NOT cache MATCHES "zem_km_DIR:PATH=${prefix}/${LIBDIR}/cmake/zem_km\n")
  message(FATAL_ERROR "find_package(zem_km) did not find the installed package")
endif()
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer-build")
expect_ready(find_package "^ready$" "${WORK_DIR}/consumer-build/consumer")

# The installed command finds the installed library beside it.
run("${READELF}" -d "${prefix}/${BINDIR}/zemkm" OUTPUT dynamic)
if(NOT dynamic MATCHES "\\$ORIGIN/" OR dynamic MATCHES "${BUILD_DIR}")
  message(FATAL_ERROR "the installed zemkm does not find its library relative to itself:\n${dynamic}")
endif()
expect_ready(zemkm "module status:   ready \\(0\\)" "${prefix}/${BINDIR}/zemkm" status)

file(REMOVE_RECURSE "${WORK_DIR}")
