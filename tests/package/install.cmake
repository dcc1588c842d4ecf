# Installs the build into a fresh prefix and checks the installed library:
# its path slot names where it was installed and it is its ELF image plus one
# trailer. Then, by MODE:
#
#   plain, strip, destdir: cmake --install --prefix P (with --strip; or with
#     DESTDIR=D, then D/P copied to P as a package manager would); a program
#     built against the copy reaches "ready", while the same file with a byte
#     appended fails its integrity check.
#   consume: the package used as its users would. The README's commands
#     between <!-- consume:begin --> and <!-- consume:end --> are run as
#     written (install, then a C program built with pkg-config and run), with
#     only the prefix and the build directory put in; then the same program
#     built by CMake with find_package(zem_km) and the target zem_km::zem_km,
#     and the installed zemkm. Each runs against a fresh property store of
#     its own and must reach "ready". Every relative link of the installed
#     documents must resolve in the prefix.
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
  else()
    message(STATUS "${out}${err}")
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

# The slot is the marker with its NUL, then the path, NUL-padded.
function(expect_slot file want)
  file(READ "${file}" hex HEX)
  string(HEX "zemkm-lib-path:" marker)
  string(FIND "${hex}" "${marker}00" at)
  string(FIND "${hex}" "${marker}00" last REVERSE)
  math(EXPR odd "${at} % 2")
  if(at LESS 0 OR NOT at EQUAL last OR odd)
    message(FATAL_ERROR "${file}: not exactly one path slot")
  endif()
  string(LENGTH "${marker}00" skip)
  math(EXPR at "${at} + ${skip}")
  string(HEX "${want}" path)
  string(LENGTH "${path}00" len)
  string(SUBSTRING "${hex}" ${at} ${len} got)
  if(NOT got STREQUAL "${path}00")
    message(FATAL_ERROR "${file}: path slot does not name ${want} (hex ${got})")
  endif()
endfunction()

