# The published SDK's ARA_Library, compiled from where it lies.
#
# velk_ara_library_host: what host-side code of ours needs of it. The framework compiles the SDK's
# host dispatch (ARA::Host::*) and debug code into velk_juce when its ARA hosting is on, so this
# target only names that library and the SDK's folder; compiling them a second time would define
# them twice in every host program.
#
# velk_ara_library_plugin: the SDK's plug-in side (ARA::PlugIn::*, its dispatch, pitch utilities and
# debug code) for plug-ins that are not made with the framework (the SDK's own test plug-in), with
# the SDK's API validation on: every call the host makes is checked against the ARA contract and a
# violation is reported to the host's assert function.

set(VELK_ARA_LIBRARY_DIR ${VELK_ARA_SDK_DIR}/ARA_Library)
set(VELK_ARA_VERSION_DEFINES ARA_MAJOR_VERSION=2 ARA_MINOR_VERSION=1 ARA_PATCH_VERSION=0)
# Debug output (to stderr) too: the SDK's test plug-in insists on it, and a violation then says what
# went wrong.
set(VELK_ARA_VALIDATION_DEFINES ARA_VALIDATE_API_CALLS=1 ARA_ENABLE_INTERNAL_ASSERTS=1 ARA_ENABLE_DEBUG_OUTPUT=1)

add_library(velk_ara_library_host INTERFACE)
target_link_libraries(velk_ara_library_host INTERFACE velk_juce)
target_compile_definitions(velk_ara_library_host INTERFACE ${VELK_ARA_VERSION_DEFINES})

add_library(velk_ara_library_plugin STATIC
    ${VELK_ARA_LIBRARY_DIR}/PlugIn/ARAPlug.cpp
    ${VELK_ARA_LIBRARY_DIR}/Dispatch/ARAPlugInDispatch.cpp
    ${VELK_ARA_LIBRARY_DIR}/Utilities/ARAPitchInterpretation.cpp
    ${VELK_ARA_LIBRARY_DIR}/Debug/ARADebug.c)
target_include_directories(velk_ara_library_plugin SYSTEM PUBLIC ${VELK_ARA_SDK_DIR})
target_compile_definitions(velk_ara_library_plugin PUBLIC ${VELK_ARA_VERSION_DEFINES} ${VELK_ARA_VALIDATION_DEFINES})
target_link_libraries(velk_ara_library_plugin PUBLIC Threads::Threads)
set_target_properties(velk_ara_library_plugin PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# The SDK's sources are not ours to fix; keep their warnings out of the build output.
target_compile_options(velk_ara_library_plugin PRIVATE -w)
