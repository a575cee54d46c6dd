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

# GCC's installation of the posix flavour: its libstdc++ and libgcc.
set(tervane_gcc_dir /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(tervane_mingw_flags "--sysroot=/usr/x86_64-w64-mingw32 -isystem ${tervane_gcc_dir}/include/c++ -isystem ${tervane_gcc_dir}/include/c++/x86_64-w64-mingw32 -isystem /usr/x86_64-w64-mingw32/include")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ ${tervane_mingw_flags}")
set(CMAKE_C_FLAGS_INIT "${tervane_mingw_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${tervane_gcc_dir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${tervane_gcc_dir}")