# A sealed file is its ELF image, which ends with the section headers, and
# 32 bytes; a second trailer, or one left behind by strip, would show.
function(expect_one_trailer file)
  execute_process(COMMAND "${READELF}" -h -W "${file}" OUTPUT_VARIABLE h RESULT_VARIABLE rc)
  string(REGEX MATCH "Start of section headers: +([0-9]+)" _ "${h}")
  set(shoff "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Size of section headers: +([0-9]+)" _ "${h}")
  set(shentsize "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Number of section headers: +([0-9]+)" _ "${h}")
  set(shnum "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 0 OR shoff STREQUAL "" OR shnum STREQUAL "")
    message(FATAL_ERROR "${file}: not an ELF file:\n${h}")
  endif()
  math(EXPR want "${shoff} + ${shnum} * ${shentsize} + 32")
  file(SIZE "${file}" size)
  if(NOT size EQUAL want)
    message(FATAL_ERROR "${file}: ${size} bytes, its ELF image and one trailer make ${want}")
  endif()
endfunction()

# The README's commands for consuming the package: the fenced block between
# the markers, its lines joined where they end in a backslash.
function(readme_commands out)
  file(READ "${README}" readme)
  string(FIND "${readme}" "<!-- consume:begin -->" begin)
  string(FIND "${readme}" "<!-- consume:end -->" end)
  if(begin LESS 0 OR end LESS begin)
    message(FATAL_ERROR "${README} has no block between <!-- consume:begin --> and <!-- consume:end -->")
  endif()
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${readme}" ${begin} ${length} block)
  if(NOT block MATCHES "\n```sh\n(.*)\n```")
    message(FATAL_ERROR "the consume block of ${README} holds no ```sh fence")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(lib "${prefix}/${LIBDIR}/libzem_km.so")
separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")

set(install ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
if(CONFIG)
  list(APPEND install --config "${CONFIG}")
endif()
if(MODE STREQUAL "consume")
  # The README names the default preset's build directory, a prefix under
  # /opt and the compiler as cc: the test's own are put in their place, cc
  # as a shell function that adds this build's flags (-m32 and the like).
  readme_commands(commands)
  string(REPLACE "build/default" "${BUILD_DIR}" commands "${commands}")
  string(REPLACE "/opt/zem_km/lib/" "${prefix}/${LIBDIR}/" commands "${commands}")
  string(REPLACE "/opt/zem_km/lib " "${prefix}/${LIBDIR} " commands "${commands}")
  string(REPLACE "/opt/zem_km" "${prefix}" commands "${commands}")
  file(WRITE "${WORK_DIR}/readme.sh"
       "set -eux\ncc() { \"${CC}\" ${CFLAGS} -std=c99 -pedantic -Wall -Wextra -Werror \"$@\" ${LDFLAGS}; }\n"
       "${commands}\n")
  configure_file("${CONSUMER_DIR}/consumer.c" "${WORK_DIR}/app.c" COPYONLY)
  get_filename_component(cmake_bin "${CMAKE_COMMAND}" DIRECTORY)
  set(store "${WORK_DIR}/store-readme")
  file(MAKE_DIRECTORY "${store}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DESTDIR --unset=PKG_CONFIG_PATH
                          "PATH=${cmake_bin}:$ENV{PATH}" "ZEMKM_PROPERTY_DIR=${store}" sh "${WORK_DIR}/readme.sh"
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "(^|\n)ready\n")
    message(FATAL_ERROR "the README's commands, as run:\n${commands}\nexited ${rc}:\n${out}${err}")
  endif()
  file(READ "${store}/rw.km_fips_status" property)
  if(NOT property STREQUAL "ready")
    message(FATAL_ERROR "the README's program left the status property '${property}', not 'ready'")
  endif()
elseif(MODE STREQUAL "destdir")
  set(stage "${WORK_DIR}/stage")
  run(${CMAKE_COMMAND} -E env "DESTDIR=${stage}" ${install})
  if(EXISTS "${prefix}")
    message(FATAL_ERROR "DESTDIR staging wrote into the prefix itself")
  endif()
  expect_slot("${stage}${lib}" "${lib}")
  file(COPY "${stage}${prefix}/" DESTINATION "${prefix}")
elseif(MODE STREQUAL "strip")
  run(${CMAKE_COMMAND} -E env --unset=DESTDIR ${install} --strip)
  execute_process(COMMAND "${READELF}" -S -W "${lib}" OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.symtab")
    message(FATAL_ERROR "${lib} was not stripped")
  endif()
elseif(MODE STREQUAL "plain")
  run(${CMAKE_COMMAND} -E env --unset=DESTDIR ${install})
else()
  message(FATAL_ERROR "MODE must be plain, strip, destdir or consume")
endif()

expect_slot("${lib}" "${lib}")
expect_one_trailer("${lib}")

if(NOT MODE STREQUAL "consume")
  set(consumer "${WORK_DIR}/consumer")
  run("${CC}" ${cflags} -std=c99 -pedantic -Wall -Wextra -Werror
      "-I${prefix}/${INCLUDEDIR}" "-I${TEST_INCLUDE}" "${CONSUMER}" -o "${consumer}"
      ${ldflags} "-L${prefix}/${LIBDIR}" -lzem_km "-Wl,-rpath,${prefix}/${LIBDIR}")
  run("${consumer}")

  # The installed library checks its own installed file, not the build's.
  file(APPEND "${lib}" "x")
  run("${consumer}" 2 6)
  file(REMOVE_RECURSE "${WORK_DIR}")
  return()
endif()

foreach(file ${LIBDIR}/libzem_km.so include/zem_km.h ${BINDIR}/zemkm ${LIBDIR}/pkgconfig/zem_km.pc
             ${LIBDIR}/cmake/zem_km/zem_km-config.cmake ${LIBDIR}/cmake/zem_km/zem_km-config-version.cmake
             ${LIBDIR}/cmake/zem_km/zem_km-targets.cmake ${DOCDIR}/README.md ${DOCDIR}/BUILDING.md
             ${DOCDIR}/PERFORMANCE.md ${DOCDIR}/LICENSE ${MANDIR}/man1/zemkm.1)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "cmake --install did not install ${file}")
  endif()
endforeach()

# Every relative link of the installed documents leads to a file installed
# in the prefix and, where it names a section of a document, to one of its
# headings (as the anchor that a Markdown renderer makes of it).
function(heading_anchors document out)
  file(STRINGS "${document}" headings REGEX "^#+ ")
  set(anchors "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^#+ +" "" heading "${heading}")
    string(TOLOWER "${heading}" heading)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" heading "${heading}")
    string(REPLACE " " "-" heading "${heading}")
    list(APPEND anchors "${heading}")
  endforeach()
  set(${out} "${anchors}" PARENT_SCOPE)
endfunction()
file(GLOB documents "${prefix}/${DOCDIR}/*.md")
file(REAL_PATH "${prefix}" real_prefix)
foreach(document IN LISTS documents)
  file(READ "${document}" text)
  # A list element must not hold the "]" that ends a link's text.
  string(REPLACE "](" "<link>(" text "${text}")
  string(REGEX MATCHALL "<link>\\([^)]*\\)" links "${text}")
  get_filename_component(from "${document}" DIRECTORY)
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^<link>\\((.*)\\)$" "\\1" link "${link}")
    if(link MATCHES "^[a-z]+:")
      continue()
    endif()
    string(REGEX REPLACE "#.*" "" path "${link}")
    string(REGEX MATCH "#.*" anchor "${link}")
    if(path STREQUAL "")
      set(target "${document}")
    else()
      set(target "${from}/${path}")
    endif()
    file(REAL_PATH "${target}" real_target)
    string(FIND "${real_target}" "${real_prefix}/" in_prefix)
    if(NOT EXISTS "${target}" OR NOT in_prefix EQUAL 0)
      message(FATAL_ERROR "${document}: the link to ${link} leads to no installed file")
    endif()
    if(anchor)
      string(SUBSTRING "${anchor}" 1 -1 anchor)
      heading_anchors("${target}" anchors)
      if(NOT anchor IN_LIST anchors)
        get_filename_component(name "${target}" NAME)
        message(FATAL_ERROR "${document}: the link to ${link} names no heading of ${name}")
      endif()
    endif()
  endforeach()
endforeach()

# The pkg-config file names the header's version.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
set(pkg ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig" "${PKG_CONFIG}")
run(${pkg} --modversion zem_km OUTPUT version)
file(STRINGS "${prefix}/include/zem_km.h" header_version REGEX "^#define ZEMKM_VERSION_STRING ")
if(NOT header_version STREQUAL "#define ZEMKM_VERSION_STRING \"${version}\"")
  message(FATAL_ERROR "zem_km.pc says version ${version}; the header says ${header_version}")
endif()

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
