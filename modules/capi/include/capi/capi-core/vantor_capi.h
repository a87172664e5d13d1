/*
 * The C interface of the vantor-capi-core library.
 *
 * The header is C11 or C++11 for 64-bit targets: the record layout checks at
 * its end do not compile where pointers are not 8 bytes. Fixed-width types
 * only, so that every record below has the same layout for every compiler on
 * a platform. Objects cross the boundary as opaque handles that the caller
 * owns: each is made by a create or open function and released by the
 * matching destroy or close function, which accepts NULL and (except the
 * source-line iterator's) sets the caller's variable to NULL.
 *
 * Errors. Functions that can fail return a zq_status_t and deliver their
 * results through output pointers; each says below which status means what,
 * and every one gives 6 for the NULL arguments it names. The status is all a
 * call returns: what more the library knows of a failure goes only to the
 * log callback given to zq_open (at error level), and some failures log
 * nothing: 3, 7, and zq_report_open's 1 for a file-system error such as a
 * read-only file system (its table says which answers log what).
 *
 * Texts are UTF-8. Texts handed to the library are NUL-terminated. Texts
 * handed out are NUL-terminated, except those that come with a length: the
 * log callback's message and file, and the progress callbacks' label and
 * warning texts.
 *
 * Order of calls. zq_get_error_string, zq_open_settings_get_default and the
 * functions of progress monitor factories and cancellation predicates work
 * whether or not the library is open. zq_report_open and every function on a
 * report, or on a handle made from one, need an open library: zq_open sets up
 * the instruction decoders that reading images takes and the UTF-8 reading of
 * paths. zq_open and zq_close must not run while another function of this
 * interface runs.
 *
 * Threads. A report and every handle made from it (samples, tables,
 * iterators, column arrays) must be used by one thread at a time: no lock
 * protects them, and calls that only read, such as zq_get_source_file_path
 * or creating a source-line iterator, fill caches of the report. Different
 * reports are independent and may be used on different threads at once. The
 * cancellation predicate is the one object meant to be touched from another
 * thread while an operation runs.
 *
 * Callbacks run on the threads the library works on: the log callback on
 * whichever thread logs, from several threads at once; a progress
 * factory's create callback and the monitors' callbacks on the thread that
 * called zq_report_open or zq_load_samples and on the worker threads those
 * calls start, for different monitors at the same time. A callback must not
 * call into this interface, except zq_cancellation_predicate_cancel and
 * zq_get_error_string.
 */
#ifndef VANTOR_CAPI_H
#define VANTOR_CAPI_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ZQ_BUILDING_LIBRARY)
#define ZQ_API __declspec(dllexport)
#else
#define ZQ_API __declspec(dllimport)
#endif
#else
#define ZQ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define ZQ_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define ZQ_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* The interface version this header describes; pass it to zq_open. */
#define ZQ_API_VERSION 3

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

typedef int32_t zq_status_t;

enum zq_status_code {
    ZQ_STATUS_OK = 0,
    ZQ_STATUS_UNSPECIFIED_ERROR = 1,
    ZQ_STATUS_UNEXPECTED_API_VERSION = 2,
    ZQ_STATUS_OUT_OF_MEMORY = 3,
    ZQ_STATUS_CANCELLED = 4,
    ZQ_STATUS_NO_DATA = 5,
    ZQ_STATUS_INVALID_ARGUMENT = 6,
    ZQ_STATUS_REPORT_DIRECTORY_NOT_ACCESSIBLE = 7,
    ZQ_STATUS_ARRAY_TOO_SMALL = 8,
    ZQ_STATUS_UNKNOWN_IMAGE = 9,
    ZQ_STATUS_UNKNOWN_SOURCE_FILE = 10,
    ZQ_STATUS_INDEX_OUT_OF_RANGE = 11,
    ZQ_STATUS_INVALID_CELL_TYPE = 12
};

/* The fixed text of a status, read as an unsigned 32-bit number; any value
 * not listed above gives "unknown error". The text is static. It is all
 * there is to a status: the details of a failure, where the library has
 * any, went to the log callback (zq_log_callback_t) during the call. */
ZQ_API const char* zq_get_error_string(zq_status_t status);

/* ------------------------------------------------------------------------ */
/* Library, log callback                                                    */
/* ------------------------------------------------------------------------ */

