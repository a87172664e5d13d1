#pragma once

// Binds the messages a software-trace directory declares to the operations
// of i_message_visitor_t, by message name and argument names, once per
// directory entry; each message then costs indexed reads and one call.

#include <cstdint>
#include <memory>

#include "data-source/zolp/i_message_visitor.hpp"
#include "data-source/zolp/swtproto/directory.hpp"
#include "data-source/zolp/swtproto/message.hpp"

namespace vantor::ds::zolp {

class i_message_mapper_t {
public:
    virtual ~i_message_mapper_t() = default;
    // Calls the bound operation with the message's values; a value of an
    // alternative its parameter does not take is a codec_exception_t of
    // invalid_zolp_data "could not extract swtrace field".
    virtual void map(swtproto::message_t& message, i_message_visitor_t& visitor) = 0;
};

class i_message_mapper_factory_t {
public:
    virtual ~i_message_mapper_factory_t() = default;
    // The mapper of an entry, or null for a message nobody reads.
    virtual std::unique_ptr<i_message_mapper_t> create(const swtproto::directory_entry_t& entry,
                                                       std::uint32_t level) = 0;
};

// The Dulra driver's 42 messages. Those of the Tolbrin job-slot tracking are
// mapped only from level 2 on. A known message without one of the arguments
// it needs is a codec_exception_t of invalid_zolp_data "could not find named
// argument '<argument>' in message '<message>'".
class dulra_message_mapper_factory_t final : public i_message_mapper_factory_t {
public:
    std::unique_ptr<i_message_mapper_t> create(const swtproto::directory_entry_t& entry, std::uint32_t level) override;
};

} // namespace vantor::ds::zolp
