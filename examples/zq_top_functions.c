/* zq_top_functions: the functions of a capture that took the most samples,
 * read through the C interface of vantor-capi-core alone.
 *
 *   zq_top_functions <capture directory> [count]
 *
 * Opens the capture (processing the images of its images/ directory and
 * generating the samples report), lists the report groups, loads the timer
 * group and prints the functions with the most samples: name, samples and
 * percent of the samples printed. A function's samples are the samples of
 * the sampled source lines within its line range, so a function without
 * line information (no DWARF) cannot be attributed this way and is left
 * out, while a sample in code without a name (the kernel, an image not
 * under images/) counts for the named function that called into it, on the
 * line the call returns to. Then it shows cancellation: a second open that
 * regenerates the database is cancelled from another thread as soon as the
 * first progress label arrives, and ends with status 4. */
#include <inttypes.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi/capi-core/vantor_capi.h"

static const char* const level_names[] = {"trace", "debug", "", "info", "warning", "error", "fatal"};

static void print_log_record(void* user_data, int32_t level, int64_t time_ms, const char* message,
                             uint64_t message_length, const char* file, uint64_t file_length, int32_t line)
{
    (void)user_data;
    (void)time_ms;
    (void)file;
    (void)file_length;
    (void)line;
    if (level >= ZQ_LOG_WARNING) {
        fprintf(stderr, "[%s] %.*s\n", level_names[level], (int)message_length, message);
    }
}

/* Progress: each monitor prints its label and every tenth percent. */
static void print_label(void* monitor, const char* label, uint64_t length)
{
    (void)monitor;
    printf("  %.*s\n", (int)length, label);
}

static void print_percent(void* monitor, uint8_t percent)
{
    (void)monitor;
    if (percent % 10 == 0) {
        printf("    %u%%\n", (unsigned)percent);
    }
}

static int32_t create_printing_monitor(void* factory_data, const char* label, zq_progress_callbacks_t* callbacks,
                                       void** monitor_data)
{
    (void)factory_data;
    (void)monitor_data;
    printf("  [%s]\n", label);
    callbacks->set_label = print_label;
    callbacks->set_percent = print_percent;
    return 0;
}

/* Cancellation from another thread, once the first progress label arrives;
 * the callback waits until the cancel has been made. */
static void* cancel_from_thread(void* cancellation)
{
    zq_cancellation_predicate_cancel((zq_cancellation_predicate_t*)cancellation);
    return NULL;
}

/* Monitors are created on the library's worker threads, several at once:
 * the flag that lets only the first one cancel is atomic. */
static atomic_flag cancel_requested = ATOMIC_FLAG_INIT;

static int32_t create_cancelling_monitor(void* factory_data, const char* label, zq_progress_callbacks_t* callbacks,
                                         void** monitor_data)
{
    (void)callbacks;
    (void)monitor_data;
    if (!atomic_flag_test_and_set(&cancel_requested)) {
        printf("  [%s] cancelling from another thread\n", label);
        pthread_t thread;
        if (pthread_create(&thread, NULL, cancel_from_thread, factory_data) == 0) {
            pthread_join(thread, NULL);
        }
    }
    return 1; /* no monitor: nothing more to print */
}

typedef struct function_row_t {
    char* name;
    uint64_t image_uid;
    uint64_t source_file_uid;
    uint32_t first_line;
    uint32_t last_line;
    int64_t samples;
} function_row_t;

static int by_samples_descending(const void* a, const void* b)
{
    const function_row_t* left = a;
    const function_row_t* right = b;
    if (left->samples != right->samples) {
        return left->samples < right->samples ? 1 : -1;
    }
    return strcmp(left->name, right->name);
}

static int fail(const char* what, zq_status_t status)
{
    fprintf(stderr, "%s: status %d (%s)\n", what, (int)status, zq_get_error_string(status));
    return 1;
}

/* The functions of the group's symbol table that have a line range. */
static zq_status_t collect_functions(zq_report_t* report, uint64_t group, function_row_t** rows, size_t* count)
{
    zq_symbol_table_t* table = NULL;
    zq_symbol_table_iterator_t* iterator = NULL;
    zq_status_t status = zq_symbol_table_open_by_report_group(report, group, &table);
    if (status == ZQ_STATUS_OK) {
        status = zq_symbol_table_iterator_create(table, &iterator);
    }
    size_t capacity = 0;
    *rows = NULL;
    *count = 0;
    for (; status == ZQ_STATUS_OK && !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t* symbol = zq_symbol_iterator_get_item(iterator);
        /* An inlined symbol carries the name and the line range of the
         * function it was inlined into, whose rows hold its samples already
         * (on the call's line): counting it would count that function twice. */
        if (symbol == NULL || symbol->source_file_uid == 0 || symbol->inlined_into_uid != symbol->uid) {
            continue;
        }
        if (*count == capacity) {
            capacity = capacity == 0 ? 64 : 2 * capacity;
            function_row_t* grown = realloc(*rows, capacity * sizeof **rows);
            if (grown == NULL) {
                status = ZQ_STATUS_OUT_OF_MEMORY;
                break;
            }
            *rows = grown;
        }
        /* The symbol's texts live in the iterator: keep a copy. */
        char* name = strdup(symbol->name);
        if (name == NULL) {
            status = ZQ_STATUS_OUT_OF_MEMORY;
            break;
        }
        function_row_t* row = &(*rows)[(*count)++];
        row->name = name;
        row->image_uid = symbol->image_uid;
        row->source_file_uid = symbol->source_file_uid;
        row->first_line = symbol->first_line;
        row->last_line = symbol->last_line;
        row->samples = 0;
    }
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&table);
    return status;
}

