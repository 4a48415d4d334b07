# The two Work Sans faces that the engine's window and the settings page both use. They come from
# the npm package pinned in package.json (`npm ci` puts it in node_modules) and are copied into the
# build tree under the names that the resources carry.
set(VELK_FONT_DIR ${PROJECT_SOURCE_DIR}/node_modules/@expo-google-fonts/work-sans)
if(NOT EXISTS ${VELK_FONT_DIR}/500Medium/WorkSans_500Medium.ttf)
    message(FATAL_ERROR "The Work Sans fonts are missing: run `npm ci --no-audit --no-fund` in ${PROJECT_SOURCE_DIR}")
endif()
configure_file(${VELK_FONT_DIR}/500Medium/WorkSans_500Medium.ttf ${CMAKE_BINARY_DIR}/fonts/WorkSans-Medium.ttf COPYONLY)
configure_file(${VELK_FONT_DIR}/600SemiBold/WorkSans_600SemiBold.ttf ${CMAKE_BINARY_DIR}/fonts/WorkSans-SemiBold.ttf COPYONLY)
set(VELK_FONT_FILES
    ${CMAKE_BINARY_DIR}/fonts/WorkSans-Medium.ttf
    ${CMAKE_BINARY_DIR}/fonts/WorkSans-SemiBold.ttf)
