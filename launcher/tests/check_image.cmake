# Checks the shipped executable: only system DLLs from the allowed set are imported, it is
# a GUI program, and (when MAX_BYTES is given) its size stays within the budget.
#   cmake -DOBJDUMP=... -DIMAGE=... [-DMAX_BYTES=n] -P check_image.cmake
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${IMAGE}")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
set(allowed KERNEL32.dll USER32.dll ADVAPI32.dll msvcrt.dll)
set(seen "")
foreach(line IN LISTS names)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND seen ${dll})
  list(FIND allowed ${dll} found)
  if(found EQUAL -1)
    message(SEND_ERROR "imports ${dll}, outside ${allowed}")
  endif()
endforeach()
message(STATUS "imports: ${seen}")

if(NOT dump MATCHES "Subsystem[ \t]+00000002")
  message(SEND_ERROR "not a Windows GUI program")
endif()

file(SIZE ${IMAGE} bytes)
message(STATUS "size: ${bytes} bytes")
if(MAX_BYTES AND bytes GREATER MAX_BYTES)
  message(SEND_ERROR "${bytes} bytes, over the budget of ${MAX_BYTES}")
endif()
