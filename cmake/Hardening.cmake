# The hardening Debian builds its own packages with, for everything this
# project compiles: stack protector, fortified libc calls where the compiler
# can see buffer sizes, and a relocation table resolved at start and then made
# read-only. Sanitizer and fuzz builds (the fuzzers run under AddressSanitizer)
# go without: the sanitizers put their own checks in place of the fortified
# calls.
if(VESK_SANITIZE STREQUAL "" AND NOT VESK_BUILD_FUZZ)
  add_compile_options(-fstack-protector-strong)
  # _FORTIFY_SOURCE works only with optimisation.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
