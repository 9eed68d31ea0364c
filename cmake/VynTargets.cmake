# vyn_library(NAME DIR ... [EXCLUDE regex] LIBS ...):
# a static library of every .cpp below the source directories; an interface target while it has none.
function(vyn_library name)
    cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;LIBS;INCLUDES" ${ARGN})
    set(sources)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
        list(APPEND sources ${found})
    endforeach()
    if(ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
        target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${ARG_INCLUDES})
        target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    endif()
endfunction()

# vyn_tests(DIR LIBS ...): one GoogleTest executable per test file in DIR.
#   *_test.cpp   label unit
#   *_itest.cpp  label integration
#   *_e2e.cpp    label e2e
# Helpers shared by the tests of a directory live in DIR/support/*.cpp.
function(vyn_tests dir)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    foreach(kind IN ITEMS test:unit itest:integration e2e:e2e)
        string(REPLACE ":" ";" pair ${kind})
        list(GET pair 0 suffix)
        list(GET pair 1 label)
        file(GLOB files CONFIGURE_DEPENDS ${dir}/*_${suffix}.cpp)
        foreach(file IN LISTS files)
            get_filename_component(base ${file} NAME_WE)
            add_executable(${base} ${file} ${support})
            target_include_directories(${base} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/testsupport)
            target_compile_definitions(${base} PRIVATE VYN_TEST_FIXTURES="${dir}/fixtures" VYN_DATA_DIR="${VYN_DATA_DIR}")
            add_dependencies(${base} vyndata)
            target_link_libraries(${base} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
            set(properties LABELS ${label})
            if(label STREQUAL "e2e")
                # A run of the program waits out its own real-time pauses (channel closes, the
                # mount detection, the update manager's grace): a loaded machine needs more time.
                list(APPEND properties TIMEOUT 900)
            endif()
            gtest_discover_tests(${base} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
        endforeach()
    endforeach()
endfunction()
