# Writes the digest and size of the proxy core this build ships into a source file of the
# program, so the program's integrity check always knows the one core it accepts.
# Inputs: CORE (the built core), OUT (the source file to write).
file(SHA256 "${CORE}" digest)
file(SIZE "${CORE}" size)
# A good core is never reported damaged, and an emptied or half-written one still is.
math(EXPR minimum "${size} / 2")
if(minimum GREATER 1048576)
  set(minimum 1048576)
endif()
set(body "// Generated at build time from the shipped core. Do not edit.\n#include \"core_build.hpp\"\n\nnamespace vlm::build {\nconst char kShippedCoreSha256[] = \"${digest}\";\nconst long long kShippedCoreMinSize = ${minimum};\n}  // namespace vlm::build\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
