# Cross build for 64-bit Windows with Debian's Clang 16 and lld 16, against
# GCC's MinGW-w64 headers, libstdc++ and runtime (posix thread model), so
# that both compilers build the same program.
include(${CMAKE_CURRENT_LIST_DIR}/windows-target.cmake)

set(triple x86_64-w64-windows-gnu)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_ASM_COMPILER clang-16)
set(CMAKE_ASM_COMPILER_TARGET ${triple})

# GCC's installation of the posix flavour: its libstdc++, libgcc and
# winpthreads, which GCC's driver links of itself.
set(tervane_gcc_dir /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(tervane_mingw_flags "--sysroot=/usr/x86_64-w64-mingw32 -isystem ${tervane_gcc_dir}/include/c++ -isystem ${tervane_gcc_dir}/include/c++/x86_64-w64-mingw32 -isystem /usr/x86_64-w64-mingw32/include")
# Source locations with the host's separator, "src/SFSE/API.cpp" as GCC
# writes them, not the target's backslashes: a report reads the same from
# either build.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -fno-file-reproducible ${tervane_mingw_flags}")
set(CMAKE_C_FLAGS_INIT "-fno-file-reproducible ${tervane_mingw_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=/usr/lib/llvm-16/bin/ld.lld -pthread -Wno-unused-command-line-argument -L${tervane_gcc_dir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "--ld-path=/usr/lib/llvm-16/bin/ld.lld -pthread -Wno-unused-command-line-argument -L${tervane_gcc_dir}")
# Strips the runtime's DWARF from the release DLL after the link.
set(TERVANE_OBJCOPY /usr/lib/llvm-16/bin/llvm-objcopy)
# The PDB keeps lld's command line, which holds a -L for every folder of
# LIBRARY_PATH: a machine's environment stays out of it.
set(CMAKE_C_LINKER_LAUNCHER env -u LIBRARY_PATH)
set(CMAKE_CXX_LINKER_LAUNCHER env -u LIBRARY_PATH)
