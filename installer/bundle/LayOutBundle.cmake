# Lays out the application bundle. Run with cmake -P and these variables:
#   APP        the .app folder to (re)create
#   SCANNER    the built scanner program
#   ENGINE     the engine bundle to use as template (a folder ending in .component)
#   SCRIPTS    the folder holding the control-surface script's *.py files
#   NOTICES    the finished third-party notices file
#   PROGRAM    the companion program's executable (may be empty while it does not exist)
#   TOOLS      the folder of the child tools' stand-ins (empty on macOS, which has the tools)
#   INFO       the application's Info.plist
#   OBJCOPY    the objcopy that strips the debug information from the template's executable (empty:
#              the template is copied as built)
set(contents "${APP}/Contents")

file(REMOVE_RECURSE "${APP}")
file(MAKE_DIRECTORY "${contents}/x86_64-linux" "${contents}/Helpers" "${contents}/Resources/RemoteScript/Velk")

configure_file("${INFO}" "${contents}/Info.plist" COPYONLY)
file(COPY "${SCANNER}" DESTINATION "${contents}/Helpers" FILE_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
get_filename_component(scannerName "${SCANNER}" NAME)
if(NOT scannerName STREQUAL "VelkScanner")
    file(RENAME "${contents}/Helpers/${scannerName}" "${contents}/Helpers/VelkScanner")
endif()

# The stand-ins travel with the bundle: the installer finds them relative to it.
if(TOOLS)
    file(GLOB tools LIST_DIRECTORIES false "${TOOLS}/*")
    file(MAKE_DIRECTORY "${contents}/Helpers/Tools")
    file(COPY ${tools} DESTINATION "${contents}/Helpers/Tools" FILE_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

if(PROGRAM)
    file(COPY "${PROGRAM}" DESTINATION "${contents}/x86_64-linux")
endif()

# The engine template keeps its symbolic links, as the installer's copy of it does.
file(COPY "${ENGINE}" DESTINATION "${contents}/Resources")
get_filename_component(engineName "${ENGINE}" NAME)
if(NOT engineName STREQUAL "Velk Engine.component")
    file(RENAME "${contents}/Resources/${engineName}" "${contents}/Resources/Velk Engine.component")
endif()

# Every wrapper is a copy of the template, and the installer reads, copies and signs all of its
# files at each build: the executable's debug information (nine tenths of its size, some 200 MB in a
# sanitizer build) would travel into each of them for nothing. The engine in the build tree keeps
# its debug information for the debugger.
if(OBJCOPY)
    file(GLOB executables LIST_DIRECTORIES false "${contents}/Resources/Velk Engine.component/Contents/x86_64-linux/*")
    foreach(executable IN LISTS executables)
        if(NOT IS_SYMLINK "${executable}")
            execute_process(COMMAND "${OBJCOPY}" --strip-debug "${executable}" RESULT_VARIABLE stripped)
            if(NOT stripped EQUAL 0)
                message(FATAL_ERROR "${OBJCOPY} could not strip the debug information from ${executable}")
            endif()
        endif()
    endforeach()
endif()

file(GLOB scripts LIST_DIRECTORIES false "${SCRIPTS}/*.py")
if(scripts)
    file(COPY ${scripts} DESTINATION "${contents}/Resources/RemoteScript/Velk")
endif()

configure_file("${NOTICES}" "${contents}/Resources/Third-Party Notices.txt" COPYONLY)
