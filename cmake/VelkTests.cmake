# The control-surface script's port, 127.0.0.1:47321, is one for the whole machine. Tests that
# listen on it, or make engines that greet it, carry the resource lock velk_script_port, which
# orders them within one test run; across test runs on one machine they take turns through a lock
# file held for as long as each runs, so that no run hears another's engines.
find_program(VELK_FLOCK flock REQUIRED)
set(VELK_SCRIPT_PORT_LOCK ${VELK_FLOCK} /tmp/velk-script-port.lock)
function(velk_hold_script_port target)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${VELK_SCRIPT_PORT_LOCK})
endfunction()

# Test programs whose tests run threads of their own carry the label "threads": those tests run
# once more under ThreadSanitizer, and the ThreadSanitizer tree builds only these programs (the
# target velk_threaded_tests) and what they load.
function(velk_discover_threaded_tests target)
    if("velk_script_port" IN_LIST ARGN)
        velk_hold_script_port(${target})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 300 PROPERTIES LABELS threads ${ARGN})
    set_property(GLOBAL APPEND PROPERTY VELK_THREADED_TEST_PROGRAMS ${target})
endfunction()

# Called once every test program is declared.
function(velk_add_threaded_tests_target)
    get_property(programs GLOBAL PROPERTY VELK_THREADED_TEST_PROGRAMS)
    add_custom_target(velk_threaded_tests)
    add_dependencies(velk_threaded_tests ${programs})
endfunction()
