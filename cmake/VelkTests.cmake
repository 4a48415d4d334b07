# Test programs whose tests run threads of their own carry the label "threads": those tests run
# once more under ThreadSanitizer, and the ThreadSanitizer tree builds only these programs (the
# target velk_threaded_tests) and what they load.
function(velk_discover_threaded_tests target)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads ${ARGN})
    set_property(GLOBAL APPEND PROPERTY VELK_THREADED_TEST_PROGRAMS ${target})
endfunction()

# Called once every test program is declared.
function(velk_add_threaded_tests_target)
    get_property(programs GLOBAL PROPERTY VELK_THREADED_TEST_PROGRAMS)
    add_custom_target(velk_threaded_tests)
    add_dependencies(velk_threaded_tests ${programs})
endfunction()
