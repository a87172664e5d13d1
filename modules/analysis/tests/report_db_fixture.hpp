#pragma once

// A report database written to memory and read back through the database
// reader, for the tests of the report streams and metadata.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "db_test_support.hpp"

namespace vantor::analysis::test {

using memory_sink_t = ::vantor::db::test::memory_sink_t;
using memory_report_root_t = vantor::db::write::report_db_root_t<memory_sink_t>;
using read_root_t = vantor::db::read::db_root_base_t<vantor::db::report_root_type_key_t>;

struct memory_report_db_t {
    std::shared_ptr<memory_sink_t::state_t> index = std::make_shared<memory_sink_t::state_t>();
    std::shared_ptr<memory_sink_t::state_t> data = std::make_shared<memory_sink_t::state_t>();
    memory_report_root_t root{std::make_unique<memory_sink_t>(index), std::make_unique<memory_sink_t>(data)};
    vantor::db::test::temp_dir_t directory;

    vantor::db::read::db_metadata_contents_t parsed() const
    {
        return vantor::db::read::parse_db_metadata_file(vantor::db::no_features_policy(), index->bytes);
    }

    // The read side, after the root was closed.
    std::unique_ptr<read_root_t> read() const
    {
        return vantor::db::read::open_db_root<vantor::db::report_root_type_key_t>(
            vantor::db::test::page_file_of(directory, data->bytes), parsed());
    }
};

} // namespace vantor::analysis::test