/* The table column that counts samples: the first sample counter column
 * (column 0 of the timer group), else the first column. */
static uint64_t samples_column(const zq_column_descriptor_t* columns, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        if (columns[i].kind == ZQ_COLUMN_SAMPLE_COUNTER) {
            return i;
        }
    }
    return 0;
}

/* A cell's count, read by the type the cell holds; an empty cell (or a
 * histogram) counts nothing. */
static int64_t cell_count(const zq_cell_values_t* cells, uint64_t column)
{
    int32_t type = ZQ_CELL_EMPTY;
    if (zq_get_cell_value_type(cells, column, &type) != ZQ_STATUS_OK) {
        return 0;
    }
    switch (type) {
    case ZQ_CELL_INT: {
        int64_t value = 0;
        return zq_cell_value_get_int(cells, column, &value) == ZQ_STATUS_OK ? value : 0;
    }
    case ZQ_CELL_VALUE_WITH_TOTAL: {
        zq_value_with_total_t share = {0, 0};
        return zq_cell_value_get_percent_and_value(cells, column, &share) == ZQ_STATUS_OK ? share.value : 0;
    }
    case ZQ_CELL_DOUBLE: {
        double floating = 0;
        return zq_cell_value_get_double(cells, column, &floating) == ZQ_STATUS_OK ? (int64_t)floating : 0;
    }
    default:
        return 0;
    }
}

/* Adds each sampled line of a function's source file to the functions of
 * that file whose range holds it. */
static zq_status_t attribute_lines(zq_src_line_sample_table_t* table, uint64_t column, function_row_t* rows,
                                   size_t count, size_t first)
{
    zq_src_line_sample_table_iterator_t* iterator = NULL;
    zq_status_t status = zq_src_line_sample_table_iterator_create_with_image_and_src(
        table, rows[first].image_uid, rows[first].source_file_uid, &iterator);
    if (status == ZQ_STATUS_UNKNOWN_IMAGE || status == ZQ_STATUS_UNKNOWN_SOURCE_FILE) {
        return ZQ_STATUS_OK; /* no samples there */
    }
    for (; status == ZQ_STATUS_OK && !zq_src_line_sample_table_iterator_at_end(iterator);
         zq_src_line_sample_table_iterator_next(iterator)) {
        const zq_src_line_sample_t* line = zq_src_line_sample_table_iterator_get_item(iterator);
        if (line == NULL) {
            status = ZQ_STATUS_OUT_OF_MEMORY;
            break;
        }
        const int64_t samples = cell_count(line->cells, column);
        for (size_t i = first; i < count; ++i) {
            if (rows[i].image_uid == rows[first].image_uid && rows[i].source_file_uid == rows[first].source_file_uid &&
                line->line >= rows[i].first_line && line->line <= rows[i].last_line) {
                rows[i].samples += samples;
            }
        }
    }
    zq_src_line_sample_table_iterator_destroy(&iterator);
    return status;
}