/* Log levels as the callback receives them. */
enum zq_log_level {
    ZQ_LOG_TRACE = 0,
    ZQ_LOG_DEBUG = 1,
    ZQ_LOG_PLAIN = 2, /* the text alone, without a prefix */
    ZQ_LOG_INFO = 3,
    ZQ_LOG_WARNING = 4,
    ZQ_LOG_ERROR = 5,
    ZQ_LOG_FATAL = 6
};

/* Receives the library's log records, on whichever thread logs, possibly on
 * several at once. Which records arrive: those at warning level and above;
 * below it, only the records that the library formats printf-style and the
 * lines of zq_progress_monitor_factory_create_log's monitors. Every other
 * record below warning is dropped where it is made: the minimum level for
 * those is fixed at warning, and no function of this interface changes it.
 * level is 0..6 (an unknown level arrives as 3). time_ms is a steady clock
 * in milliseconds (arbitrary epoch). message and file are not
 * NUL-terminated. The pointers are valid during the call only. */
typedef void (*zq_log_callback_t)(void* user_data, int32_t level, int64_t time_ms, const char* message,
                                  uint64_t message_length, const char* file, uint64_t file_length, int32_t line);

typedef struct zq_open_settings_t {
    void* user_data;                /* handed back as the callback's first argument */
    zq_log_callback_t log_callback; /* may be NULL: records are then dropped */
} zq_open_settings_t;

typedef struct zq_library_t zq_library_t;

/* Settings whose callback ignores every record; settings must not be NULL.
 * Needs no open library. */
ZQ_API void zq_open_settings_get_default(zq_open_settings_t* settings);

/* Opens the library and routes its log records to the settings' callback.
 * api_version must be ZQ_API_VERSION (else 2, before anything else is
 * looked at); a NULL library gives 6. Either refusal changes nothing.
 *
 * The open is process-wide: it makes the settings' callback the log
 * destination of the whole process, initialises LLVM's target descriptions
 * and disassemblers (AArch64, AArch32/Thumb, x86), makes boost.filesystem
 * read narrow paths as UTF-8, and makes the environment's locale (as
 * boost.locale generates it) the global C++ locale. Opening again without
 * closing replaces the callback. */
ZQ_API zq_status_t zq_open(zq_open_settings_t settings, zq_library_t** library, int32_t api_version);

/* Closes the library; any handle it gave out closes it, and *library
 * becomes NULL. This too is process-wide: it releases the process's LLVM
 * managed static state (LLVM's shutdown call; the next zq_open sets the
 * targets up again) and restores the log destination the process had
 * before the first zq_open, however many opens there were. The global C++
 * locale is left as zq_open set it. */
ZQ_API void zq_close(zq_library_t** library);

/* ------------------------------------------------------------------------ */
/* Progress monitors                                                        */
/* ------------------------------------------------------------------------ */

/* The callbacks of one progress monitor; any may be NULL. For a monitor, the
 * library calls set_label and set_percent any number of times, then complete
 * exactly once (also when the operation fails or is cancelled), warning at
 * any time, and finally destroy exactly once, before the zq_report_open or
 * zq_load_samples call that made the monitor returns. Callbacks of different
 * monitors may run at the same time on different threads. */
typedef struct zq_progress_callbacks_t {
    void (*set_label)(void* monitor_user_data, const char* label, uint64_t length); /* not NUL-terminated */
    void (*set_percent)(void* monitor_user_data, uint8_t percent);                  /* 0..100 */
    void (*complete)(void* monitor_user_data);
    void (*warning)(void* monitor_user_data, const char* text, uint64_t length); /* not NUL-terminated */
    void (*destroy)(void* monitor_user_data);
} zq_progress_callbacks_t;

/* Makes one monitor for the operation named by label (NUL-terminated, valid
 * during the call): fill the zero-filled callbacks, store the monitor's user
 * data and return 0. Any other return value makes no monitor: the operation
 * then runs without reports for that step and no callback is called. It is
 * called on the calling thread of zq_report_open and zq_load_samples and on
 * their worker threads, several at once: it must be safe for that. */
typedef int32_t (*zq_progress_monitor_create_callback_t)(void* factory_user_data, const char* label,
                                                         zq_progress_callbacks_t* callbacks, void** monitor_user_data);

