# Our own targets link device_agent_options: warnings as errors, and __FILE__ printed
# relative to src/ (log lines show "ota_src/http_connect.cpp", not a build path).
add_library(device_agent_options INTERFACE)
target_compile_options(device_agent_options INTERFACE
  -Wall -Wextra -Wconversion -Wsign-conversion -Werror
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/src/=)
target_compile_definitions(device_agent_options INTERFACE _GNU_SOURCE)
target_include_directories(device_agent_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(device_agent_options INTERFACE Threads::Threads)
