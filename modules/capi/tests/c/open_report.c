/* Opens the capture directory named by its argument through the C interface
 * and prints the log records that reach the callback (warning level and
 * above), then the status:
 *   open_report <capture directory> [cancelled] [options=<bits>]
 * With "cancelled" the cancellation flag is set before the open; the option
 * bits (decimal or 0x-prefixed) default to none, so no report is made.
 * The report tests run it as another user and in a mount namespace of its
 * own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/capi-core/vantor_capi.h"

static void print_record(void* user_data, int32_t level, int64_t time_ms, const char* message, uint64_t message_length,
                         const char* file, uint64_t file_length, int32_t line)
{
    (void)user_data;
    (void)time_ms;
    (void)file;
    (void)file_length;
    (void)line;
    if (level >= ZQ_LOG_WARNING) {
        printf("log %d: %.*s\n", (int)level, (int)message_length, message);
    }
}

int main(int argc, char** argv)
{
    int cancelled = 0;
    uint32_t options = 0;
    int usage = argc < 2;
    for (int i = 2; i < argc && !usage; ++i) {
        char* end = NULL;
        if (strcmp(argv[i], "cancelled") == 0) {
            cancelled = 1;
        } else if (strncmp(argv[i], "options=", 8) == 0) {
            options = (uint32_t)strtoul(argv[i] + 8, &end, 0);
            usage = end == argv[i] + 8 || *end != '\0';
        } else {
            usage = 1;
        }
    }
    if (usage) {
        fprintf(stderr, "usage: %s <capture directory> [cancelled] [options=<bits>]\n", argv[0]);
        return 2;
    }
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    settings.log_callback = print_record;
    zq_library_t* library = NULL;
    zq_status_t status = zq_open(settings, &library, ZQ_API_VERSION);
    if (status == ZQ_STATUS_OK) {
        zq_cancellation_predicate_t* cancellation = NULL;
        zq_progress_monitor_factory_t* factory = NULL;
        zq_report_t* report = NULL;
        status = zq_cancellation_predicate_create(&cancellation);
        if (status == ZQ_STATUS_OK && cancelled) {
            status = zq_cancellation_predicate_cancel(cancellation);
        }
        if (status == ZQ_STATUS_OK) {
            status = zq_progress_monitor_factory_create_quiet(&factory);
        }
        if (status == ZQ_STATUS_OK) {
            status = zq_report_open(argv[1], options, cancellation, factory, &report);
        }
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
        zq_close(&library);
    }
    printf("status %d: %s\n", (int)status, zq_get_error_string(status));
    return status == ZQ_STATUS_OK ? 0 : 1;
}