typedef struct zq_progress_monitor_factory_t zq_progress_monitor_factory_t;

/* A factory that asks create for each monitor. A NULL create or factory
 * gives 6. */
ZQ_API zq_status_t zq_progress_monitor_factory_create(zq_progress_monitor_create_callback_t create,
                                                      void* factory_user_data, zq_progress_monitor_factory_t** factory);

/* A factory whose monitors report nothing. A NULL factory gives 6. */
ZQ_API zq_status_t zq_progress_monitor_factory_create_quiet(zq_progress_monitor_factory_t** factory);

/* A factory whose monitors write "Progress: <label>: <percent>% (<s>.<t>s)"
 * lines, and "Warning: <text>" lines, into the library's log at log_level
 * (1..6; any other level writes nothing), whatever the log's minimum level.
 * A NULL factory gives 6. */
ZQ_API zq_status_t zq_progress_monitor_factory_create_log(int32_t log_level, zq_progress_monitor_factory_t** factory);

ZQ_API void zq_progress_monitor_factory_destroy(zq_progress_monitor_factory_t** factory);

/* ------------------------------------------------------------------------ */
/* Cancellation                                                             */
/* ------------------------------------------------------------------------ */

/* A stop flag that any thread may set while an operation that was given it
 * runs, also from inside a callback; once set it stays set, so use a new one
 * for the next operation. An operation that fails leaves it clear.
 * zq_report_open answers 4 when it is set, zq_load_samples 5. */
typedef struct zq_cancellation_predicate_t zq_cancellation_predicate_t;

/* A NULL predicate gives 6. */
ZQ_API zq_status_t zq_cancellation_predicate_create(zq_cancellation_predicate_t** predicate);
/* Sets the flag; a NULL predicate gives 6. Setting it again changes nothing. */
ZQ_API zq_status_t zq_cancellation_predicate_cancel(zq_cancellation_predicate_t* predicate);
ZQ_API void zq_cancellation_predicate_destroy(zq_cancellation_predicate_t** predicate);

/* ------------------------------------------------------------------------ */
/* Reports, report groups, samples                                          */
/* ------------------------------------------------------------------------ */

/* Option bits of zq_report_open; higher bits are ignored. */
#define ZQ_OPTION_REGENERATE_DATABASE ((uint32_t)1 << 0)     /* and every report */
#define ZQ_OPTION_REGENERATE_REPORTS ((uint32_t)1 << 1)      /* the report databases only */
#define ZQ_OPTION_TAKE_IMAGES_DIRECTORY ((uint32_t)1 << 2)   /* every file under images/ */
#define ZQ_OPTION_TAKE_JITDUMPS_DIRECTORY ((uint32_t)1 << 3) /* every file under jitdumps/ */
#define ZQ_OPTION_SAMPLES_REPORT ((uint32_t)1 << 4)
#define ZQ_OPTION_SPE_REPORT ((uint32_t)1 << 5)
#define ZQ_OPTION_QERB_CYCLE_COUNTING ((uint32_t)1 << 6) /* order qerb records by cycle count */

/* Report groups. 3 and 4 are the SPE report's, every other group is the
 * samples report's: among them 1, the group with metric columns, and 2, the
 * timer samples (a recording of perf's cpu-clock event has only that one).
 * zq_available_report_groups lists those a report offers. */
#define ZQ_REPORT_GROUP_BACKTRACE ((uint64_t)1)
#define ZQ_REPORT_GROUP_TIMER ((uint64_t)2)
#define ZQ_REPORT_GROUP_SPE ((uint64_t)3)
#define ZQ_REPORT_GROUP_SPE_PER_CLUSTER ((uint64_t)4)

/* Grouping flags of zq_load_samples; samples are always kept apart by
 * thread. */
#define ZQ_GROUP_BY_PROCESS ((uint32_t)1 << 0)
#define ZQ_GROUP_BY_CPU ((uint32_t)1 << 2)

/* A window bound that means "no bound": any negative start, and the
 * largest end. */
#define ZQ_WINDOW_OPEN_START ((int64_t)-1)
#define ZQ_WINDOW_OPEN_END ((int64_t)INT64_MAX)

typedef struct zq_report_t zq_report_t;
typedef struct zq_samples_t zq_samples_t;

