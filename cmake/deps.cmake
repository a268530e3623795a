# Third-party dependencies: Boost.Asio (header only, from the boost-headers
# package on PyPI or a system Boost), OpenSSL (libssl-dev) for TLS, and the
# Python development files.
find_package(Threads REQUIRED)
find_package(OpenSSL 1.1.1 REQUIRED)

if(NOT Python_EXECUTABLE AND DEFINED ENV{KOVA_PYTHON})
  set(Python_EXECUTABLE $ENV{KOVA_PYTHON})
endif()
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)

if(NOT KOVA_BOOST_INCLUDE_DIR)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import boost_headers; print(boost_headers.get_include())"
    OUTPUT_VARIABLE _boost_inc OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _boost_rc ERROR_QUIET)
  if(_boost_rc EQUAL 0 AND EXISTS "${_boost_inc}/boost/asio.hpp")
    set(KOVA_BOOST_INCLUDE_DIR ${_boost_inc})
  else()
    find_path(KOVA_BOOST_INCLUDE_DIR boost/asio.hpp)
  endif()
endif()
if(NOT KOVA_BOOST_INCLUDE_DIR)
  message(FATAL_ERROR "Boost.Asio headers not found: pip install boost-headers")
endif()
message(STATUS "Boost headers: ${KOVA_BOOST_INCLUDE_DIR}")

add_library(kova_asio_headers INTERFACE)
target_include_directories(kova_asio_headers SYSTEM INTERFACE ${KOVA_BOOST_INCLUDE_DIR})
target_compile_definitions(kova_asio_headers INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_ASIO_DISABLE_BOOST_REGEX)
target_link_libraries(kova_asio_headers INTERFACE Threads::Threads)
