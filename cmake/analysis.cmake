# Static analysis as CTest tests (label "tidy"): clang-format over every C
# and C++ file, clang-tidy on each source
# file of the library, its tools and the command, with .clang-tidy, and
# cppcheck over all of them with .cppcheck-suppressions. Included into the
# project by the tidy preset (CMAKE_PROJECT_INCLUDE); the tests are added
# once the whole tree is configured.
find_program(ZEMKM_CLANG_TIDY NAMES clang-tidy-14 clang-tidy REQUIRED)
find_program(ZEMKM_CPPCHECK NAMES cppcheck REQUIRED)
find_program(ZEMKM_CLANG_FORMAT NAMES clang-format-14 clang-format REQUIRED)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

function(zemkm_add_analysis_tests)
  set(src "${PROJECT_SOURCE_DIR}")
  set(db "${PROJECT_BINARY_DIR}/analysis")
  # The compile database narrowed to the code under analysis: the test
  # programs compile some of the same files with flags of their own.
  add_test(NAME tidy.compile_database
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${src} -DINPUT=${PROJECT_BINARY_DIR}/compile_commands.json
                   -DOUTPUT=${db}/compile_commands.json -P ${src}/cmake/analysis_database.cmake)
  set_tests_properties(tidy.compile_database PROPERTIES LABELS tidy FIXTURES_SETUP zemkm_analysis_db)

  file(GLOB_RECURSE files RELATIVE "${src}" CONFIGURE_DEPENDS
       "${src}/src/*.cpp" "${src}/tools/*.cpp" "${src}/cli/*.cpp")
  foreach(f IN LISTS files)
    add_test(NAME tidy.clang-tidy.${f}
             COMMAND ${ZEMKM_CLANG_TIDY} -p ${db} --quiet "${src}/${f}")
    set_tests_properties(tidy.clang-tidy.${f} PROPERTIES LABELS tidy FIXTURES_REQUIRED zemkm_analysis_db
                         TIMEOUT 600)
  endforeach()

  # Every C and C++ file of the project follows .clang-format.
  file(GLOB_RECURSE formatted RELATIVE "${src}" CONFIGURE_DEPENDS
       "${src}/include/*.h" "${src}/src/*.cpp" "${src}/src/*.h" "${src}/tools/*.cpp" "${src}/cli/*.cpp"
       "${src}/cli/*.h" "${src}/tests/*.cpp" "${src}/tests/*.h" "${src}/tests/*.c" "${src}/bench/*.cpp"
       "${src}/fuzz/*.cpp" "${src}/fuzz/*.h")
  add_test(NAME tidy.clang-format
           COMMAND ${ZEMKM_CLANG_FORMAT} --dry-run -Werror ${formatted}
           WORKING_DIRECTORY ${src})
  set_tests_properties(tidy.clang-format PROPERTIES LABELS tidy)

  add_test(NAME tidy.cppcheck
           COMMAND ${ZEMKM_CPPCHECK} --project=${db}/compile_commands.json --std=c++20 --library=posix
                   --enable=warning,style,performance,portability --inline-suppr
                   --suppressions-list=${src}/.cppcheck-suppressions --error-exitcode=1 --quiet
                   --template=gcc -j 2 --cppcheck-build-dir=${db}/cppcheck)
  set_tests_properties(tidy.cppcheck PROPERTIES LABELS tidy FIXTURES_REQUIRED zemkm_analysis_db TIMEOUT 1200)
  file(MAKE_DIRECTORY "${db}/cppcheck")
endfunction()

cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL zemkm_add_analysis_tests)