/* What a load keeps, and how the report groups count it. All zero is a
 * valid choice, but the source-line tables need load_flag_1. Of a load this
 * interface hands out only the source-line tables; the rows per symbol and
 * the call paths that the other options shape stay inside the library. The
 * SPE groups ignore load_word, load_flag_2, application_mode and
 * load_flag_4. */
typedef struct zq_load_options_t {
    /* The metrics group (1): a strobing sample with a return-event value
     * above this limit adds only to the sample count. The other groups
     * ignore it. */
    uint64_t load_word;
    /* Samples groups: samples in inlined code count for the inlined symbol,
     * whose call-path frame comes below the function it was inlined into;
     * 0: they count for that function. */
    uint8_t load_flag_0;
    /* Keep the counts per instruction, which the source-line tables show;
     * without it every source-line iterator gives 9. */
    uint8_t load_flag_1;
    /* Samples groups: cut each call path at its thread's root, dropping the
     * frames beyond it (such as the C library's code that started it).
     * It also stops the search for a sample's leaf at the first frame in
     * user space without a name: a sample in a system call made through a
     * library without symbols counts for that library's placeholder, not
     * for the function that called it (see the source-line tables). */
    uint8_t load_flag_2;
    /* Samples groups: 0: as the capture was recorded; other: application
     * mode, where a sample whose leaf frame is in the kernel counts for the
     * first frame outside it. */
    uint8_t application_mode;
    /* Samples groups: call paths run from the outermost frame to the leaf
     * instead of from the leaf outwards. */
    uint8_t load_flag_4;
    uint8_t reserved[3]; /* ignored */
} zq_load_options_t;

/* Opens the report of the capture directory at path, generating its
 * database and reports as the option bits ask, or reusing valid ones. The
 * library writes into the capture directory: the database (db/), the
 * reports (report-new/) and the metadata of the images it reads; an open
 * that reuses all of them writes nothing. The call blocks; its work runs on
 * the calling thread and on a thread pool of its own, which is gone when the
 * call returns. The pool starts a thread only when work waits for one, and
 * never more than the hardware has threads (4 when it reports fewer than
 * 5); how much of the work runs at once follows the CPUs the process may
 * run on (its affinity), so a process held to fewer CPUs starts fewer
 * threads.
 *
 * *report must be NULL on entry: a handle there, or a NULL path,
 * cancellation, factory or report, gives 6 and leaves *report as it is.
 * Otherwise an ozq capture (as perf2ozq makes one) opened with the example's
 * bits, ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT, and the
 * row's regeneration bit answers as this table says: the code, then what
 * reaches the log callback, if anything: A an "Assertion failure: " record,
 * X an "Unexpected ... exception: " record, E the error record of the step
 * that failed ("The database directory ... could not be removed"). A cell "
 * is the cell above it.
 *
 *   capture      regenerate | writable | read-only | not writable | not searchable | unreadable | cancelled | missing
 *   ------------------------+----------+-----------+--------------+----------------+------------+-----------+--------
 *   no database  any        | 0        | 1         | 7            | 7              | 1 X        | 4         | 5
 *   complete     none       | "        | 0         | 0            | "              | "          | "         | "
 *   complete     REPORTS    | "        | 1 A       | 1 A          | "              | "          | "         | "
 *   complete     DATABASE   | "        | 5 E       | 5 E          | "              | "          | "         | "
 *   damaged      any        | "        | 5 E       | 5 E          | "              | "          | "         | "
 *
 * Rows: no database, a capture as recorded; complete, as an open with the
 * same report bits left it (db/, report-new/ and the images' metadata);
 * damaged, a db/ that the reuse test refuses: no state.xml, as a killed
 * generation leaves it, or index.db or data.db missing or cut at any byte,
 * as a full disk while copying or an interrupted transfer leaves them (an
 * entry of index.db runs past its end, a block or record it names lies
 * past the end of data.db, or data.db goes on past what index.db names).
 * The test reads index.db and state.xml, and of data.db only its size; a
 * damaged database is never read, so its open logs no assertion. REPORTS
 * is ZQ_OPTION_REGENERATE_REPORTS, DATABASE ZQ_OPTION_REGENERATE_DATABASE.
 * Columns: writable, the caller may write the capture; read-only, it lies
 * on a file system mounted read-only; not writable, the caller may read the
 * capture directory and what it holds but not write them (another user's
 * capture); not searchable, a directory on the way to it may not be
 * searched; unreadable, the caller may not read captured.xml, which every
 * open reads (its X record is that of a captured.xml that cannot be parsed,
 * "captured.xml could not be parsed. XMLError=4", 4 being the code of a file
 * that cannot be opened); cancelled, the flag was set before the call (the
 * capture writable); missing, nothing is at path. With the flag set, a
 * missing path answers 4 as well, and so does a damaged or DATABASE row
 * where the old database cannot be removed, which still logs its E.
 *
 * In general, and so for other captures and options: 4, the cancellation
 * flag was set, also when the work had finished, and also when it made
 * nothing (as 5 below, whose E record is logged all the same); but a failure
 * that raised an error before the work saw the flag answers its own code
 * (1, 3 or 7), even with the flag set. 5, path is no capture directory, or
 * no database or report could be made (E says why, where the open had to
 * remove an old database and could not). 7, the file system denied
 * permission: a directory on the way may not be searched, or db/ or the
 * images' metadata may not be created in the capture directory. 1 with no
 * log record, any other file-system error, such as db/ or the images'
 * metadata on a read-only file system. 1 with a record, any other failure,
 * among them a report directory that cannot be made (A), a file of the
 * capture that cannot be read (X) and a file that cannot be written, as on
 * a full disk (X, naming the file; E records of writes that failed before
 * it may come first). *report is set on 0 only.
 *
 * No open that fails or is cancelled leaves the capture worse than it found
 * it: what the next open with the same bits opens is what it opened before,
 * or it generates what it needs again. A report is written beside its place
 * under report-new/ and put in it only once complete, so a regeneration of
 * the reports that fails (a full disk among the causes) or is cancelled
 * leaves the reports in place as they were, and the next open without
 * ZQ_OPTION_REGENERATE_REPORTS reuses them; a report that no longer matches
 * the capture (its database generated in this open, or an image's metadata
 * changed) is removed first, and the next open makes it again. A database
 * that could not be written whole (a full disk) has no state.xml, and the
 * next open generates it again.
 *
 * What a cancelled open leaves depends on when the cancel reaches the work,
 * which watches the caller's flag every 5 ms. Before the database the open
 * generates is complete (ZQ_OPTION_REGENERATE_DATABASE, and a damaged
 * database, remove the old one first, even with the flag already set): no
 * database, and the next open generates it again. After the database was
 * written, as while the reports are generated: the database, complete,
 * which the next open reuses and which serves the same samples, and the
 * reports as the paragraph above says. A report-new/ left beside a removed
 * db/ is not reused: the open that generates the database makes the
 * reports again. */
