/* Opens the report of a capture directory through the C interface, in a
 * process of its own, as a new user's program would:
 *   open_capture <capture directory> <option bits, e.g. 0x15>
 * and prints the seconds zq_report_open took ("zq_report_open 1.234567").
 * Exits 1, naming the status, when the open fails. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "capi/capi-core/vantor_capi.h"

static double monotonic_seconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <capture directory> <option bits>\n", argv[0]);
        return 2;
    }
    const uint32_t options = (uint32_t)strtoul(argv[2], NULL, 0);
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    zq_library_t* library = NULL;
    zq_status_t status = zq_open(settings, &library, ZQ_API_VERSION);
    double seconds = 0;
    if (status == ZQ_STATUS_OK) {
        zq_cancellation_predicate_t* cancellation = NULL;
        zq_progress_monitor_factory_t* factory = NULL;
        zq_report_t* report = NULL;
        status = zq_cancellation_predicate_create(&cancellation);
        if (status == ZQ_STATUS_OK) {
            status = zq_progress_monitor_factory_create_quiet(&factory);
        }
        if (status == ZQ_STATUS_OK) {
            const double start = monotonic_seconds();
            status = zq_report_open(argv[1], options, cancellation, factory, &report);
            seconds = monotonic_seconds() - start;
        }
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
        zq_close(&library);
    }
    if (status != ZQ_STATUS_OK) {
        fprintf(stderr, "open_capture: status %d: %s\n", (int)status, zq_get_error_string(status));
        return 1;
    }
    printf("zq_report_open %.6f\n", seconds);
    return 0;
}
