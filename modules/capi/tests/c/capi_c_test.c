/* The C interface as a C program sees it: built as C11 with warnings as
 * errors against the public header, linked against the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "capi/capi-core/vantor_capi.h"

/* A failed check is counted and the run goes on, so one run reports every failure it reaches; main
   turns the count into the exit code. */
static int passed;
static int failed;

/* The do-while wrapper makes the macro a single statement that takes a semicolon, even in an
   unbraced if. The condition is evaluated once, and its source text is printed on failure. */
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (condition) {                                                                                               \
            ++passed;                                                                                                  \
        } else {                                                                                                       \
            ++failed;                                                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                              \
        }                                                                                                              \
    } while (0)

/* Field offsets as a front end on any platform lays the records out. */
static void records_keep_their_layout(void)
{
    CHECK(offsetof(zq_open_settings_t, log_callback) == 8);
    CHECK(offsetof(zq_load_options_t, load_flag_0) == 8);
    /* The byte-sized options follow the first eight bytes: 8 + 3 = 11 for the mode, directly
       before load_flag_4 at 12. */
    CHECK(offsetof(zq_load_options_t, application_mode) == 11);
    CHECK(offsetof(zq_load_options_t, load_flag_4) == 12);
    CHECK(offsetof(zq_column_descriptor_t, group_name) == 24);
    /* Four 8-byte pointers end at 32. The kind fills 32 to 35, the flags sit at 36 and 37, and
       parent_index begins at the next multiple of eight. */
    CHECK(offsetof(zq_column_descriptor_t, kind) == 32);
    CHECK(offsetof(zq_column_descriptor_t, default_visible) == 36);
    CHECK(offsetof(zq_column_descriptor_t, has_parent) == 37);
    CHECK(offsetof(zq_column_descriptor_t, parent_index) == 40);
    CHECK(offsetof(zq_symbol_t, image_name) == 24);
    CHECK(offsetof(zq_symbol_t, source_file_uid) == 40);
    CHECK(offsetof(zq_symbol_t, first_line) == 48);
    CHECK(offsetof(zq_symbol_t, last_line) == 52);
    CHECK(offsetof(zq_value_with_total_t, total) == 8);
    CHECK(offsetof(zq_histogram_t, max_value) == 8);
    CHECK(offsetof(zq_histogram_t, bucket_values) == 16);
    CHECK(offsetof(zq_src_line_sample_t, cells) == 8);
    /* Four callback pointers come before destroy. Writing the offset in pointer sizes states that
       directly; with 8-byte pointers it is 32. */
    CHECK(offsetof(zq_progress_callbacks_t, destroy) == 4 * sizeof(void*));
}

static void status_texts_are_fixed(void)
{
    /* The position in this array is the status number, so the order matters: "ok" is 0 and
       "invalid cell type for get call" is 12. */
    static const char* const texts[] = {
        "ok",
        "unspecified error",
        "unexpected API version",
        "out of memory",
        "operation cancelled",
        "no data",
        "invalid argument",
        "report directory is not read/writeable",
        "input array too small",
        "input image not recognised",
        "input source file not known",
        "index out of range",
        "invalid cell type for get call",
    };
    for (zq_status_t status = 0; status < (zq_status_t)(sizeof texts / sizeof texts[0]); ++status) {
        CHECK(strcmp(zq_get_error_string(status), texts[status]) == 0);
    }
    /* 13 is the first number past the table, and the next check tries the far end of the 32-bit
       range. Both must give the fallback text rather than read beyond the known ones. */
    CHECK(strcmp(zq_get_error_string(13), "unknown error") == 0);
    CHECK(strcmp(zq_get_error_string((zq_status_t)0xFFFFFFFFu), "unknown error") == 0);
    /* Ties the named constant to its text, which the loop over plain numbers cannot do. */
    CHECK(strcmp(zq_get_error_string(ZQ_STATUS_REPORT_DIRECTORY_NOT_ACCESSIBLE),
                 "report directory is not read/writeable") == 0);
}

