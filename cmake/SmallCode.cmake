# Options for code that ships in the launcher: small code, and no unwind tables (nothing
# unwinds, and on PE the tables would keep every function alive through the linker's
# section collection). Included by each library the launcher links.
include_guard(GLOBAL)
add_library(tarnwick_small_code INTERFACE)
target_compile_options(tarnwick_small_code INTERFACE
  $<$<CONFIG:Release,MinSizeRel>:-Os>
  -fno-asynchronous-unwind-tables -fno-unwind-tables)