ZQ_API zq_status_t zq_report_open(const char* path, uint32_t options, zq_cancellation_predicate_t* cancellation,
                                  zq_progress_monitor_factory_t* factory, zq_report_t** report);

/* Close every samples handle and table made from the report first. A NULL
 * report or *report does nothing. */
ZQ_API void zq_report_close(zq_report_t** report);

/* Writes the number of available groups to *count, then, when capacity
 * suffices (else 8), the groups in ascending order to groups. A NULL report
 * or count gives 6; a NULL groups gives 6 once the count is written and
 * fits the capacity. */
ZQ_API zq_status_t zq_available_report_groups(zq_report_t* report, uint64_t capacity, uint64_t* count,
                                              uint64_t* groups);

/* Loads the samples of one report group whose times lie between
 * window_start and window_end, both included: times in the database time
 * base, which for an ozq capture is nanoseconds from the capture's start
 * (for a qerb trace opened with ZQ_OPTION_QERB_CYCLE_COUNTING, cycles). Only
 * the threads alive in the window are loaded. The call blocks; its work
 * runs on a thread pool of its own, as zq_report_open's.
 *
 * A NULL report, cancellation, factory or samples gives 6. *samples should
 * be NULL: it is not looked at, and a handle there is overwritten, not
 * closed. Then, in this order: 5, the group's report (the SPE report for
 * groups 3 and 4, the samples report for every other group) was not made or
 * holds no samples; so group 3 on a capture without SPE data is 5, not 1.
 * 1, a group that its report, made and holding samples, does not offer (the
 * log callback gets the reason), also when the cancellation flag is set.
 * 5, the cancellation flag was set. */
