# Creates the Wine prefix of the test runs once (about 6 s) and starts its wineserver, so that the
# tests, which start in parallel, find both ready. Run with -DWINE=<wine> -DPREFIX=<folder>.
if(NOT EXISTS "${PREFIX}/system.reg")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${PREFIX} WINEDLLOVERRIDES=mscoree,mshtml= ${WINE}boot
            --init
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot failed: ${result}")
  endif()
  # The server wineboot started goes first, so that the one below is the run's.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PREFIX} ${WINE}server -w)
endif()

# One wineserver for the whole run, kept a minute past the last program. Debian's wrapper starts
# it with -p0: it would end whenever no program happens to run and start again, with the
# prefix's services, for the next one, and a program that starts or ends during that hand-over
# can hang at its exit. Exit code 2: one is running already.
set(env ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${PREFIX} WINEDLLOVERRIDES=mscoree,mshtml=)
# Output to a file: the server and the services stay, and would hold a pipe open for good.
set(log ${PREFIX}/../wineserver.log)
execute_process(COMMAND ${env} ${WINE}server -p60 RESULT_VARIABLE result OUTPUT_FILE ${log} ERROR_FILE ${log})
if(NOT result EQUAL 0 AND NOT result EQUAL 2)
  message(FATAL_ERROR "wineserver -p60 failed: ${result}")
endif()
# The prefix's services come up once, here, not in the first programs that start in parallel.
execute_process(COMMAND ${env} ${WINE} cmd /c exit 0 RESULT_VARIABLE result OUTPUT_FILE ${log} ERROR_FILE ${log})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the first Wine program failed: ${result}")
endif()
