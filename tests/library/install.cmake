# Installs the build into a fresh prefix and checks the installed library:
# its path slot names where it was installed, it is its ELF image plus one
# trailer, and a program built against it reaches "ready", while the same
# file with a byte appended fails its integrity check.
#
# MODE: plain (cmake --install --prefix P), strip (... --strip) or destdir
# (DESTDIR=D cmake --install --prefix P, then D/P copied to P as a package
# manager would).
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nexited ${rc}:\n${out}")
  endif()
  message(STATUS "${out}")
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

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(lib "${prefix}/${LIBDIR}/libzem_km.so")

set(install ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
if(CONFIG)
  list(APPEND install --config "${CONFIG}")
endif()
if(MODE STREQUAL "destdir")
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
  message(FATAL_ERROR "MODE must be plain, strip or destdir")
endif()

expect_slot("${lib}" "${lib}")
expect_one_trailer("${lib}")

separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")
set(consumer "${WORK_DIR}/consumer")
run("${CC}" ${cflags} -std=c99 -pedantic -Wall -Wextra -Werror
    "-I${prefix}/${INCLUDEDIR}" "-I${TEST_INCLUDE}" "${CONSUMER}" -o "${consumer}"
    ${ldflags} "-L${prefix}/${LIBDIR}" -lzem_km "-Wl,-rpath,${prefix}/${LIBDIR}")
run("${consumer}")

# The installed library checks its own installed file, not the build's.
file(APPEND "${lib}" "x")
run("${consumer}" 2 6)

file(REMOVE_RECURSE "${WORK_DIR}")
