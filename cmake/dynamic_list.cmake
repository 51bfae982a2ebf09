# cmake -DMODULE=FILE -DOUT=FILE -DNM=PROGRAM -P dynamic_list.cmake
# Writes a linker dynamic list naming every dynamic symbol of MODULE, defined or not: the
# program exports just those of its own, so the module finds the core's functions and binds its
# copies of shared inline and template state (asio's) to the program's, and nothing else is
# exported.
execute_process(COMMAND ${NM} -D --format=posix ${MODULE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} on ${MODULE} failed: ${err}")
endif()
string(REGEX REPLACE "\n$" "" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(list "{\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  # Versioned references (name@VERSION) belong to the system's libraries, not to the program.
  if(name AND NOT name MATCHES "@")
    string(APPEND list "  ${name};\n")
  endif()
endforeach()
string(APPEND list "};\n")
file(WRITE ${OUT}.tmp "${list}")
file(RENAME ${OUT}.tmp ${OUT})
