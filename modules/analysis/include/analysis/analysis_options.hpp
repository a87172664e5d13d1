#pragma once

// What one report open asks of every stage: filled from the C interface's
// option bits, passed by const reference from there on.

namespace vantor::analysis {

struct analysis_options_t {
    // Generate the capture database even when a valid one exists; implies
    // regenerate_reports.
    bool regenerate_database = false;
    // Generate the report databases even when valid ones exist.
    bool regenerate_reports = false;
    // Process every regular file of the capture's images directory.
    bool take_images_directory = false;
    // Read every regular file of the capture's jitdumps directory.
    bool take_jitdumps_directory = false;
    bool samples_report = false;
    bool spe_report = false;
    bool cam_report = false;
    // qerb traces: order records by cycle counting even when they carry
    // timestamps.
    bool qerb_cycle_counting = false;
    // Read DWARF while processing images; stored with each image's metadata,
    // so a change makes the images be processed again.
    bool read_debug_information = false;
};

// Nine bytes, one per option, in this order: the C interface fills them by
// position.
static_assert(sizeof(analysis_options_t) == 9);

} // namespace vantor::analysis
