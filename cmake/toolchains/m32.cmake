# 32-bit x86 with the host's multilib compilers: the word size and ABI of the
# target devices. Libraries come from Debian's i386 multiarch packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Never pick up a 64-bit library: pkg-config looks at the i386 files only,
# and the 64-bit directories are out of every find_*() search.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake /usr/lib64 /lib64)

# i386 programs run on this host as they are, unless a preset names an
# emulator of another CPU (a cache entry, so a value given on the command
# line stands). CMake runs the tests and their discovery through it.
set(CMAKE_CROSSCOMPILING_EMULATOR "" CACHE STRING "Runs the built programs, e.g. qemu-i386;-cpu;n270")
