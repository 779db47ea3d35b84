# Finds the header-only Asio library and makes the imported target Asio::asio,
# which carries its include folder and the definitions this project builds it with.
#
# The cross build must see Asio alone, never the build machine's system headers
# beside it, so the include folder is one in the build tree that holds only
# links to asio.hpp and asio/. Set DEVSERVER_ASIO_INCLUDE_DIR when Asio sits
# somewhere unusual.
find_path(DEVSERVER_ASIO_INCLUDE_DIR asio.hpp NO_CMAKE_FIND_ROOT_PATH
  PATHS /usr/local/include /usr/include
  DOC "Folder holding asio.hpp (Debian: libasio-dev)")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Asio
  REQUIRED_VARS DEVSERVER_ASIO_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "install Asio (Debian: libasio-dev, or run scripts/deps.sh), or set DEVSERVER_ASIO_INCLUDE_DIR to the folder that holds asio.hpp")

if(Asio_FOUND AND NOT TARGET Asio::asio)
  set(asio_only ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${asio_only})
  file(CREATE_LINK ${DEVSERVER_ASIO_INCLUDE_DIR}/asio.hpp ${asio_only}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${DEVSERVER_ASIO_INCLUDE_DIR}/asio ${asio_only}/asio SYMBOLIC)
  find_package(Threads REQUIRED)
  add_library(Asio::asio INTERFACE IMPORTED)
  target_include_directories(Asio::asio SYSTEM INTERFACE ${asio_only})
  target_link_libraries(Asio::asio INTERFACE Threads::Threads)
  # Asio picks its allocation functions by a macro of the standard library,
  # which is unset in a file that includes Asio before any standard header;
  # files disagreeing on it pair aligned_alloc with operator delete. Fixing the
  # choice keeps every file the same whatever its include order. A request runs
  # up to four nested coroutines; Asio keeps two freed frames per thread by
  # default, so the others went back to malloc on every request.
  target_compile_definitions(Asio::asio INTERFACE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
  if(WIN32)
    target_link_libraries(Asio::asio INTERFACE ws2_32 mswsock)
  endif()
endif()
