# RegisterSafeExceptionHandlers(Target): makes the 32-bit program's table of exception handlers
# (the load configuration that the fault guard defines) the one that Windows checks, so that
# Windows lets the guard handle faults even where it enforces SafeSEH. The linker keeps the
# structure, writes where it went to a map, and a step after linking points the image at it.
function(RegisterSafeExceptionHandlers Target)
    if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
        return()
    endif()
    set(Map ${CMAKE_CURRENT_BINARY_DIR}/${Target}.map)
    target_link_options(${Target} PRIVATE -Wl,--undefined=__load_config_used -Wl,-Map=${Map})
    add_custom_command(TARGET ${Target} POST_BUILD
        COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/set-load-config.sh $<TARGET_FILE:${Target}> ${Map}
        VERBATIM)
endfunction()
