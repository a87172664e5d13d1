/*
 * Turns a capture's ELF images, both plain files and the .so members of .apk archives, into
 * metadata entries on disk. process_capture_images picks the archive or the plain path by
 * extension; both look for a debug file and end in write_image_metadata, which keeps an entry that
 * still matches its inputs or has it extracted again. One context carries the options, the
 * progress and the growing list of processed images through these calls. A false result means that
 * the run was cancelled, while an exception_t caught on the way becomes a warning and a true
 * result, so the next image still gets its turn.
 */
#include "elfdwarf/elfdwarf.hpp"

#include <exception>
#include <memory>
#include <system_error>

#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_metadata_reader.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "analysis/images/name_files.hpp"
#include "core/binary_file_sink.hpp"
#include "core/filesystem_utils.hpp"
#include "core/logging/logging.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "core/zip/zip_file.hpp"
#include "elfdwarf/apk_so_extractor.hpp"
#include "elfdwarf/detail/elf_dwarf_metadata_extractor.hpp"
#include "elfdwarf/inflation_budget.hpp"

namespace vantor::elfdwarf {
namespace {

namespace images = analysis::images;

// What LLVM's ELF reader needs of the start of an image's bytes: the
// alignment of its 64-bit header fields.
constexpr std::uintptr_t elf_buffer_alignment = 8;

// Uses the error_code overloads throughout, so a missing or unreadable path gives false and does
// not throw. An empty file counts as absent.
bool is_regular_nonempty(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    const auto size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest value of its type, which is not 0, so the error has
    // to be tested as well.
    return !error && size != 0;
}

// The order of the candidates is their priority: the first usable one wins and the rest are not
// looked at.
std::optional<std::filesystem::path> first_regular_nonempty(std::initializer_list<std::filesystem::path> candidates)
{
    for (const auto& candidate : candidates) {
        if (is_regular_nonempty(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Replaces the last extension and does not append: libfoo.so with ".debug" becomes libfoo.debug,
// and that with ".dbg" becomes libfoo.dbg.
std::filesystem::path with_extension(std::filesystem::path path, const char* extension)
{
    return path.replace_extension(extension);
}

std::string quoted_file_name(const std::filesystem::path& path)
{
    return quoted_path_text(path.filename().string());
}

// Whether the entry was made from these very bytes with these options. Its
// completion marker, warnings.xml, is written last; anything unreadable
// means it must be made again.
bool is_entry_current(const std::filesystem::path& entry_directory, const file_view_t& image,
                      const file_view_t* debug_file, bool use_debug_info)
{
    const std::filesystem::path functions = entry_directory / images::functions_file_name;
    const std::filesystem::path opcodes = entry_directory / images::opcodes_file_name;
    std::error_code error;
    // The cheap tests for presence come first, so an incomplete entry is rejected before any image
    // is hashed. A functions file of zero length counts as missing.
    if (!std::filesystem::exists(functions, error) || std::filesystem::is_empty(functions, error) ||
        !std::filesystem::exists(opcodes, error)) {
        return false;
    }
    // Only the presence of these documents is tested; their contents are not read here.
    for (const char* document : {images::inlines_file_name, images::sources_file_name, images::warnings_file_name}) {
        if (!std::filesystem::exists(entry_directory / document, error)) {
            return false;
        }
    }
    // A reader that throws ends in the catch below and the entry is made again. That is why the
    // opcode reader can be opened and dropped at once: nothing is read from it here.
    try {
        const mapped_file_t mapping(functions);
        mapping.prefetch();
        (void)images::file_opcode_reader_t::open(opcodes);
        byte_span_t bytes = mapping.span();
        const images::image_metadata_header_t header = images::image_metadata_reader_t::open(bytes);
        // 0 stands for "no debug file". An entry whose header holds a nonzero debug hash therefore
        // stops being current when its debug file is gone, and one that holds 0 when a debug file
        // turns up.
        const std::uint64_t debug_hash = debug_file != nullptr ? images::compute_image_hash(debug_file->bytes) : 0;
        return header.image_hash == images::compute_image_hash(image.bytes) && header.debug_file_hash == debug_hash &&
               header.dwarf_processed == use_debug_info;
    } catch (const std::exception& failure) {
        VANTOR_LOG(debug) << "Regenerating the image metadata in " << quoted_path_text(entry_directory.string()) << ": "
                          << failure.what();
        return false;
    }
}

void remove_entry(const std::filesystem::path& entry_directory)
{
    filesystem::remove_with_retry(boost::filesystem::path(entry_directory.string()));
}

// Builds the table from inline ids to plain and demangled names. An id is the name's position in
// the registry plus one, so the first name gets id 1 and 0 is not given out; this numbering has to
// agree with the ids the extraction hands out.
images::inline_name_table_t inline_name_table(const detail::inline_name_registry_t& registry,
                                              detail::name_demangler_t& names)
{
    images::inline_name_table_t table;
    table.reserve(registry.names().size());
    const std::deque<std::string>& texts = registry.names();
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::string& name = texts[index];
        table.try_emplace(static_cast<images::inlined_subroutine_uid_t>(index + 1),
                          images::symbol_names_t{name, std::string(names.demangle(name))});
    }
    return table;
}

// Extracts one image into its entry and writes the name files. False when
// the extraction was cancelled.
bool regenerate_entry(image_processing_context_t& context, const std::filesystem::path& entry_directory,
                      const file_view_t& image, const file_view_t* debug_file, warning_tracker_t& warnings,
                      const cancellation_callable_t& cancelled)
{
    // A stale entry must not mix with the new one: without its completion
    // marker nothing of it is ever taken as current.
    remove_entry(entry_directory);
    // Handed to the extractor below, which sets it during extract(). It is declared outside the
    // try so that each handler can let go of the writer before the directory is removed.
    std::shared_ptr<images::image_metadata_writer_t> writer;
    try {
        const elf_file_t image_file{file_view_t(image)};
        // The extractor gets a bare pointer to this file, so the optional has to be declared
        // before the extractor and outlive it.
        std::optional<elf_file_t> debug;
        if (debug_file != nullptr) {
            debug.emplace(file_view_t(*debug_file));
        }
        detail::elf_dwarf_metadata_extractor_t extractor(image_file, debug ? &*debug : nullptr, context.use_debug_info,
                                                         context.bare_metal_capture);
        image_step_counter_t steps(context.progress, 1, 0);
        extractor.extract(warnings, steps, cancelled, {entry_directory, writer});
        // Reached only when extract() returned normally; a cancelled or failed extraction skips it
        // and goes to the handlers.
        writer->finish();
        writer.reset();
        // The names and sources are taken from the extractor after extract() has returned, when
        // the extraction can add no more of them.
        images::write_inlines_xml(inline_name_table(extractor.inline_names, extractor.names), entry_directory);
        // Has to follow the inlines document: building that table still demangles names through
        // the same object, and its report should cover those too.
        extractor.names.report(warnings, display_path(image));
        images::write_sources_xml(extractor.source_files.entries(), entry_directory, image.path, image.entry);
        steps.complete();
        const std::uint64_t count = context.progress.count;
        // Moves the bar to the end of this image's share, if there were steps to count. With index
        // 1 of 3 files that is 33 + 33 = 66; without steps it stays at 33. The count is not zero
        // here, as process_capture_images sets it from the file list it is looping over.
        context.progress.raise_percent(context.progress.index * 100 / count + (steps.total() != 0 ? 100 / count : 0));
        return true;
    } catch (const cancel_exception_t&) {
        // Cancellation is an ordinary outcome: the partial entry goes away and the caller gets
        // false, not an exception.
        writer.reset();
        remove_entry(entry_directory);
        return false;
    } catch (const exception_t&) {
        // The directory is left in place on this path, because the handler in write_image_metadata
        // removes it after reporting the failure.
        writer.reset();
        throw;
    } catch (...) {
        // Whatever broke, no partial entry may stay behind to be reused.
        writer.reset();
        remove_entry(entry_directory);
        throw;
    }
}

// Looks for the debug file of a plain image, first by the identity stored in the image, then by
// file name. An image that cannot be read for its identity is only logged here, and the search by
// name still runs.
std::optional<std::filesystem::path> plain_image_debug_file(const std::filesystem::path& debug_directory,
                                                            const std::string& name,
                                                            const std::filesystem::path& image_path)
{
    std::optional<std::filesystem::path> found;
    try {
        const file_t file(image_path);
        if (const auto identity = read_image_identity(file.elf())) {
            found = find_debug_file_by_build_id(debug_directory, *identity);
        }
    } catch (const exception_t& failure) {
        VANTOR_LOG(debug) << "Failed to process " << quoted_path_text(image_path.string())
                          << " due to ELF/DWARF exception: " << failure.what();
    }
    if (!found) {
        // For the name libfoo.so this tries libfoo.so, libfoo.so.debug and libfoo.so.dbg, then the
        // image's own file name, which may differ from the listed name.
        found = first_regular_nonempty({debug_directory / name, debug_directory / (name + ".debug"),
                                        debug_directory / (name + ".dbg"), debug_directory / image_path.filename()});
    }
    return found;
}

bool process_plain_image(image_processing_context_t& context, const std::string& name,
                         const std::filesystem::path& image_path, const cancellation_callable_t& cancelled)
{
    const std::optional<std::filesystem::path> debug_path =
        plain_image_debug_file(context.capture.debug_files_directory(), name, image_path);
    // Both opened files stay in locals until write_image_metadata returns, since the views passed
    // to it belong to them.
    const opened_file_t image = open_file_from_path(image_path);
    // No debug path is passed on as an empty path. Whenever nothing is opened, the image is
    // processed with a null debug view.
    const std::optional<opened_file_t> debug = try_open_file(debug_path.value_or(std::filesystem::path()));
    return write_image_metadata(context, name, image.view, debug ? &debug->view : nullptr, cancelled);
}

// Walks the archive's entries in order and processes each .so member that the budgets allow. False
// means cancelled; a member that is skipped or fails with an exception_t does not end the loop.
bool process_archive_members(apk_context_t& apk, const std::filesystem::path& archive_path,
                             const cancellation_callable_t& cancelled)
{
    // Runs before the archive is opened, so that a tail it rejects with an exception does not
    // reach the zip reader.
    screen_archive_tail(archive_path);
    const zip::zip_file_t archive(archive_path);
    const std::uint64_t count = archive.entry_count();
    const std::uint64_t archive_size = std::filesystem::file_size(archive_path);
    // Both accounts are sized by the archive's length on disk and shared by all of its members, so
    // what one member uses is no longer there for the next.
    apk_member_budget_t budget(archive_size);
    inflation_budget_t inflation(archive_size);
    // apk borrows pointers to locals of this function, here and below. They are valid only until
    // it returns, which holds because process_archive makes a new apk for each archive and does
    // not use it afterwards.
    apk.inflation = &inflation;
    demangled_text_floor_t demangled_text_floor;
    apk.demangled_text_floor = &demangled_text_floor;
    for (std::uint64_t index = 0; index < count; ++index) {
        const zip::zip_entry_info_t info = archive.stat_entry(index);
        if (cancelled()) {
            return false;
        }
        const std::string_view member = info.name;
        // The name alone decides: lib/arm64-v8a/libfoo.so is taken, libfoo.so.1 and directory
        // entries are not. Whether the bytes are really ELF shows later, in process_apk_member.
        if (!info.has_name || member.empty() || member.back() == '/' || member.back() == '\\' || member.size() < 3 ||
            !member.ends_with(".so")) {
            continue;
        }
        if (!images::is_plain_member_name(member)) {
            // Member names become directories of the entry: one that could
            // lead outside it is never used.
            VANTOR_LOG(debug) << "Skipping the member " << member << " of " << quoted_path_text(archive_path.string())
                              << ": its name is not a relative path";
            continue;
        }
        // A member that is written out draws its whole size on the archive's
        // inflation account: one that the account cannot hold is never
        // started.
        if ((info.compressed || info.encrypted) && info.size > inflation.left()) {
            // Counted as skipped, so that the warning after the loop includes it.
            budget.skip();
            continue;
        }
        // Asks for the member's compressed size, its share of the archive. A refusal passes over
        // this member only; later ones are still tried.
        if (!budget.take(info.compressed_size)) {
            continue;
        }
        // Bytes that come back here are used where they lie in the archive. An empty span sends
        // the member to extract_apk_member below.
        byte_span_t bytes = archive.read_entry(index);
        if (!bytes.empty()) {
            // The ELF reader needs its buffer aligned as the image's own
            // tables are. Packaging tools align stored libraries to pages;
            // an archive that did not is read from an aligned copy, which
            // keeps the member's offset in the archive.
            std::vector<std::uint8_t> aligned_copy;
            // An address that ends in 4 leaves 4 modulo 8 and is copied; one that ends in 0 or 8
            // is used in place.
            if (reinterpret_cast<std::uintptr_t>(bytes.data()) % elf_buffer_alignment != 0) {
                aligned_copy.assign(bytes.begin(), bytes.end());
                // From here the span points into the copy, which lives only to the end of this
                // block; the member has to be fully processed before then.
                bytes = aligned_copy;
            }
            if (!process_apk_member(apk, archive_path, member, bytes, archive.entry_data_offset(index), cancelled,
                                    info.compressed_size)) {
                return false;
            }
            continue;
        }
        // The extracted bytes have no place of their own in the archive, so the offset passed on
        // is 0. The budgets are still told the compressed size, not the extracted one.
        const auto result = extract_apk_member(archive, index, cancelled, inflation, [&](byte_span_t extracted) {
            return process_apk_member(apk, archive_path, member, extracted, 0, cancelled, info.compressed_size);
        });
        // Only stop ends the run; with any other result the loop goes on to the next member.
        if (result == apk_member_result_t::stop) {
            return false;
        }
    }
    if (budget.skipped() != 0) {
        // One warning for the whole archive, not one for each member. A cancelled run returns
        // earlier and does not give it.
        apk.context.progress.monitor.warning(std::to_string(budget.skipped()) + " libraries of " +
                                             quoted_file_name(archive_path) + " are skipped, more than the archive's " +
                                             std::to_string(archive_size) + " bytes afford");
    }
    return true;
}

bool process_archive(image_processing_context_t& context, const std::string& name,
                     const std::filesystem::path& archive_path, const cancellation_callable_t& cancelled)
{
    // The inflation account and the demangled-text floor are not set yet; process_archive_members
    // adds them once it knows the archive's size.
    apk_context_t apk{context.capture.images_directory(), context.capture.debug_files_directory(), context, name};
    try {
        return process_archive_members(apk, archive_path, cancelled);
    } catch (const zip::zip_exception_t& failure) {
        // Damage in one archive's bytes costs that archive, as a damaged
        // image costs that image: the members it processed keep their
        // entries, and the run goes on. The file system's and the
        // extraction's own failures are not the archive's and end the run.
        context.progress.monitor.warning("Failed to process " + quoted_file_name(archive_path) +
                                         " due to ELF/DWARF exception: " + failure.code().message());
        return true;
    }
}

} // namespace

// Tries the build id first and falls back to the image's debug link. The files found are not
// opened to compare their ids.
std::optional<std::filesystem::path> find_debug_file_by_build_id(const std::filesystem::path& debug_files_directory,
                                                                 const image_identity_t& identity)
{
    const std::string hex = identity.build_id.to_hex_string();
    // The split layout needs something after the first two digits: for abcdef12 the candidates are
    // abcdef12.debug, abcdef12.dbg, ab/cdef12.debug and cdef12.debug. With two digits or fewer the
    // rest would be empty and the name a bare ".debug".
    if (hex.size() > 2) {
        const std::string rest = hex.substr(2);
        if (auto found = first_regular_nonempty({debug_files_directory / (hex + ".debug"),
                                                 debug_files_directory / (hex + ".dbg"),
                                                 debug_files_directory / hex.substr(0, 2) / (rest + ".debug"),
                                                 debug_files_directory / (rest + ".debug")})) {
            return found;
        }
    }
    // The link comes from the image: only a name below the directory is
    // looked up, never a path that leaves it.
    if (!identity.debug_link.empty() && images::is_plain_member_name(identity.debug_link)) {
        const std::string& link = identity.debug_link;
        return first_regular_nonempty({debug_files_directory / link, debug_files_directory / (link + ".debug"),
                                       debug_files_directory / (link + ".dbg")});
    }
    return std::nullopt;
}

// Searches in four stages, from the most specific to the most costly: by build id or debug link,
// by the member's path below a directory named after the archive, by bare file name, and by a scan
// of the whole directory. The last two accept a file only if its build id equals the member's. An
// empty path means that nothing was found.
std::filesystem::path find_apk_member_debug_file(const std::filesystem::path& debug_files_directory,
                                                 const std::filesystem::path& archive_path, std::string_view member,
                                                 const elf_file_t& member_file)
{
    const std::optional<image_identity_t> identity = read_image_identity(member_file);
    if (identity) {
        if (auto found = find_debug_file_by_build_id(debug_files_directory, *identity)) {
            return *found;
        }
    }
    // For app.apk and lib/arm64-v8a/libfoo.so this is app.apk/lib/arm64-v8a/libfoo.so below the
    // debug directory. The member has to be a relative path, because an absolute right-hand side
    // would replace the directory; process_archive_members filters the names before they get here.
    const std::filesystem::path by_name =
        debug_files_directory / archive_path.filename() / std::filesystem::path(member);
    const std::filesystem::path debug_name = with_extension(by_name, ".debug");
    if (auto found = first_regular_nonempty({by_name, debug_name, with_extension(debug_name, ".dbg")})) {
        return *found;
    }
    // The remaining stages guess from names or from mere presence, and without a build id there is
    // nothing to confirm a guess with.
    if (!identity || identity->build_id.empty()) {
        return {};
    }
    // The cheap file test comes first, so directories and empty files are not opened as ELF.
    const auto has_member_build_id = [&](const std::filesystem::path& candidate) {
        if (!is_regular_nonempty(candidate)) {
            return false;
        }
        try {
            const file_t file(candidate);
            const auto candidate_identity = read_image_identity(file.elf());
            return candidate_identity && candidate_identity->build_id == identity->build_id;
        } catch (const exception_t&) {
            // Anything may lie in the debug-files directory; what is not ELF
            // is no candidate.
            return false;
        }
    };
    // These files lie directly in the debug directory, so the scan below would meet them too.
    // Trying them first often saves opening every file, and prefers the file of the same name when
    // several share the build id.
    const std::filesystem::path by_file_name = debug_files_directory / std::filesystem::path(member).filename();
    const std::filesystem::path by_file_name_debug = with_extension(by_file_name, ".debug");
    for (const auto& candidate : {by_file_name, by_file_name_debug, with_extension(by_file_name_debug, ".dbg")}) {
        if (has_member_build_id(candidate)) {
            return candidate;
        }
    }
    std::error_code error;
    if (std::filesystem::is_directory(debug_files_directory, error)) {
        // Covers the directory itself, not its subdirectories. A failure to open or to advance
        // sets the error and ends the loop, which counts as finding nothing. The iteration order
        // is unspecified, so among several matches any may be returned.
        for (std::filesystem::directory_iterator it(debug_files_directory, error), end; !error && it != end;
             it.increment(error)) {
            if (has_member_build_id(it->path())) {
                return it->path();
            }
        }
    }
    return {};
}

// Processes one member from the bytes given, or from a file in the images directory that takes
// their place. The caller owns the bytes and has to keep them alive for the whole call.
bool process_apk_member(apk_context_t& apk, const std::filesystem::path& archive_path, std::string_view member,
                        byte_span_t bytes, std::uint64_t offset, const cancellation_callable_t& cancelled,
                        std::uint64_t archive_bytes)
{
    // The directory is the archive's name without its extension: for app.apk and lib/x86/libfoo.so
    // the substitute is app/lib/x86/libfoo.so in the images directory.
    const std::filesystem::path substitution =
        apk.images_directory / archive_path.stem() / std::filesystem::path(member);
    VANTOR_LOG(debug) << "Looking for APK substitution file " << quoted_path_text(substitution.string());
    // Declared outside the try and ahead of the view, because the span may point into this mapping
    // until the metadata is written.
    std::optional<mapped_file_t> substitution_mapping;
    try {
        std::error_code error;
        // Anything but not_found counts as a substitution, even a path whose status cannot be
        // read. A substitute that is there but unusable is thus not silently passed over in favour
        // of the archive's own bytes.
        if (std::filesystem::status(substitution, error).type() != std::filesystem::file_type::not_found) {
            VANTOR_LOG(debug) << "Found substitution image " << quoted_path_text(substitution.string()) << " for "
                              << quoted_path_text(archive_path.string()) << " (" << member << ")";
            substitution_mapping.emplace(file_t::map_file(substitution));
            bytes = substitution_mapping->span();
        }
        // A member's budgets count its share of the archive, not what it
        // inflated to, and what its sections inflate to is drawn from the
        // archive's account. A substitution file is read from disk as it is:
        // its own bytes count.
        file_view_t view{bytes, archive_path, std::string(member), offset};
        if (!substitution_mapping) {
            view.input_bytes = archive_bytes;
            view.inflation = apk.inflation;
            view.demangled_text_floor = apk.demangled_text_floor;
        }
        // Reads from a copy of the view, as the view itself is needed again for
        // write_image_metadata. Its archive path and member name also hold for a substitute, so
        // both kinds of bytes lead to the same entry directory.
        const elf_file_t member_file(file_view_t{view});
        const std::filesystem::path debug_path =
            find_apk_member_debug_file(apk.debug_files_directory, archive_path, member, member_file);
        if (!debug_path.empty()) {
            VANTOR_LOG(debug) << "Using debug information from " << quoted_path_text(debug_path.string()) << " for "
                              << quoted_path_text(archive_path.string()) << " (" << member << ")";
        }
        const std::optional<opened_file_t> debug = try_open_file(debug_path);
        return write_image_metadata(apk.context, apk.archive_name, view, debug ? &debug->view : nullptr, cancelled);
    } catch (const exception_t& failure) {
        // A member that is not ELF, or an unusable substitution, costs this
        // member only.
        apk.context.progress.monitor.warning("Failed to process " + quoted_file_name(failure.path()) +
                                             " due to ELF/DWARF exception: " + failure.message());
        // True lets the archive's loop go on; false is kept for cancellation.
        return true;
    }
}

// The common end of both paths: reuses or regenerates the entry, then adds the image to the list
// of processed ones. An exception_t costs only this image; exceptions of other types pass through
// to the caller.
bool write_image_metadata(image_processing_context_t& context, const std::string& listed_name, const file_view_t& image,
                          const file_view_t* debug_file, const cancellation_callable_t& cancelled)
{
    context.progress.monitor.set_label(image.entry.empty() ? listed_name : listed_name + "/" + image.entry);
    const std::filesystem::path entry_directory = images::image_metadata_dir(context.capture, image.path, image.entry);
    warning_tracker_t warnings;
    try {
        const bool regenerated = !is_entry_current(entry_directory, image, debug_file, context.use_debug_info);
        // The extraction runs only when the entry is not current. If it is cancelled, the image is
        // not added to the list and regenerate_entry has already removed the directory.
        if (regenerated && !regenerate_entry(context, entry_directory, image, debug_file, warnings, cancelled)) {
            return false;
        }
        context.images.push_back({listed_name, image.entry, image.path,
                                  debug_file != nullptr ? debug_file->path : std::filesystem::path(), regenerated});
        // A reused entry keeps the warnings its extraction found.
        if (regenerated) {
            try {
                // The entry's completion marker, written after everything else.
                analysis::db::write::warnings_metadata_writer_t writer;
                writer.add_warnings(warnings);
                writer.save(entry_directory);
            } catch (...) {
                // Catches every type of exception, so that an entry whose marker could not be
                // written in full is not left behind.
                remove_entry(entry_directory);
                throw;
            }
        }
        return true;
    } catch (const exception_t& failure) {
        context.progress.monitor.warning("Failed to process " + quoted_file_name(failure.path()) +
                                         " due to ELF/DWARF exception: " + failure.message());
        // Also clears away what regenerate_entry left in place when it passed the exception on.
        remove_entry(entry_directory);
        return true;
    }
}

// Processes the selected images in the order of the file map. Cancellation gives nullopt and drops
// the list, though entries already completed stay on disk and can be reused by a later run. With
// no files selected the result is an empty list, not nullopt.
std::optional<std::vector<processed_image_t>> process_capture_images(const analysis::capture_directory_t& capture,
                                                                     const images::image_name_set_t& names,
                                                                     bool use_debug_info, bool bare_metal_capture,
                                                                     image_progress_t& progress,
                                                                     const cancellation_callable_t& cancelled)
{
    const images::image_file_map_t files = images::list_selected_image_files(capture.images_directory(), names);
    std::vector<processed_image_t> processed;
    // The context's image list refers to the vector above, so what write_image_metadata adds is
    // what this function returns.
    image_processing_context_t context{capture, progress, processed, use_debug_info, bare_metal_capture};
    std::uint64_t index = 0;
    for (const auto& [name, path] : files) {
        if (cancelled()) {
            return std::nullopt;
        }
        // Index and count have to be set before the image is processed, since regenerate_entry
        // works out its percentage from them.
        progress.index = index;
        progress.count = files.size();
        // Gives the share of files already done: with 4 files the values are 0, 25, 50 and 75. The
        // division is fine because the loop body runs only when there is at least one file.
        progress.raise_percent(index * 100 / files.size());
        const bool go_on = path.extension() == ".apk" ? process_archive(context, name, path, cancelled)
                                                      : process_plain_image(context, name, path, cancelled);
        if (!go_on) {
            return std::nullopt;
        }
        ++index;
    }
    return processed;
}

} // namespace vantor::elfdwarf
