# Finds the published ARA SDK, release 2.1.0 (the release that JUCE 7.0.5 is written against), and
# sets VELK_ARA_SDK_DIR to the folder that holds ARA_API, ARA_Library and ARA_Examples. It is read
# where it lies: the option or environment variable VELK_ARA_SDK_DIR, else the shared third-party
# folder beside the checkout.

set(VELK_ARA_SDK_CANDIDATES
    "$ENV{VELK_ARA_SDK_DIR}"
    "${PROJECT_SOURCE_DIR}/../shared/third_party/ARA_SDK-2.1.0"
    "/work/shared/third_party/ARA_SDK-2.1.0")

if(NOT VELK_ARA_SDK_DIR)
    foreach(candidate IN LISTS VELK_ARA_SDK_CANDIDATES)
        if(candidate AND EXISTS "${candidate}/ARA_API/ARAInterface.h")
            get_filename_component(candidate "${candidate}" REALPATH)
            set(VELK_ARA_SDK_DIR "${candidate}" CACHE PATH "Folder of the ARA SDK 2.1.0 (holds ARA_API, ARA_Library, ARA_Examples)")
            break()
        endif()
    endforeach()
endif()

foreach(part ARA_API/ARAInterface.h ARA_Library/Dispatch/ARAHostDispatch.h ARA_Examples/TestPlugIn)
    if(NOT VELK_ARA_SDK_DIR OR NOT EXISTS "${VELK_ARA_SDK_DIR}/${part}")
        message(FATAL_ERROR
            "The ARA SDK 2.1.0 was not found (missing: ${part}). Looked in: ${VELK_ARA_SDK_CANDIDATES} "
            "${VELK_ARA_SDK_DIR}. Put ARA_API, ARA_Library and ARA_Examples of the SDK's tag "
            "releases/2.1.0 in one folder and pass it as -DVELK_ARA_SDK_DIR=<folder> or in the "
            "environment variable VELK_ARA_SDK_DIR.")
    endif()
endforeach()
message(STATUS "ARA SDK: ${VELK_ARA_SDK_DIR}")
