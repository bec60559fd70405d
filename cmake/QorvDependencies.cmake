# Every dependency is a Debian package (scripts/install-deps.sh); nothing is fetched at build time.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PNG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Debian's libasio-dev is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qorv_asio INTERFACE)
target_include_directories(qorv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(qorv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qorv_asio INTERFACE Threads::Threads)
# Under ThreadSanitizer, asio without its fenced blocks: GCC's ThreadSanitizer does not model
# atomic_thread_fence (it warns, -Wtsan, at each fenced handler completion), and on Linux those
# fences only repeat the ordering that the scheduler's and the reactor's mutexes already give each
# handler, which the sanitizer does see. Without them the sanitizer checks the code it can judge,
# and no warning is silenced.
if(QORV_SANITIZE STREQUAL "thread")
  target_compile_definitions(qorv_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()

find_program(QORV_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
