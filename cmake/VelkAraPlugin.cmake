# The plug-in side of the framework's ARA support: a second static JUCE library, compiled with the
# values a plug-in module gives the framework (JucePlugin_*), with the framework's ARA plug-in
# classes and ARA_Library's plug-in side inside it. A module that links it exports its own
# createARAFactory() and is built as a component bundle through the Audio Unit layer. It is a copy
# of the framework of its own: hidden symbols, and modules that link it keep them to themselves
# (velk_ara_plugin_module_options), so that it lives beside the host's copy in one process.
#
# velk_add_ara_plugin_juce(<target>
#     NAME <text> DESCRIPTION <text> MANUFACTURER <text> WEBSITE <url> EMAIL <text>
#     MANUFACTURER_CODE <4 chars> PLUGIN_CODE <4 chars> VERSION <x.y.z> VERSION_CODE <integer>
#     FACTORY_ID <id> ARCHIVE_ID <id> [COMPATIBLE_ARCHIVE_IDS <ids, one a line>]
#     CONTENT_TYPES <bits> TRANSFORMATION_FLAGS <bits>)
# CONTENT_TYPES: bit 0 notes, 1 tempo entries, 2 bar signatures, ...; TRANSFORMATION_FLAGS: bit 0
# time-stretch, 1 time-stretch reflecting tempo, 2 and 3 content-based fades (the framework's
# order). The website must not be empty: it is the factory's information URL, which ARA requires.

function(velk_add_ara_plugin_juce target)
    cmake_parse_arguments(ARG ""
        "NAME;DESCRIPTION;MANUFACTURER;WEBSITE;EMAIL;MANUFACTURER_CODE;PLUGIN_CODE;VERSION;VERSION_CODE;FACTORY_ID;ARCHIVE_ID;COMPATIBLE_ARCHIVE_IDS;CONTENT_TYPES;TRANSFORMATION_FLAGS"
        "" ${ARGN})

    foreach(required NAME MANUFACTURER WEBSITE MANUFACTURER_CODE PLUGIN_CODE VERSION VERSION_CODE FACTORY_ID ARCHIVE_ID)
        if(NOT ARG_${required})
            message(FATAL_ERROR "velk_add_ara_plugin_juce(${target}): ${required} is required")
        endif()
    endforeach()
    foreach(optional CONTENT_TYPES TRANSFORMATION_FLAGS)
        if(NOT ARG_${optional})
            set(ARG_${optional} 0)
        endif()
    endforeach()

    # The framework's plug-in wrapper includes a source that SDK 2.1.0 does not have (it holds
    # nothing that a plug-in on this platform needs); an empty stand-in in the build tree serves.
    set(standin_root ${CMAKE_BINARY_DIR}/ara-sdk-standin)
    set(standin ${standin_root}/ARA_Library/Utilities/ARAChannelArrangement.cpp)
    if(NOT EXISTS ${standin})
        file(WRITE ${standin} "// Empty: SDK 2.1.0 has no channel arrangement utilities, and nothing here needs them.\n")
    endif()

    add_library(${target} STATIC
        ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_ARA.cpp)

    target_link_libraries(${target}
        PRIVATE
            juce::juce_core
            juce::juce_events
            juce::juce_data_structures
            juce::juce_graphics
            juce::juce_gui_basics
            juce::juce_audio_basics
            juce::juce_audio_formats
            juce::juce_audio_processors
        PUBLIC
            ${VELK_JUCE_SYSTEM_LIBRARIES})

    target_include_directories(${target} SYSTEM PUBLIC ${VELK_ARA_SDK_DIR} ${standin_root})

    target_compile_definitions(${target}
        PUBLIC
            JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
            JUCE_STANDALONE_APPLICATION=0
            JUCE_SHARED_CODE=1
            JUCE_MODAL_LOOPS_PERMITTED=1
            JUCE_USE_CURL=0
            JUCE_WEB_BROWSER=0
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            JUCE_USE_FLAC=0
            JUCE_USE_OGGVORBIS=0
            JUCE_PLUGINHOST_AU=0
            JUCE_PLUGINHOST_VST=0
            JUCE_PLUGINHOST_VST3=0
            JUCE_PLUGINHOST_LADSPA=0
            JUCE_PLUGINHOST_LV2=0
            JUCE_PLUGINHOST_ARA=0
            JUCE_STRICT_REFCOUNTEDPOINTER=1
            # Only the ARA client is compiled; VST3 stands here because the framework's settings
            # check wants one plug-in format, and its wrapper is not part of the library.
            JucePlugin_Build_VST=0
            JucePlugin_Build_VST3=1
            JucePlugin_Build_AU=0
            JucePlugin_Build_AUv3=0
            JucePlugin_Build_RTAS=0
            JucePlugin_Build_AAX=0
            JucePlugin_Build_Standalone=0
            JucePlugin_Build_Unity=0
            JucePlugin_Build_LV2=0
            JucePlugin_Enable_ARA=1
            JucePlugin_Name="${ARG_NAME}"
            JucePlugin_Desc="${ARG_DESCRIPTION}"
            JucePlugin_Manufacturer="${ARG_MANUFACTURER}"
            JucePlugin_ManufacturerWebsite="${ARG_WEBSITE}"
            JucePlugin_ManufacturerEmail="${ARG_EMAIL}"
            JucePlugin_ManufacturerCode=0x${ARG_MANUFACTURER_CODE}
            JucePlugin_PluginCode=0x${ARG_PLUGIN_CODE}
            JucePlugin_IsSynth=0
            JucePlugin_WantsMidiInput=0
            JucePlugin_ProducesMidiOutput=0
            JucePlugin_IsMidiEffect=0
            JucePlugin_EditorRequiresKeyboardFocus=0
            JucePlugin_VersionString="${ARG_VERSION}"
            JucePlugin_VersionCode=${ARG_VERSION_CODE}
            JucePlugin_ARAFactoryID="${ARG_FACTORY_ID}"
            JucePlugin_ARADocumentArchiveID="${ARG_ARCHIVE_ID}"
            JucePlugin_ARACompatibleArchiveIDs="${ARG_COMPATIBLE_ARCHIVE_IDS}"
            JucePlugin_ARAContentTypes=${ARG_CONTENT_TYPES}
            JucePlugin_ARATransformationFlags=${ARG_TRANSFORMATION_FLAGS}
        INTERFACE
            $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)

    target_include_directories(${target} INTERFACE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)

    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)

    # The module sources give g++ 12 false positives at high optimisation; keep their warnings quiet.
    target_compile_options(${target} PRIVATE -w)
    if(VELK_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=shift-base)
    endif()
endfunction()

# Link options for a module that carries a plug-in copy of the framework: its own symbols bind
# inside it, and nothing of the static libraries it links is exported, so a host with a copy of its
# own (or a second such module) never resolves into it.
function(velk_ara_plugin_module_options target)
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
    if(NOT VELK_SANITIZE AND NOT VELK_TSAN)
        target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
endfunction()
