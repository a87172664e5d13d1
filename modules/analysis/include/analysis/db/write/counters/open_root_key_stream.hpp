#pragma once

// A stream that hangs directly below a root directory of a capture
// database, keyed by the stream key (for example one stream per VM).

#include <memory>

namespace vantor::analysis::db::write {

template <class root_t, class stream_key_t>
std::unique_ptr<typename root_t::stream_writer_type>
open_root_key_stream(root_t& root, typename root_t::root_key_type root_key, stream_key_t stream_key)
{
    return root.open_root_key_stream(root_key, stream_key);
}

} // namespace vantor::analysis::db::write
