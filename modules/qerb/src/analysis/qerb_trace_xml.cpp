/*
 * Reads the XML description of a trace into a model of clusters, cores, data files and optional
 * settings. The document is checked from the root downwards, and a missing required part, a
 * duplicate id or a path that cannot be found ends the read with a qerb_exception_t, so a caller
 * never receives a half-filled model. The directory of the description is worked out before the
 * clusters are read, because the file paths inside them are resolved against it.
 */
#include "qerb/analysis/qerb_trace_xml.hpp"

#include <system_error>

#include <tinyxml2.h>

#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/xml_document.hpp"
#include "core/xml/xml_text.hpp"
#include "qerb/analysis/qerb_exception.hpp"

namespace vantor::qerb::analysis {

namespace {

using tinyxml2::XMLElement;

// The document is loaded with whitespace preserved, so a path written on its own line still
// carries the line breaks and indentation around it; they are trimmed here.
std::string_view path_text(const XMLElement& element)
{
    return xml::trim_blank(xml::element_text(element));
}

// Paths in the description are relative to its own directory unless absolute.
std::filesystem::path resolve(const std::filesystem::path& base, std::string_view text)
{
    // With base /t, the text "a/b.bin" gives /t/a/b.bin, while "/d/b.bin" stays as it is. Parts
    // such as ".." are kept, not normalised.
    std::filesystem::path path(text);
    if (path.is_relative()) {
        path = base / path;
    }
    return path;
}

void require_attribute(const XMLElement& element, const char* name, const char* message)
{
    if (!xml::has_attribute(element, name)) {
        throw qerb_exception_t(message);
    }
}

// Appends to the list in document order, across several 'data-files' elements if a core has them.
// A core without any leaves the list as it was.
void read_data_files(const XMLElement& core, const std::filesystem::path& base,
                     std::vector<std::filesystem::path>& files)
{
    xml::for_each_child_element(core, "data-files", [&](const XMLElement& data_files) {
        xml::for_each_child_element(data_files, "data-file", [&](const XMLElement& data_file) {
            const auto text = path_text(data_file);
            if (text.empty()) {
                throw qerb_exception_t("Empty 'data-file' element in qerb-trace.xml");
            }
            auto path = resolve(base, text);
            std::error_code error;
            // The overload with an error code does not throw, so a path whose status cannot be
            // read ends in the same exception as one that is absent.
            if (!std::filesystem::exists(path, error) || error) {
                throw qerb_exception_t(path.string() + " doesn't exist.");
            }
            files.push_back(std::move(path));
        });
    });
}

void read_cluster(const XMLElement& cluster, const std::filesystem::path& base, qerb_trace_xml_t& model)
{
    require_attribute(cluster, "id", "Missing 'id' attribute on 'cluster' element");
    require_attribute(cluster, "name", "Missing 'name' attribute on 'cluster' element");
    const auto cluster_id = xml::unsigned_attribute(cluster, "id", 0);
    if (!model.clusters.emplace(cluster_id, std::string(xml::attribute_text(cluster, "name"))).second) {
        throw qerb_exception_t("Duplicate cluster definition in qerb-trace.xml");
    }

    xml::for_each_child_element(cluster, "core", [&](const XMLElement& core) {
        require_attribute(core, "id", "Missing 'id' attribute on 'core' element");
        require_attribute(core, "name", "Missing 'name' attribute on 'core' element");
        qerb_core_t record;
        // The model holds the id as a signed number, so one above 2147483647 turns negative here;
        // write_syscall_timeline casts it back before printing it.
        record.cluster_id = static_cast<std::int32_t>(cluster_id);
        record.name = xml::attribute_text(core, "name");
        // Only a missing relativeid means "none"; one that does not parse
        // reads as 0, as every other number here.
        if (core.Attribute("relativeid") != nullptr) {
            record.relativeid = xml::unsigned_attribute(core, "relativeid", 0);
        }
        require_attribute(core, "cpuid", "Missing 'cpuid' attribute on 'core' element");
        record.cpuid = xml::unsigned_attribute(core, "cpuid", 0);

        const auto core_id = xml::unsigned_attribute(core, "id", 0);
        // Core ids share one map across the clusters, so core 0 in one cluster and core 0 in
        // another count as duplicates. The record is moved from here on.
        if (!model.cores.emplace(core_id, std::move(record)).second) {
            throw qerb_exception_t("Duplicate core ID");
        }
        // Indexing creates the list even when the core names no data files, so each core read has
        // an entry in data_files.
        read_data_files(core, base, model.data_files[core_id]);
    });
}

} // namespace

qerb_trace_xml_t read_qerb_trace_xml(const std::filesystem::path& path)
{
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (xml::try_load_xml_document(document, path) != tinyxml2::XML_SUCCESS) {
        throw qerb_exception_t("Invalid qerb-trace.xml file");
    }
    const auto* root = document.FirstChildElement("qerb-trace");
    if (root == nullptr) {
        throw qerb_exception_t("Missing root tag in qerb-trace.xml");
    }
    require_attribute(*root, "name", "Missing 'name' attribute in qerb-trace.xml");
    require_attribute(*root, "created-on", "Missing 'created-on' attribute in qerb-trace.xml");
    const auto* clusters = root->FirstChildElement("clusters");
    if (clusters == nullptr) {
        throw qerb_exception_t("Missing 'clusters' element in qerb-trace.xml");
    }

    qerb_trace_xml_t model;
    model.name = xml::attribute_text(*root, "name");
    model.created_on = xml::unsigned64_attribute(*root, "created-on", 0);

    std::error_code error;
    // Making the path absolute keeps the resolved files valid if the working directory changes
    // later: "trace/qerb-trace.xml" read from /w gives /w/trace. If that fails, the directory as
    // the caller wrote it is used, which may be relative.
    auto base = std::filesystem::absolute(path, error).parent_path();
    if (error) {
        base = path.parent_path();
    }

    xml::for_each_child_element(*clusters, "cluster",
                                [&](const XMLElement& cluster) { read_cluster(cluster, base, model); });
    // Only clusters are required; a cluster without cores passes.
    if (model.clusters.empty()) {
        throw qerb_exception_t("No cluster definitions in qerb-trace.xml");
    }

    if (const auto* mapping = root->FirstChildElement("pid-tid-mapping-file"); mapping != nullptr) {
        // An empty element names no file, as a missing one does.
        if (const auto text = path_text(*mapping); !text.empty()) {
            auto mapping_path = resolve(base, text);
            // The call sets error afresh before it is tested, so a failure left over from
            // absolute() does not count. Unlike a data file, which merely has to exist, this path
            // must be a regular file.
            if (!std::filesystem::is_regular_file(mapping_path, error) || error) {
                throw qerb_exception_t(mapping_path.string() + " doesn't exist.");
            }
            model.pid_tid_mapping_file = std::move(mapping_path);
        }
    }

    if (const auto* syscalls = root->FirstChildElement("collect-linux-syscalls"); syscalls != nullptr) {
        bool collect = false;
        // Missing or unreadable text leaves the model's own default in place.
        if (syscalls->QueryBoolText(&collect) == tinyxml2::XML_SUCCESS) {
            model.collect_linux_syscalls = collect;
        }
    }
    return model;
}

} // namespace vantor::qerb::analysis
