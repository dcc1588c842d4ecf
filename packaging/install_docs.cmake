# Run by cmake --install: README.md, BUILDING.md and PERFORMANCE.md into
# ZEMKM_DOCDIR, their links to cli/zemkm.1 and include/zem_km.h pointed at
# the installed ZEMKM_MANUAL and ZEMKM_HEADER, relative to the documents so
# that a copied prefix keeps them; DESTDIR is honoured.
file(RELATIVE_PATH _manual "${ZEMKM_DOCDIR}" "${ZEMKM_MANUAL}")
file(RELATIVE_PATH _header "${ZEMKM_DOCDIR}" "${ZEMKM_HEADER}")
foreach(_doc README.md BUILDING.md PERFORMANCE.md)
  file(READ "${ZEMKM_SOURCE_DIR}/${_doc}" _text)
  string(REPLACE "](cli/zemkm.1)" "](${_manual})" _text "${_text}")
  string(REPLACE "](include/zem_km.h)" "](${_header})" _text "${_text}")
  set(_to "$ENV{DESTDIR}${ZEMKM_DOCDIR}/${_doc}")
  message(STATUS "Installing: ${_to}")
  file(WRITE "${_to}" "${_text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_to}")
endforeach()
