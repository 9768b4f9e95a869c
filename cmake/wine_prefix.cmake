# Creates the Wine prefix of the test runs once (about 6 s), so that the tests, which start in
# parallel, find it ready. Run with -DWINE=<wine> -DPREFIX=<folder>.
if(NOT EXISTS "${PREFIX}/system.reg")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${PREFIX} WINEDLLOVERRIDES=mscoree,mshtml= ${WINE}boot
            --init
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot failed: ${result}")
  endif()
endif()