ZQ_API zq_status_t zq_load_samples(zq_report_t* report, zq_cancellation_predicate_t* cancellation,
                                   zq_progress_monitor_factory_t* factory, int64_t window_start, int64_t window_end,
                                   zq_load_options_t load_options, uint32_t grouping_flags, uint64_t report_group,
                                   zq_samples_t** samples);

ZQ_API void zq_samples_close(zq_samples_t** samples);

/* ------------------------------------------------------------------------ */
/* Source-line sample tables                                                */
/* ------------------------------------------------------------------------ */

/* Column kinds. */
enum zq_column_kind {
    ZQ_COLUMN_NUMBER = 0,
    ZQ_COLUMN_PERCENT = 1,
    ZQ_COLUMN_MPKI = 2,
    ZQ_COLUMN_NUMBER_PERCENT = 3,
    ZQ_COLUMN_HISTOGRAM = 5,
    ZQ_COLUMN_SAMPLE_COUNTER = 6
};

typedef struct zq_column_descriptor_t {
    const char* title; /* the texts live as long as the table */
    const char* description;
    const char* annotation;
    const char* group_name;
    int32_t kind;
    uint8_t default_visible;
    uint8_t has_parent;
    uint8_t padding[2];
    uint64_t parent_index; /* in the report group's full column list; 0 without a parent */
} zq_column_descriptor_t;

typedef struct zq_src_line_sample_table_t zq_src_line_sample_table_t;
typedef struct zq_src_line_sample_table_iterator_t zq_src_line_sample_table_iterator_t;
typedef struct zq_cell_values_t zq_cell_values_t;

/* One source line with samples; valid until the next get_item, next or
 * destroy on its iterator. cells holds one cell per table column. */
typedef struct zq_src_line_sample_t {
    uint32_t line;
    uint32_t padding;
    const zq_cell_values_t* cells;
} zq_src_line_sample_t;

/* Counting samples. A group counts its samples in its first column of kind
 * ZQ_COLUMN_SAMPLE_COUNTER, whose cells are ZQ_CELL_INT: column 0 in the
 * timer group (ZQ_REPORT_GROUP_TIMER, "Periodic Samples") and in the SPE
 * groups ("Samples"; group 4's per-cluster sample counters follow it). No
 * function gives a group's total, nor a function's: a client adds up rows.
 *
 * Which line a sample counts on: its leaf's, the innermost frame of its call
 * path in a function with a name. A row holds the line's own samples, not
 * those of the named functions it calls (they count on their lines), and no
 * function's total includes its callees'. Code without a name (a
 * placeholder's, see zq_symbol_t: the kernel where the capture lists no
 * kernel symbols, a library without symbols) has no leaf of its own: a
 * sample there counts for the innermost named function that called into
 * it, on the line the call returns to (often the one after the call),
 * where perf's report counts it for the kernel or the library. (A kernel
 * function the capture names is a leaf, on no line, unless application_mode
 * is set.) A frame-pointer call path misses
 * the caller of a function that keeps no frame (such as the C library's
 * write), so such a sample lands one caller further out. A sample without
 * any named frame counts for a placeholder, on no line; so does one in a
 * library without symbols under load_flag_2.
 *
 * A sample in code inlined into a function counts on the callee's line, in
 * the callee's source file, and again on the line of the call in the
 * function, so the rows of a file can add up to more than its samples.
 * Adding up, for each symbol that is not inlined (see zq_symbol_t), the
 * rows of its source file within its line range counts each of its samples
 * once, those of its inlined code on the call's line; a callee that is also
 * a function of its own gets the samples of its inlined copies on its lines
 * as well. Code without line information has no rows.
 *
 * The table of a loaded group: the group's columns that make sense per
 * source line. A NULL samples or table gives 6; *table is not looked at (a
 * handle there is overwritten, not destroyed). The samples must outlive the
 * table, and the table its iterators. */
ZQ_API zq_status_t zq_src_line_sample_table_create(zq_samples_t* samples, zq_src_line_sample_table_t** table);
ZQ_API void zq_src_line_sample_table_destroy(zq_src_line_sample_table_t** table);

/* An array of the table's *count columns, in the order of every row's cells
 * (an array also when the count is 0). A NULL table, count or columns
 * gives 6. */
