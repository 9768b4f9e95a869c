# Every public header, compiled alone as C++17, stops with the message that it needs C++20.
#   cmake -DCXX=<compiler> -DINCLUDE_DIR=<include folder> -P test_header_standard.cmake
file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/*.h)
set(silent "")
foreach(header ${headers})
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -Wfatal-errors -I ${INCLUDE_DIR} -x c++
    ${INCLUDE_DIR}/${header} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 OR NOT output MATCHES "need C\\+\\+20 or later")
    list(APPEND silent "${header}")
  endif()
endforeach()
list(LENGTH headers count)
if(silent)
  string(REPLACE ";" "\n  " silent "${silent}")
  message(FATAL_ERROR "headers that do not say they need C++20:\n  ${silent}")
endif()
message("${count} headers say they need C++20")
