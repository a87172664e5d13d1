#pragma once

#include <vector>

#include "data-source/zolp/swtproto/directory.hpp"
#include "data-source/zolp/swtproto/variant_type.hpp"

namespace vantor::ds::zolp::swtproto {

// One decoded message: its declaration and a value per declared argument,
// in declaration order. A mapper may move strings out of it.
struct message_t {
    const directory_entry_t* entry = nullptr;
    std::vector<swtrace_value_t> values;
};

} // namespace vantor::ds::zolp::swtproto
