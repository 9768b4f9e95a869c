# Installs the build into a fresh prefix, then builds examples/minimal_host from that prefix alone,
# once through find_package(vq) and once through pkg-config, and runs both builds.
#   cmake -DBUILD_DIR=<vq build> -DSOURCE_DIR=<vq source> -DWORK_DIR=<scratch folder> -P test_minimal_host.cmake
# For the Windows cross build add -DTOOLCHAIN_FILE=<file> -DWINE=<wine> -DWINEPREFIX=<prefix>: the
# example is cross-built through find_package(vq) and run under Wine with the installed vq.dll.
foreach(variable BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# find_package(vq) from the prefix.
if(TOOLCHAIN_FILE)
  # The toolchain looks for packages in the MinGW root only: the package folder is named.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/minimal_host -B ${WORK_DIR}/example -G Ninja
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -Dvq_DIR=${prefix}/lib/cmake/vq)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
  string(REPLACE "/" "\\" dll "Z:${prefix}/bin/vq.dll")
  run(${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${WINEPREFIX} WINEDLLOVERRIDES=mscoree,mshtml=
    ${WINE} ${WORK_DIR}/example/minimal_host.exe ${dll})
else()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/minimal_host -B ${WORK_DIR}/example -G Ninja
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/example)
  run(${WORK_DIR}/example/minimal_host)
endif()
message("${output}")
foreach(line "settings filter: 0x00000000 (applies)" "activity executed 1 time(s)" "zelCanUnloadModule: 0x00000000")
  string(FIND "${output}" "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "minimal_host did not print \"${line}\"")
  endif()
endforeach()

if(TOOLCHAIN_FILE)
  return()
endif()

# pkg-config from the prefix: the same program from its flags and its library variable.
find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CXX NAMES c++ g++ REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(${PKG_CONFIG} --cflags vq)
string(STRIP "${output}" cflags)
run(${PKG_CONFIG} --libs vq)
string(STRIP "${output}" libs)
run(${PKG_CONFIG} --variable=library vq)
string(STRIP "${output}" library)
run(${PKG_CONFIG} --variable=cxx_standard vq)
string(STRIP "${output}" standard)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${CXX} -std=c++${standard} ${cflags} -DVQ_DEFAULT_LIBRARY="${library}"
  ${SOURCE_DIR}/examples/minimal_host/main.cpp -o ${WORK_DIR}/minimal_host_pc ${libs} -ldl)
run(${WORK_DIR}/minimal_host_pc)