ZQ_API zq_status_t zq_src_line_sample_table_columns_create(zq_src_line_sample_table_t* table, uint64_t* count,
                                                           zq_column_descriptor_t** columns);
ZQ_API void zq_src_line_sample_table_columns_destroy(zq_column_descriptor_t** columns);

/* Rows of one image's source file that have samples, by ascending line
 * number. In this order: a NULL table or iterator, or a uid of 0, gives 6;
 * 9, the image has no samples in this load (always so for a load without
 * load_flag_1) or is unknown to the report, whatever source_file_uid is;
 * 10, the image has no such source file. *iterator is not looked at (a
 * handle there is overwritten, not destroyed). */
ZQ_API zq_status_t zq_src_line_sample_table_iterator_create_with_image_and_src(
    zq_src_line_sample_table_t* table, uint64_t image_uid, uint64_t source_file_uid,
    zq_src_line_sample_table_iterator_t** iterator);
/* Unlike the other destroy functions, leaves *iterator unchanged: do not use
 * that value again. */
ZQ_API void zq_src_line_sample_table_iterator_destroy(zq_src_line_sample_table_iterator_t** iterator);
/* True past the last row, and for NULL. */
ZQ_API bool zq_src_line_sample_table_iterator_at_end(zq_src_line_sample_table_iterator_t* iterator);
/* Moves to the next row and returns true, also when that move reaches the
 * end; false at the end and for NULL. */
ZQ_API bool zq_src_line_sample_table_iterator_next(zq_src_line_sample_table_iterator_t* iterator);
/* The current row, built anew by each call; NULL at the end, for NULL, and
 * when the row's cells cannot be computed (out of memory). */
ZQ_API const zq_src_line_sample_t*
zq_src_line_sample_table_iterator_get_item(zq_src_line_sample_table_iterator_t* iterator);

/* ------------------------------------------------------------------------ */
/* Symbol tables                                                            */
/* ------------------------------------------------------------------------ */

typedef struct zq_symbol_table_t zq_symbol_table_t;
typedef struct zq_symbol_table_iterator_t zq_symbol_table_iterator_t;

/* One symbol; valid until the next get_item, next or destroy on its
 * iterator. What image_uid and the names hold depends on the symbol's kind:
 * - a function of an image the report read (a program or library given
 *   under images/): the image's uid, 3 and up, its name and the function's;
 * - a placeholder: the code of an image outside every function the report
 *   knows in it (all of it for a library without symbols, such as one not
 *   given under images/) is one symbol of the image, with an empty name and
 *   the image's uid and name. The kernel is such an image, uid 1 and named
 *   "kernel", in a capture that lists no kernel symbols. A sample there
 *   counts for its caller with a name, not for the placeholder, unless it
 *   has none (see the source-line tables);
 * - a kernel function that the capture's list of kernel symbols names: 0;
 * - code in no image the report knows: 0, and both names empty.
 * source_file_uid, first_line and last_line are 0 when the symbol has no
 * known source location.
 *
 * An inlined symbol (inlined_into_uid is not its own uid) stands for the
 * code inlined into the function inlined_into_uid, and carries that
 * function's name, source file and line range. To count each function
 * once, skip the symbols whose inlined_into_uid is not their own uid: their
 * line range is their function's, whose rows would be counted again, and
 * the inlined code's samples are in it already, on the call's line (see
 * the source-line tables). */
typedef struct zq_symbol_t {
    uint64_t uid;
    uint64_t inlined_into_uid; /* its own uid when not inlined */
    uint64_t image_uid;        /* the symbol's image, 0 for some; see above */
    const char* image_name;
    const char* name;
    uint64_t source_file_uid;
    uint32_t first_line;
    uint32_t last_line;
} zq_symbol_t;

/* A copy of the symbols of the group's report, which must stay open while
 * the table is used. *table must be NULL on entry: a table there, or a NULL
 * report or table, gives 6 and leaves *table as it is. 5, the group's report
 * (as for zq_load_samples) was not made or holds no samples. Any other group
 * gets the symbols of its report, whether or not the report offers it. */
ZQ_API zq_status_t zq_symbol_table_open_by_report_group(zq_report_t* report, uint64_t report_group,
                                                        zq_symbol_table_t** table);
ZQ_API void zq_symbol_table_close(zq_symbol_table_t** table);

