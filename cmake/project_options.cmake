# Shared compile settings: warnings as errors on our own code, header-only fmt,
# and the third-party include folder for the Windows cross build.

add_library(zelto_options INTERFACE)
target_compile_options(zelto_options INTERFACE -Wall -Wextra -Wpedantic -Werror)
target_compile_definitions(zelto_options INTERFACE FMT_HEADER_ONLY=1)

if(WIN32)
  # Never point MinGW at /usr/include itself: the Linux C headers there would
  # shadow MinGW's own. A folder of links to the header-only libraries only.
  set(ZELTO_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${ZELTO_THIRD_PARTY_INCLUDE})
  foreach(lib boost nlohmann fmt)
    if(NOT EXISTS ${ZELTO_THIRD_PARTY_INCLUDE}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${ZELTO_THIRD_PARTY_INCLUDE}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(zelto_options SYSTEM INTERFACE ${ZELTO_THIRD_PARTY_INCLUDE})
  target_compile_definitions(zelto_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_options(zelto_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# Adds every .cpp under the given folders (recursively) to a target; new files
# are picked up at the next build without touching the CMake lists.
function(zelto_glob_sources target)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    target_sources(${target} PRIVATE ${srcs})
  endforeach()
endfunction()
