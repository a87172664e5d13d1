# Files that a batched build (VANTOR_UNITY_BUILD) compiles on their own:
# each defines a file-local name (in an unnamed namespace, or static) that
# another file of its batch defines too, or names a namespace that another
# file's declarations make ambiguous. Paths from the source root.
set(VANTOR_UNITY_EXCLUDED
  modules/analysis/src/images/function_record_map_load.cpp
  modules/analysis/src/images/image_metadata_writer.cpp
  modules/analysis/src/report/spe_report.cpp
  modules/analysis/tests/counter_streams_random_schedule_test.cpp
  modules/analysis/tests/cpu_counter_consumers_test.cpp
  modules/analysis/tests/metric_catalogue_test.cpp
  modules/analysis/tests/raw_profile_metadata_test.cpp
  modules/analysis/tests/sorted_record_writer_test.cpp
  modules/analysis/tests/warnings_metadata_test.cpp
  modules/core/src/xml/spe_parser.cpp
  modules/core/src/xml/stock_counter_map.cpp
  modules/core/tests/counters_xml_test.cpp
  modules/data-source/src/kovnn/timeline_event_consumer.cpp
  modules/data-source/tests/ftrace/tracepoint_format_libtraceevent_test.cpp
  modules/data-source/tests/perfetto/renderstages/format_handle_test.cpp
  modules/data-source/tests/zolp/swtrace_processor_test.cpp
  modules/elfdwarf/src/detail/dwarf_unit_screening.cpp
  modules/elfdwarf/tests/driver_test.cpp
  modules/elfdwarf/tests/hostile_images_test.cpp
  modules/ozqformat/src/db/annotation_trackers.cpp
  modules/ozqformat/src/pass_two/spe_data_processor.cpp
  modules/ozqformat/tests/backtrace_event_streams_test.cpp
  modules/ozqformat/tests/backtrace_report_of_pass_two_streams_test.cpp
  modules/ozqformat/tests/cam_stream_family_test.cpp
  modules/ozqformat/tests/capture_version_code_test.cpp
  modules/ozqformat/tests/pass_two_concurrency_test.cpp
  modules/qerb/src/libqerb/qerb_trace.cpp
)
