# The hardening Debian builds its own packages with, for everything this
# project compiles: stack protector, fortified libc calls where the compiler
# can see buffer sizes, and a relocation table resolved at start and then made
# read-only. Sanitizer builds go without: the sanitizers put their own checks
# in place of the fortified calls.
if(VESK_SANITIZE STREQUAL "")
  add_compile_options(-fstack-protector-strong)
  # _FORTIFY_SOURCE works only with optimisation.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
