#pragma once

// Paths of this build and source tree for the tests, each defined in a small source CMake generates
// for the program that uses it (qorv_build_paths in cmake/QorvTargets.cmake). They are not compile
// definitions, so that the test sources compile the same in every clone and the compiler cache
// serves them all. A program that names one it was not given fails to link.
namespace qorv::build {

// Of the test support, for every program that links it.
extern const char source_dir[];         // the source tree's root
extern const char system_python[];      // the system's python3
extern const char protoc[];             // the schema compiler
extern const char schema_proto_path[];  // "--proto_path=qorv=<source root>", for protoc on the schema files
extern const char stand_in_process[];   // the suite-process stand-in (stand_in_programs.h)
extern const char test_limit_s[];       // every test's limit in seconds (hung_bound in command.h)

// Of every test program: its folder's tests/data.
extern const char test_data_dir[];

// Programs and files of single test programs and benchmarks.
extern const char delta_apply[];                // pipeline_tests, capsule_bench, delta_apply_bench
extern const char road_runner[];                // pipeline_tests
extern const char update_host[];                // updates_tests, update_road_process_bench
extern const char pindrel[];                    // pindrel_tests, e2e_bench
extern const char pindrel_test_build[];         // pindrel_tests
extern const char pindrel_thread_refusal[];     // pindrel_tests
extern const char pindrel_demo_machine[];       // pindrel_tests
extern const char installer_exports_library[];  // installer_exports_tests
extern const char exports_host_script[];        // installer_exports_tests
extern const char util_test_proto_dir[];        // util_tests
extern const char named_mutex_child[];          // util_tests
extern const char event_child[];                // util_tests
extern const char internal_client_child[];      // util_tests

}  // namespace qorv::build
