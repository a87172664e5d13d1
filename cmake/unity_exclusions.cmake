# Files that a batched build (VANTOR_UNITY_BUILD) compiles on their own:
# each defines a file-local name (in an unnamed namespace, or static) that
# another file of its batch defines too, or names a namespace that another
# file's declarations make ambiguous (the ozqformat tests' own "testing"
# namespace hides vantor::testing from the files after it). Paths from the
# source root.
set(VANTOR_UNITY_EXCLUDED
  # Not a clash: the agent links its own build of core's logging front end
  # ahead of vantor_core, so core's must stay an archive member of its own.
  modules/core/src/logging/logging.cpp
  # Not a clash: g++ 12 sees a false overflow in a std::vector resize that
  # the batch's inlining exposes (-Werror=stringop-overflow).
  modules/qerb/tests/generate_db_test.cpp
  modules/analysis/src/images/function_record_map_load.cpp
  modules/analysis/src/images/image_metadata_writer.cpp
  modules/analysis/src/report/spe_report.cpp
  modules/analysis/tests/counter_streams_random_schedule_test.cpp
  modules/analysis/tests/cpu_counter_consumers_test.cpp
  modules/analysis/tests/metric_catalogue_test.cpp
  modules/analysis/tests/raw_profile_metadata_test.cpp
  modules/analysis/tests/sorted_record_writer_test.cpp
  modules/analysis/tests/upper/cam/render_stage_job_numbering_test.cpp
  modules/analysis/tests/upper/cam/render_stage_stream_test.cpp
  modules/analysis/tests/upper/images/jitdump_collector_test.cpp
  modules/analysis/tests/upper/images/jitted_code_map_wrapper_test.cpp
  modules/analysis/tests/upper/images/outside_tools_end_to_end_test.cpp
  modules/analysis/tests/upper/profile/backtrace_postprocess_task_test.cpp
  modules/analysis/tests/upper/profile/backtrace_sample_mapper_test.cpp
  modules/analysis/tests/upper/report/cam_metadata_test.cpp
  modules/analysis/tests/upper/report/samples_report_loading_test.cpp
  modules/analysis/tests/upper/report/spe_report_generation_test.cpp
  modules/analysis/tests/warnings_metadata_test.cpp
  modules/capi/tests/spe_whole_path_test.cpp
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
  modules/ozqformat/tests/data_mapping_set_test.cpp
  modules/ozqformat/tests/db_writer_event_consumer_test.cpp
  modules/ozqformat/tests/dulra_channel_test.cpp
  modules/ozqformat/tests/dulra_pass_two_test.cpp
  modules/ozqformat/tests/external/estate_ftrace_test.cpp
  modules/ozqformat/tests/external/estate_perfetto_test.cpp
  modules/ozqformat/tests/external/estate_tessly_timeline_test.cpp
  modules/ozqformat/tests/frame_encoder_test.cpp
  modules/ozqformat/tests/frame_readers_test.cpp
  modules/ozqformat/tests/ftrace_data_processor_test.cpp
  modules/ozqformat/tests/generate_db_recording_test.cpp
  modules/ozqformat/tests/generate_db_test.cpp
  modules/ozqformat/tests/gpu_timeline_channels_test.cpp
  modules/ozqformat/tests/kernel_symbols_from_kallsyms_test.cpp
  modules/ozqformat/tests/kovnn_capture_test.cpp
  modules/ozqformat/tests/pass_two_concurrency_test.cpp
  modules/ozqformat/tests/pass_two_perf_records_test.cpp
  modules/ozqformat/tests/perf_recording_test.cpp
  modules/ozqformat/tests/perf_state_tracker_test.cpp
  modules/ozqformat/tests/recorded_jitdump_paths_test.cpp
  modules/ozqformat/tests/reload_sources_test.cpp
  modules/ozqformat/tests/vm_state_writers_test.cpp
  modules/qerb/src/libqerb/qerb_trace.cpp
  modules/zq-collect/tests/engine_test.cpp
)