static void open_checks_version_first(void)
{
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    CHECK(settings.user_data == NULL);
    CHECK(settings.log_callback != NULL);

    zq_library_t* library = NULL;
    /* Both arguments are bad here, and the version error must win, which shows that the version is
       examined before the pointer. */
    CHECK(zq_open(settings, NULL, 2) == ZQ_STATUS_UNEXPECTED_API_VERSION);
    CHECK(zq_open(settings, &library, 2) == ZQ_STATUS_UNEXPECTED_API_VERSION);
    /* A refused open leaves the caller's handle as it was. */
    CHECK(library == NULL);
    /* With the right version, the null output pointer is what gets reported. */
    CHECK(zq_open(settings, NULL, ZQ_API_VERSION) == ZQ_STATUS_INVALID_ARGUMENT);

    /* Twice round: the second open sets up what the first close released. */
    for (int round = 0; round < 2; ++round) {
        CHECK(zq_open(settings, &library, ZQ_API_VERSION) == ZQ_STATUS_OK);
        CHECK(library != NULL);
        zq_close(&library);
        CHECK(library == NULL);
    }
    /* The handle is already null after the loop, so this repeats a close; that and a null address
       must both do nothing. */
    zq_close(&library);
    zq_close(NULL);
    CHECK(library == NULL);
}

struct progress_record {
    int creates;
    int completes;
    int destroys;
};

/* Counts its calls through user_data and returns 1 without filling in any callback or monitor. */
static int32_t create_monitor(void* user_data, const char* label, zq_progress_callbacks_t* callbacks,
                              void** monitor_user_data)
{
    (void)label;
    (void)callbacks;
    (void)monitor_user_data;
    ++((struct progress_record*)user_data)->creates;
    return 1;
}

static void handles_are_made_and_freed(void)
{
    struct progress_record record = {0, 0, 0};
    zq_progress_monitor_factory_t* factory = NULL;
    /* A missing callback is refused and the output handle stays null, even though the other
       arguments are good. */
    CHECK(zq_progress_monitor_factory_create(NULL, &record, &factory) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(factory == NULL);
    CHECK(zq_progress_monitor_factory_create(create_monitor, &record, NULL) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(zq_progress_monitor_factory_create(create_monitor, &record, &factory) == ZQ_STATUS_OK);
    CHECK(factory != NULL);
    zq_progress_monitor_factory_destroy(&factory);
    CHECK(factory == NULL);
    /* Making and destroying a factory must not ask for a monitor, so the callback has not run yet. */
    CHECK(record.creates == 0);

    CHECK(zq_progress_monitor_factory_create_quiet(NULL) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(zq_progress_monitor_factory_create_quiet(&factory) == ZQ_STATUS_OK);
    zq_progress_monitor_factory_destroy(&factory);
    CHECK(zq_progress_monitor_factory_create_log(ZQ_LOG_INFO, NULL) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(zq_progress_monitor_factory_create_log(ZQ_LOG_INFO, &factory) == ZQ_STATUS_OK);
    zq_progress_monitor_factory_destroy(&factory);
    CHECK(factory == NULL);
    /* Destroy has set the handle to null, so a second call on it must be harmless, as must a null
       address. */
    zq_progress_monitor_factory_destroy(&factory);
    zq_progress_monitor_factory_destroy(NULL);

    zq_cancellation_predicate_t* predicate = NULL;
    CHECK(zq_cancellation_predicate_create(NULL) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(zq_cancellation_predicate_cancel(NULL) == ZQ_STATUS_INVALID_ARGUMENT);
    CHECK(zq_cancellation_predicate_create(&predicate) == ZQ_STATUS_OK);
    CHECK(predicate != NULL);
    /* Reads the first byte of the opaque handle directly: 0 when new and 1 once cancelled. This
       fixes the flag's representation in memory as well as the functions' results. */
    CHECK(*(const unsigned char*)predicate == 0);
    CHECK(zq_cancellation_predicate_cancel(predicate) == ZQ_STATUS_OK);
    /* Cancelling a second time succeeds too and leaves the flag at 1. */
    CHECK(zq_cancellation_predicate_cancel(predicate) == ZQ_STATUS_OK);
    CHECK(*(const unsigned char*)predicate == 1);
    zq_cancellation_predicate_destroy(&predicate);
    CHECK(predicate == NULL);
    zq_cancellation_predicate_destroy(&predicate);
    zq_cancellation_predicate_destroy(NULL);
}

int main(void)
{
    records_keep_their_layout();
    /* No library is open around the status texts, the default settings and
     * the factories and cancellation flags: they need none. */
    status_texts_are_fixed();
    open_checks_version_first();
    handles_are_made_and_freed();
    printf("%d passed, %d failed\n", passed, failed);
    /* Any failed check gives exit code 1, which is how a test runner learns of it. */
    return failed == 0 ? 0 : 1;
}
