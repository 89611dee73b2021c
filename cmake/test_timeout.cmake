# How long CTest lets a test run: ovrin_test_timeout(OUT SECONDS) sets OUT to
# SECONDS, a quiet machine's limit, stretched for a loaded one by
# OVRIN_TEST_SLOWDOWN from the environment at configure time (scripts/check
# --load sets it; scripts/build configures on every run), rounded up to a
# whole factor and held between 1 and 100. The tests' own waits read the same
# variable when they run (tests/support/wait.h).
set(_slowdown "$ENV{OVRIN_TEST_SLOWDOWN}")
set(OVRIN_TEST_TIMEOUT_FACTOR 1)
if(_slowdown MATCHES "^0*([0-9]+)(\\.([0-9]*))?$")
  set(_whole "${CMAKE_MATCH_1}")
  set(_fraction "${CMAKE_MATCH_3}")
  string(LENGTH "${_whole}" _digits)
  if(_digits GREATER 3)
    set(OVRIN_TEST_TIMEOUT_FACTOR 100)
  else()
    set(OVRIN_TEST_TIMEOUT_FACTOR ${_whole})
    if("${_fraction}" MATCHES "[1-9]")
      math(EXPR OVRIN_TEST_TIMEOUT_FACTOR "${OVRIN_TEST_TIMEOUT_FACTOR} + 1")
    endif()
    if(OVRIN_TEST_TIMEOUT_FACTOR LESS 1)
      set(OVRIN_TEST_TIMEOUT_FACTOR 1)
    elseif(OVRIN_TEST_TIMEOUT_FACTOR GREATER 100)
      set(OVRIN_TEST_TIMEOUT_FACTOR 100)
    endif()
  endif()
endif()
# Kept in the cache too, for scripts/test's default time-out.
set(OVRIN_TEST_TIMEOUT_FACTOR ${OVRIN_TEST_TIMEOUT_FACTOR} CACHE INTERNAL "test time-outs stretched by this")
unset(_slowdown)
unset(_digits)
unset(_whole)
unset(_fraction)
if(OVRIN_TEST_TIMEOUT_FACTOR GREATER 1)
  message(STATUS "Test time-outs stretched ${OVRIN_TEST_TIMEOUT_FACTOR}x (OVRIN_TEST_SLOWDOWN)")
endif()

function(ovrin_test_timeout out seconds)
  math(EXPR stretched "${seconds} * ${OVRIN_TEST_TIMEOUT_FACTOR}")
  set(${out} ${stretched} PARENT_SCOPE)
endfunction()
