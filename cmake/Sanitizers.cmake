# VESK_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer (and LeakSanitizer).
# VESK_SANITIZE=thread: ThreadSanitizer.
if(VESK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VESK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not model;
  # the mutex-based form is equivalent and visible to it.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
elseif(NOT VESK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESK_SANITIZE must be empty, address or thread (got '${VESK_SANITIZE}')")
endif()
