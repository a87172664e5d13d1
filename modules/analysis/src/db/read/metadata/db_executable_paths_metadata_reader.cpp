/*
 * Rebuilds the executable path pool from executable_paths.xml by interning the paths in document
 * order. The pool hands out ids itself, so the reader checks that each one equals the id in the
 * document. Unlike an optional document, this one must load: a missing file, a wrong root or a bad
 * entry throws.
 */
#include "analysis/db/read/metadata/db_executable_paths_metadata_reader.hpp"

#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/metadata_document_reader.hpp"
#include "core/codec_error.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::analysis::db::read {
namespace {

[[noreturn]] void fail(const char* text)
{
    throw codec_exception_t(codec_error_t::invalid_db_metadata_file, text);
}

// "invalid" stands for a conflict the writing pool detected; it reads back as
// no build id.
build_id_t build_id_attribute(const tinyxml2::XMLElement& element, const char* name)
{
    const std::string_view text = xml::attribute_text(element, name);
    return text == "invalid" ? build_id_t() : build_id_t::from_hex_string(text);
}

} // namespace

executable_path_pool_storage_t read_executable_paths_metadata(const std::filesystem::path& directory)
{
    metadata_document_t document;
    if (document.load(directory, "executable_paths.xml") != tinyxml2::XML_SUCCESS) {
        fail("Could not load executable paths metadata");
    }
    const tinyxml2::XMLElement* root = document.root("executable_paths");
    // A root without a version attribute reads as 0 and is accepted; any other version is refused.
    if (root == nullptr || xml::unsigned64_attribute(*root, "version", 0) != 0) {
        fail("invalid executable paths metadata");
    }

    executable_path_pool_storage_t pool;
    pool.kernel_build_id = build_id_attribute(*root, "kernel_build_id");
    xml::for_each_child_element(*root, "path", [&pool](const tinyxml2::XMLElement& element) {
        const auto id = executable_path_id_t{
            xml::unsigned64_attribute(element, "id", static_cast<std::uint64_t>(executable_path_id_t::invalid))};
        const std::string_view path = xml::attribute_text(element, "path");
        // A missing id takes the invalid value as its default, so it is caught here together with
        // an explicit one.
        if (id == executable_path_id_t::invalid || path.empty()) {
            fail("invalid executable paths metadata path");
        }
        const build_id_t build_id = build_id_attribute(element, "build_id");
        // Fixed ids are not interned, since the pool never hands them out. Pooled ids must ascend
        // without gaps from first_pooled: if the first such path is written as first_pooled + 1,
        // intern returns first_pooled and the reader throws.
        if (id >= executable_path_id_t::first_pooled) {
            // The ids in the database's streams are the written ones: a gap or
            // a repeated path would shift every later entry onto another id.
            if (pool.intern(std::string(path), build_id)->id != id) {
                fail("invalid executable paths metadata path");
            }
        }
        // Applies to fixed ids too, which is why it stands outside the branch above.
        if (xml::get_bool_attribute(element, "referenced", false)) {
            pool.referenced.insert(id);
        }
    });
    return pool;
}

} // namespace vantor::analysis::db::read
