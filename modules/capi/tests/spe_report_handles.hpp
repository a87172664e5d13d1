#pragma once

// The handles of one SPE report open through the C interface, released in
// the right order.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi::testing {

struct spe_report_handles_t {
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;

    spe_report_handles_t()
    {
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    ~spe_report_handles_t()
    {
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
    }
    spe_report_handles_t(const spe_report_handles_t&) = delete;
    spe_report_handles_t& operator=(const spe_report_handles_t&) = delete;

    // Opens with bit 5 and the further options.
    zq_status_t open(const std::filesystem::path& capture, std::uint32_t options)
    {
        return zq_report_open(capture.c_str(), ZQ_OPTION_SPE_REPORT | options, cancellation, factory, &report);
    }

    // Loads a group and closes the samples again.
    zq_status_t load(std::uint64_t group)
    {
        zq_samples_t* samples = nullptr;
        const zq_status_t status = zq_load_samples(report, cancellation, factory, ZQ_WINDOW_OPEN_START,
                                                   ZQ_WINDOW_OPEN_END, zq_load_options_t{}, 0, group, &samples);
        EXPECT_EQ(status == ZQ_STATUS_OK, samples != nullptr);
        zq_samples_close(&samples);
        return status;
    }
};

} // namespace vantor::capi::testing
