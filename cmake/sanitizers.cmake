# DEVICE_AGENT_SANITIZE: address (ASan + UBSan, every report fatal) or thread (TSan).
# scripts/test.d/30-asan, 35-tsan and 60-memcheck (valgrind, plain build) use them.
if(DEVICE_AGENT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(DEVICE_AGENT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT DEVICE_AGENT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DEVICE_AGENT_SANITIZE must be empty, address or thread")
endif()

if(NOT DEVICE_AGENT_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The instrumentation hides initialisations from GCC's flow analysis: it then
  # warns inside libstdc++ (std::function in <regex>) about values that are set.
  # Still shown; the plain build keeps it an error.
  add_compile_options(-Wno-error=maybe-uninitialized)
endif()