/* Symbols come in no particular order. *iterator must be NULL on entry: an
 * iterator there, or a NULL table or iterator, gives 6 and leaves *iterator
 * as it is. */
ZQ_API zq_status_t zq_symbol_table_iterator_create(zq_symbol_table_t* table, zq_symbol_table_iterator_t** iterator);
ZQ_API void zq_symbol_table_iterator_destroy(zq_symbol_table_iterator_t** iterator);
/* True past the last symbol, and for NULL. */
ZQ_API bool zq_symbol_iterator_at_end(zq_symbol_table_iterator_t* iterator);
/* Moves to the next symbol and returns true, also when that move reaches
 * the end; false at the end and for NULL. */
ZQ_API bool zq_symbol_iterator_next(zq_symbol_table_iterator_t* iterator);
/* The current symbol; NULL at the end and for NULL. */
ZQ_API const zq_symbol_t* zq_symbol_iterator_get_item(zq_symbol_table_iterator_t* iterator);

/* ------------------------------------------------------------------------ */
/* Cell values, source files                                                */
/* ------------------------------------------------------------------------ */

enum zq_cell_type {
    ZQ_CELL_EMPTY = 0,
    ZQ_CELL_INT = 1,
    ZQ_CELL_DOUBLE = 2,
    ZQ_CELL_VALUE_WITH_TOTAL = 3,
    ZQ_CELL_HISTOGRAM = 4
};

/* A share: the column shows value / total. */
typedef struct zq_value_with_total_t {
    int64_t value;
    int64_t total;
} zq_value_with_total_t;

typedef struct zq_histogram_t {
    uint64_t num_buckets;
    int64_t max_value;
    const int64_t* bucket_values; /* owned by the cell */
} zq_histogram_t;

/* Cells are addressed by their index in the row, which is the index of the
 * column in the table's column array. Each function answers, in this order,
 * 6 for a NULL cells or output and 11 for an index past the row's last
 * cell; then zq_get_cell_value_type writes one of zq_cell_type, and each
 * getter gives 12 for a cell of another type (no conversion; the output is
 * not written). */
ZQ_API zq_status_t zq_get_cell_value_type(const zq_cell_values_t* cells, uint64_t index, int32_t* type);
ZQ_API zq_status_t zq_cell_value_get_int(const zq_cell_values_t* cells, uint64_t index, int64_t* value);
ZQ_API zq_status_t zq_cell_value_get_double(const zq_cell_values_t* cells, uint64_t index, double* value);
ZQ_API zq_status_t zq_cell_value_get_percent_and_value(const zq_cell_values_t* cells, uint64_t index,
                                                       zq_value_with_total_t* value);
ZQ_API zq_status_t zq_cell_value_get_histogram(const zq_cell_values_t* cells, uint64_t index,
                                               zq_histogram_t* histogram);

/* The path of a source file of an image, valid while the report is open.
 * Answers, in this order: 6, a NULL report or path; 10, a source_file_uid of
 * 0; 5, the group's report was not made or holds no samples; 9, an image
 * unknown to that report; 10, a source file the image does not have. */
ZQ_API zq_status_t zq_get_source_file_path(zq_report_t* report, uint64_t report_group, uint64_t image_uid,
                                           uint64_t source_file_uid, const char** path);

/* ------------------------------------------------------------------------ */
/* Record layouts: the same on every platform the library ships for.        */
/* ------------------------------------------------------------------------ */

ZQ_STATIC_ASSERT(sizeof(zq_open_settings_t) == 16, "zq_open_settings_t is 16 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_load_options_t) == 16, "zq_load_options_t is 16 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_column_descriptor_t) == 48, "zq_column_descriptor_t is 48 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_symbol_t) == 56, "zq_symbol_t is 56 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_value_with_total_t) == 16, "zq_value_with_total_t is 16 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_histogram_t) == 24, "zq_histogram_t is 24 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_src_line_sample_t) == 16, "zq_src_line_sample_t is 16 bytes");
ZQ_STATIC_ASSERT(sizeof(zq_progress_callbacks_t) == 5 * sizeof(void (*)(void)),
                 "zq_progress_callbacks_t is five function pointers");

#ifdef __cplusplus
}
#endif

#undef ZQ_STATIC_ASSERT

#endif /* VANTOR_CAPI_H */
