# The libFuzzer build (TARVIK_FUZZ=ON), clang only. Every library is compiled with coverage
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer, so the fuzzers see into the
# code they drive; each fuzz target links libFuzzer's own main.
#
# tarvik_fuzzer() defines one fuzz target and registers it in ${CMAKE_BINARY_DIR}/fuzzers.txt,
# one line per fuzzer, tab separated: name, executable, seed directory, max_len.
# scripts/fuzz builds the target "fuzzers" and runs every line of that file.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVIK_FUZZ needs clang: configure a fresh build directory with "
        "CC=clang CXX=clang++ (found ${CMAKE_C_COMPILER_ID} and ${CMAKE_CXX_COMPILER_ID})")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

add_custom_target(fuzzers)

# tarvik_fuzzer(NAME SOURCES file... LIBRARIES lib... SEEDS dir MAX_LEN bytes)
function(tarvik_fuzzer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEEDS;MAX_LEN" "SOURCES;LIBRARIES")
    if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_SEEDS OR NOT arg_MAX_LEN)
        message(FATAL_ERROR "tarvik_fuzzer(${name}): needs SOURCES, SEEDS and MAX_LEN")
    endif()
    if(NOT IS_DIRECTORY "${arg_SEEDS}")
        message(FATAL_ERROR "tarvik_fuzzer(${name}): no seed directory ${arg_SEEDS}")
    endif()
    if(NOT arg_MAX_LEN MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "tarvik_fuzzer(${name}): MAX_LEN must be a positive number")
    endif()

    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
        -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
        -fno-sanitize-recover=undefined)
    tarvik_strict(${name})
    add_dependencies(fuzzers ${name})

    set_property(GLOBAL APPEND PROPERTY TARVIK_FUZZERS
        "${name}\t$<TARGET_FILE:${name}>\t${arg_SEEDS}\t${arg_MAX_LEN}")
    get_property(scheduled GLOBAL PROPERTY TARVIK_FUZZER_LIST_SCHEDULED)
    if(NOT scheduled)
        set_property(GLOBAL PROPERTY TARVIK_FUZZER_LIST_SCHEDULED TRUE)
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvik_write_fuzzer_list)
    endif()
endfunction()

# Runs once the whole tree is read, so the list holds every registered fuzzer.
function(_tarvik_write_fuzzer_list)
    get_property(fuzzers GLOBAL PROPERTY TARVIK_FUZZERS)
    list(JOIN fuzzers "\n" content)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${content}\n")
endfunction()
