# One static library holds every JUCE module that the system uses, compiled once per build tree and
# linked by every target. Hidden visibility and position-independent code let the same library go
# into a dlopen-ed plug-in module, which then carries its own private copy of JUCE.

find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELK_SYSTEM_CODECS REQUIRED IMPORTED_TARGET zlib libpng libjpeg flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(VELK_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-x11-3.0 webkit2gtk-4.0)
pkg_check_modules(VELK_FREETYPE REQUIRED IMPORTED_TARGET freetype2)

# Fixes to the framework's own sources, applied the way a distribution patches a package: a module
# is compiled from a copy in the build tree in which the files that a patch in cmake/patches/
# changes are patched. Every target that uses the module compiles the copy.
find_program(VELK_PATCH_PROGRAM patch REQUIRED)

# Applies a patch (paths one level deep, as diff -u a/ b/ writes them) to the files in folder, with
# no fuzz: a patch that no longer applies stops the configure, naming what it was written against.
function(velk_apply_patch folder patch subject)
    execute_process(
        COMMAND ${VELK_PATCH_PROGRAM} --batch --forward --fuzz=0 --no-backup-if-mismatch -p1
                -d ${folder} -i ${patch}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${patch} no longer applies to ${subject}. Check whether it has fixed what "
            "the patch fixes; refresh the patch or drop it.\n${output}")
    endif()
endfunction()

function(velk_patch_juce_module module patch)
    set(installed ${JUCE_MODULES_DIR}/${module})
    set(copy ${CMAKE_BINARY_DIR}/juce-patched/${module})
    set(staging ${CMAKE_BINARY_DIR}/juce-patched/staging)
    # A new patch or a new version of the module makes the copy again.
    file(GLOB_RECURSE module_files ${installed}/*)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch} ${module_files})

    # The files that the patch changes are the arguments after it. Debian ships the sources with
    # CRLF line ends; the patch is written against LF.
    file(REMOVE_RECURSE ${staging})
    foreach(file IN LISTS ARGN)
        file(READ ${installed}/${file} text)
        string(REPLACE "\r\n" "\n" text "${text}")
        file(WRITE ${staging}/${module}/${file} "${text}")
    endforeach()
    velk_apply_patch(${staging} ${patch} "${installed} (JUCE ${JUCE_VERSION})")

    # Neither copy rewrites a file that has not changed, so a new configure rebuilds nothing.
    set(excluded "")
    foreach(file IN LISTS ARGN)
        get_filename_component(name ${file} NAME)
        list(APPEND excluded PATTERN ${name} EXCLUDE)
    endforeach()
    file(COPY ${installed} DESTINATION ${CMAKE_BINARY_DIR}/juce-patched ${excluded})
    foreach(file IN LISTS ARGN)
        configure_file(${staging}/${module}/${file} ${copy}/${file} COPYONLY)
    endforeach()
    file(REMOVE_RECURSE ${staging})

    get_target_property(sources ${module} INTERFACE_SOURCES)
    list(FIND sources ${installed}/${module}.cpp index)
    if(index EQUAL -1)
        message(FATAL_ERROR "The JUCE target ${module} no longer compiles ${installed}/${module}.cpp: "
            "see cmake/VelkJuce.cmake for how its patched copy is put in its place.")
    endif()
    list(REMOVE_AT sources ${index})
    list(INSERT sources ${index} ${copy}/${module}.cpp)
    set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES ${sources})
endfunction()

# The Linux web browser's reader thread polls its child's pipe with a zero timeout, keeping one
# core busy while a web view is open; the patch makes it wait.
velk_patch_juce_module(juce_gui_extra
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-linux-webbrowser-blocking-wait.patch
    native/juce_linux_X11_WebBrowserComponent.cpp)

# A Linux window's vertical-blank timer fires at the display's rate (100 Hz where the display gives
# none) for as long as the window exists, waking the timer and message threads for nothing while
# the window shows nothing new; the patch lets it sleep until a repaint or a listener needs it.
velk_patch_juce_module(juce_gui_basics
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_basics-linux-vblank-timer-sleeps-when-idle.patch
    native/juce_linux_Windowing.cpp
    windows/juce_VBlankAttachement.cpp)

# What a static JUCE library of ours passes on to whatever links it: the framework's recommended
# flags and the system libraries that its modules call (this one and the ARA plug-ins' own copy).
set(VELK_JUCE_SYSTEM_LIBRARIES
    juce::juce_recommended_config_flags
    PkgConfig::VELK_SYSTEM_CODECS
    PkgConfig::VELK_FREETYPE
    Threads::Threads
    ${CMAKE_DL_LIBS}
    rt)

add_library(velk_juce STATIC)

target_link_libraries(velk_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_cryptography
        juce::juce_audio_basics
        juce::juce_audio_formats
        juce::juce_audio_processors
    PUBLIC
        ${VELK_JUCE_SYSTEM_LIBRARIES})

# The web view's GTK side is compiled into the library; its headers are needed only here, and the
# libraries themselves are loaded by name at run time.
target_include_directories(velk_juce PRIVATE ${VELK_WEBVIEW_INCLUDE_DIRS})

target_compile_definitions(velk_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_USE_FLAC=1
        JUCE_USE_OGGVORBIS=1
        JUCE_PLUGINHOST_AU=0
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_PLUGINHOST_ARA=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
    INTERFACE
        $<TARGET_PROPERTY:velk_juce,COMPILE_DEFINITIONS>)

target_include_directories(velk_juce INTERFACE $<TARGET_PROPERTY:velk_juce,INCLUDE_DIRECTORIES>)

# The framework's ARA hosting (document controller, model objects, edit guard, factory wrapper) is
# compiled only together with a plug-in format that can carry ARA; VST3 is the one whose headers
# Debian's modules hold. Its sources include the published SDK's ARA_API and ARA_Library by their
# folder names, and the VST3 interfaces from the modules' own copy. The SDK's host dispatch and debug
# code are compiled inside this library, so the SDK's headers are all a user of it needs. As system
# folders, the SDK's headers are kept out of our stricter warnings.
target_include_directories(velk_juce SYSTEM PUBLIC
    ${VELK_ARA_SDK_DIR}
    ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)

set_target_properties(velk_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

# The module sources give g++ 12 false positives at high optimisation; keep their warnings quiet.
target_compile_options(velk_juce PRIVATE -w)