static int print_top_functions(zq_report_t* report, zq_cancellation_predicate_t* cancellation,
                               zq_progress_monitor_factory_t* factory, uint64_t group, size_t top)
{
    zq_load_options_t options;
    memset(&options, 0, sizeof options);
    options.load_flag_1 = 1; /* annotate code: the source-line tables need it */
    zq_samples_t* samples = NULL;
    zq_status_t status = zq_load_samples(report, cancellation, factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                         options, 0, group, &samples);
    if (status != ZQ_STATUS_OK) {
        return fail("zq_load_samples", status);
    }
    zq_src_line_sample_table_t* table = NULL;
    zq_column_descriptor_t* columns = NULL;
    uint64_t column_count = 0;
    function_row_t* rows = NULL;
    size_t count = 0;
    status = zq_src_line_sample_table_create(samples, &table);
    if (status == ZQ_STATUS_OK) {
        status = zq_src_line_sample_table_columns_create(table, &column_count, &columns);
    }
    if (status == ZQ_STATUS_OK && column_count == 0) {
        status = ZQ_STATUS_NO_DATA;
    }
    if (status == ZQ_STATUS_OK) {
        status = collect_functions(report, group, &rows, &count);
    }
    if (status == ZQ_STATUS_OK) {
        const uint64_t column = samples_column(columns, column_count);
        printf("\nsamples column: %s\n", columns[column].title);
        /* Each (image, source file) pair once, at its first function. */
        for (size_t i = 0; i < count && status == ZQ_STATUS_OK; ++i) {
            int seen = 0;
            for (size_t j = 0; j < i && !seen; ++j) {
                seen = rows[j].image_uid == rows[i].image_uid && rows[j].source_file_uid == rows[i].source_file_uid;
            }
            if (!seen) {
                status = attribute_lines(table, column, rows, count, i);
            }
        }
    }
    if (status == ZQ_STATUS_OK) {
        qsort(rows, count, sizeof *rows, by_samples_descending);
        size_t shown = 0;
        int64_t total = 0;
        for (size_t i = 0; i < count && shown < top && rows[i].samples > 0; ++i, ++shown) {
            total += rows[i].samples;
        }
        printf("\n%-32s %10s %8s\n", "function", "samples", "percent");
        for (size_t i = 0; i < shown; ++i) {
            printf("%-32s %10" PRId64 " %7.2f%%\n", rows[i].name, rows[i].samples,
                   100.0 * (double)rows[i].samples / (double)total);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        free(rows[i].name);
    }
    free(rows);
    zq_src_line_sample_table_columns_destroy(&columns);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
    return status == ZQ_STATUS_OK ? 0 : fail("source-line tables", status);
}

static int show_report(const char* path, size_t top)
{
    zq_cancellation_predicate_t* cancellation = NULL;
    zq_progress_monitor_factory_t* factory = NULL;
    zq_report_t* report = NULL;
    zq_status_t status = zq_cancellation_predicate_create(&cancellation);
    if (status == ZQ_STATUS_OK) {
        status = zq_progress_monitor_factory_create(create_printing_monitor, NULL, &factory);
    }
    if (status == ZQ_STATUS_OK) {
        printf("Opening %s\n", path);
        status = zq_report_open(path, ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT, cancellation, factory,
                                &report);
    }
    int result = status == ZQ_STATUS_OK ? 0 : fail("zq_report_open", status);
    if (result == 0) {
        uint64_t groups[16];
        uint64_t count = 0;
        status = zq_available_report_groups(report, 16, &count, groups);
        if (status != ZQ_STATUS_OK) {
            result = fail("zq_available_report_groups", status);
        } else {
            uint64_t group = count > 0 ? groups[0] : ZQ_REPORT_GROUP_TIMER;
            printf("\nreport groups:");
            for (uint64_t i = 0; i < count; ++i) {
                printf(" %" PRIu64, groups[i]);
                if (groups[i] == ZQ_REPORT_GROUP_TIMER) {
                    group = ZQ_REPORT_GROUP_TIMER;
                }
            }
            printf("; loading group %" PRIu64 "\n", group);
            result = print_top_functions(report, cancellation, factory, group, top);
        }
    }
    zq_report_close(&report);
    zq_progress_monitor_factory_destroy(&factory);
    zq_cancellation_predicate_destroy(&cancellation);
    return result;
}

static int show_cancellation(const char* path)
{
    zq_cancellation_predicate_t* cancellation = NULL;
    zq_progress_monitor_factory_t* factory = NULL;
    zq_report_t* report = NULL;
    zq_status_t status = zq_cancellation_predicate_create(&cancellation);
    if (status == ZQ_STATUS_OK) {
        status = zq_progress_monitor_factory_create(create_cancelling_monitor, cancellation, &factory);
    }
    if (status == ZQ_STATUS_OK) {
        printf("\nOpening again, regenerating the database\n");
        status = zq_report_open(path, ZQ_OPTION_REGENERATE_DATABASE | ZQ_OPTION_SAMPLES_REPORT, cancellation, factory,
                                &report);
        printf("zq_report_open: status %d (%s)\n", (int)status, zq_get_error_string(status));
    }
    zq_report_close(&report);
    zq_progress_monitor_factory_destroy(&factory);
    zq_cancellation_predicate_destroy(&cancellation);
    return status == ZQ_STATUS_CANCELLED ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || strcmp(argv[1], "--help") == 0) {
        fprintf(stderr,
                "usage: %s <capture directory> [count]\n"
                "Prints the functions with the most samples of the capture's timer group:\n"
                "name, samples and percent of the samples printed. Samples are attributed\n"
                "through source lines: code without line information is left out.\n",
                argv[0]);
        return 2;
    }
    const size_t top = argc == 3 ? (size_t)strtoul(argv[2], NULL, 10) : 10;
    zq_open_settings_t settings;
    zq_open_settings_get_default(&settings);
    settings.log_callback = print_log_record;
    zq_library_t* library = NULL;
    zq_status_t status = zq_open(settings, &library, ZQ_API_VERSION);
    if (status != ZQ_STATUS_OK) {
        return fail("zq_open", status);
    }
    int result = show_report(argv[1], top);
    if (result == 0) {
        result = show_cancellation(argv[1]);
    }
    zq_close(&library);
    return result;
}
