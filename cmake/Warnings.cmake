# Warning flags for every target of this project (not for third-party code).
add_library(vesk_warnings INTERFACE)
target_compile_options(vesk_warnings INTERFACE -Wall -Wextra)
if(VESK_WERROR)
  target_compile_options(vesk_warnings INTERFACE -Werror)
endif()
